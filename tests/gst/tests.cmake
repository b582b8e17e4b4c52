# gst/: the GStreamer element deskringsrc, natively: its properties, frames
# from region files, and against the real producer under Wine.
if(WIN32)
  # The native build's element against the real producer (skipped, status 77,
  # when the native build has no GStreamer element).
  deskring_script_test(gst_e2e gst_e2e.sh)
  set_tests_properties(gst_e2e PROPERTIES SKIP_RETURN_CODE 77)
else()
  # Its properties through gst-inspect-1.0 from the build tree and from an
  # installed prefix. Not in a sanitized build: gst-inspect-1.0 is not
  # instrumented and cannot load the instrumented element.
  if(DESKRING_GST_BUILT AND NOT DESKRING_SANITIZE)
    find_program(DESKRING_GST_INSPECT gst-inspect-1.0)
    if(DESKRING_GST_INSPECT)
      add_test(NAME gst_inspect COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/gst/gst_inspect.sh ${CMAKE_BINARY_DIR}
        $<TARGET_FILE_DIR:gstdeskring> ${DESKRING_GST_PLUGIN_DIR})
    else()
      message(STATUS "deskringsrc: gst-inspect-1.0 not found (gstreamer1.0-tools): its test skipped")
    endif()
  endif()
  # The element on region files the test publishes into (appsink from
  # gstreamer-app-1.0), loaded from the build tree with a registry of its own.
  if(DESKRING_GST_BUILT AND GST_APP_FOUND)
    deskring_native_test(gst_src_tests gst/gst_src_test.cpp)
    target_link_libraries(gst_src_tests PRIVATE PkgConfig::GST_APP)
    add_dependencies(gst_src_tests gstdeskring)
    set_tests_properties(gst_src_tests PROPERTIES ENVIRONMENT
      "GST_PLUGIN_PATH=$<TARGET_FILE_DIR:gstdeskring>;GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst_src_tests.registry;G_DEBUG=fatal-criticals")
  endif()
endif()
