# The producer inside a synthetic guest, read through its guest RAM file.
deskring_script_test(guest_e2e guest_e2e.sh)
