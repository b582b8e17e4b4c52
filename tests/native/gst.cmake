# The GStreamer element (gst/), when it is built: its properties through
# gst-inspect-1.0 from the build tree and from an installed prefix.
if(DESKRING_GST_BUILT)
  find_program(DESKRING_GST_INSPECT gst-inspect-1.0)
  if(DESKRING_GST_INSPECT)
    add_test(NAME gst_inspect COMMAND bash ${CMAKE_SOURCE_DIR}/tests/gst_inspect.sh ${CMAKE_BINARY_DIR}
      $<TARGET_FILE_DIR:gstdeskring> ${DESKRING_GST_PLUGIN_DIR})
  else()
    message(STATUS "deskringsrc: gst-inspect-1.0 not found (gstreamer1.0-tools): its test skipped")
  endif()
endif()
