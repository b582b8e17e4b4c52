# The failing-capture rule that every backend shares, with a test clock.
deskring_test(capture_health_tests capture_health_test.cpp)
