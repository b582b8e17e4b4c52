deskring_test(consumer_tests consumer_test.cpp)
