deskring_test(ring_tests ring_test.cpp)
