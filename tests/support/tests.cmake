# support/: the capture threads' priority. (This folder also holds the
# helpers every layer's tests share: upright.h, watch_page.h; the guest image
# builder is a library of its own, tests/guest_image.)
if(WIN32)
  deskring_test(priority_tests support/priority_test.cpp)
endif()
