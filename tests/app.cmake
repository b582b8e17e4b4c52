deskring_test(app_tests app_test.cpp)
deskring_script_test(app_e2e app_e2e.sh)
