# capture/: the backends (nvfbc, dda, gdi) through fake platforms, their
# shared pieces, and each backend end to end with the real producer.
if(WIN32)
  # The failing-capture rule that every backend shares, with a test clock.
  deskring_test(capture_health_tests capture/capture_health_test.cpp)
  # nvfbc: in-process against a fake library; end to end with the stand-in
  # NvFBC64.dll (tests/e2e/fake_nvfbc) installed in the prefix.
  deskring_test(nvfbc_tests capture/nvfbc_test.cpp)
  deskring_script_test(nvfbc_e2e nvfbc_e2e.sh)
  # dda: the fake DXGI world (dxgi_fake.cpp, a library of its own, which the
  # benchmark runs dda on too) and the tests by what they show.
  add_library(dr_dxgi_fake STATIC capture/dxgi_fake.cpp)
  target_link_libraries(dr_dxgi_fake PUBLIC dr_test_tree dr_app GTest::gtest)
  deskring_test(dda_tests capture/dda_init_test.cpp capture/dda_capture_test.cpp capture/dda_publish_test.cpp)
  target_link_libraries(dda_tests PRIVATE dr_dxgi_fake)
  deskring_script_test(dda_e2e dda_e2e.sh)
  # The pointer as the duplication reports it, through the presenter's cursor
  # feed into published frames.
  deskring_test(cursor_feed_tests capture/cursor_feed_test.cpp)
  target_link_libraries(cursor_feed_tests PRIVATE dr_dxgi_fake)
  # gdi: the capture step through a fake platform; end to end with the real
  # producer, the peek tool and a window of known content.
  deskring_test(gdi_tests capture/gdi_test.cpp)
  deskring_script_test(gdi_e2e gdi_e2e.sh)
  deskring_script_test(gdi_run_e2e gdi_run_e2e.sh)
  deskring_test(surface_copy_tests capture/surface_copy_test.cpp)
  # The advanced-colour conversion: worked values, every half value, the F16C
  # form against the plain one.
  deskring_test(scrgb_tests capture/scrgb_test.cpp)
  # The display configuration's advanced colour and SDR white level, and gdi's
  # line on an HDR desktop, against a scripted configuration.
  deskring_test(display_colour_tests capture/display_colour_test.cpp)
endif()
