# The pointer as the duplication reports it, through the presenter's cursor
# feed into published frames.
deskring_test(cursor_feed_tests cursor_feed_test.cpp)
