deskring_test(region_tests region_test.cpp)
