# support/: the log lines (one shape for failed system calls) and the capture
# threads' priority. (This folder also holds the helpers every layer's tests
# share: upright.h, watch_page.h, system_text.h; the guest image builder is a
# library of its own, tests/guest_image.)
if(WIN32)
  deskring_test(log_tests support/log_test.cpp)
  deskring_test(priority_tests support/priority_test.cpp)
endif()
