deskring_test(log_tests log_test.cpp)
