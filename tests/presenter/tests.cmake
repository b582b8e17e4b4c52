# presenter/: the hand-off between capture and loop, the loop's pacing and
# control, the cursor's poll and compositing.
if(WIN32)
  deskring_test(presenter_tests presenter/presenter_test.cpp)
  deskring_test(present_loop_tests presenter/present_loop_test.cpp)
  deskring_test(cursor_tests presenter/cursor_test.cpp)
  deskring_test(cursor_platform_tests presenter/cursor_platform_test.cpp)
endif()
