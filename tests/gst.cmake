# The GStreamer element of the native build against the real producer under
# Wine (skipped, status 77, when the native build has no GStreamer element).
deskring_script_test(gst_e2e gst_e2e.sh)
set_tests_properties(gst_e2e PROPERTIES SKIP_RETURN_CODE 77)
