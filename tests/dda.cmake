deskring_test(dda_tests dda_test.cpp)
deskring_script_test(dda_e2e dda_e2e.sh)
