# The producer inside a synthetic guest, read through its guest RAM file.
deskring_script_test(guest_e2e guest_e2e.sh)
# A real virtual machine: QEMU boots Debian's kernel with guest RAM under
# /dev/shm, the producer runs under Wine inside, the host reads it with
# deskring-peek --guest-ram (about 90 s under TCG here; make guest-vm runs the
# same alone).
deskring_script_test(guest_vm ../tools/guest-vm.sh ${CMAKE_BINARY_DIR} ${DESKRING_NATIVE_BUILD})
