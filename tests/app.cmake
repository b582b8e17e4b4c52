deskring_test(app_tests app_test.cpp)
deskring_script_test(app_e2e app_e2e.sh)
# The application manifest in the built programs' resources: deskring.exe and
# the test window, the programs that read screen or cursor geometry.
add_test(NAME app_manifest COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/manifest_check.py
  $<TARGET_FILE:deskring> $<TARGET_FILE:paint_window>)
deskring_test(priority_tests priority_test.cpp)
# make run beside other Wine sessions of its prefix: how to reach its
# producer (pid, prefix, a ready line), and nothing of it killed by them.
deskring_script_test(run_e2e run_e2e.sh)
# The README's by-hand Wine steps, as printed, in a fresh prefix.
deskring_script_test(by_hand_e2e by_hand_e2e.sh)
