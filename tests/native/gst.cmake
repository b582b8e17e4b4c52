# The GStreamer element (gst/), when it is built: its properties through
# gst-inspect-1.0 from the build tree and from an installed prefix.
# Not in a sanitized build: gst-inspect-1.0 is not instrumented and cannot
# load the instrumented element.
if(DESKRING_GST_BUILT AND NOT DESKRING_SANITIZE)
  find_program(DESKRING_GST_INSPECT gst-inspect-1.0)
  if(DESKRING_GST_INSPECT)
    add_test(NAME gst_inspect COMMAND bash ${CMAKE_SOURCE_DIR}/tests/gst_inspect.sh ${CMAKE_BINARY_DIR}
      $<TARGET_FILE_DIR:gstdeskring> ${DESKRING_GST_PLUGIN_DIR})
  else()
    message(STATUS "deskringsrc: gst-inspect-1.0 not found (gstreamer1.0-tools): its test skipped")
  endif()
endif()
# The element on region files the test publishes into (appsink from
# gstreamer-app-1.0), loaded from the build tree with a registry of its own.
if(DESKRING_GST_BUILT)
  find_package(PkgConfig QUIET)
  pkg_check_modules(GST_APP IMPORTED_TARGET gstreamer-app-1.0 gstreamer-video-1.0)
  if(GST_APP_FOUND)
    deskring_native_test(gst_src_tests gst_src_test.cpp)
    target_link_libraries(gst_src_tests PRIVATE PkgConfig::GST_APP)
    add_dependencies(gst_src_tests gstdeskring)
    set_tests_properties(gst_src_tests PROPERTIES ENVIRONMENT
      "GST_PLUGIN_PATH=$<TARGET_FILE_DIR:gstdeskring>;GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst_src_tests.registry;G_DEBUG=fatal-criticals")
  endif()
endif()
# The end-to-end tests' native programs (tests/gst_e2e.sh, run by the cross
# build's tests): a GStreamer application around the element, and a region
# file kept as a live producer's region.
if(DESKRING_GST_BUILT AND GST_APP_FOUND)
  add_executable(gst_frames ${CMAKE_SOURCE_DIR}/tests/e2e/gst_frames.c)
  target_link_libraries(gst_frames PRIVATE PkgConfig::GST_APP)
  add_dependencies(gst_frames gstdeskring)
  add_executable(region_file_mirror ${CMAKE_SOURCE_DIR}/tests/e2e/region_file_mirror.c)
  target_link_libraries(region_file_mirror PRIVATE dr_consumer_shared)
  foreach(t gst_frames region_file_mirror)
    set_target_properties(${t} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    target_compile_options(${t} PRIVATE -Wall -Wextra -Werror)
  endforeach()
endif()
