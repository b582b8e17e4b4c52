# The advanced-colour conversion: worked values, every half value, the F16C
# form against the plain one.
deskring_test(scrgb_tests scrgb_test.cpp)
