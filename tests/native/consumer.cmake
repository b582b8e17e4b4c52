# The consumer library's C interface, natively (the same source runs under
# Wine in the cross build: tests/consumer.cmake).
deskring_native_test(deskring_c_tests deskring_c_test.cpp)
