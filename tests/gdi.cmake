# gdi backend: the capture step through a fake platform; end to end under Wine
# with the real producer, the peek tool and a window of known content.
deskring_test(gdi_tests gdi_test.cpp)

# The window that puts known content on the display for the end-to-end test.
# It reads the screen size, so it carries the program's manifest.
add_executable(paint_window e2e/paint_window.cpp ${CMAKE_SOURCE_DIR}/app/deskring.rc)
target_link_libraries(paint_window PRIVATE user32 gdi32)
if(MSVC)
  target_link_options(paint_window PRIVATE /MANIFEST:NO)
endif()

deskring_script_test(gdi_e2e gdi_e2e.sh)
deskring_script_test(gdi_run_e2e e2e/gdi_run_e2e.sh)
