# shared_region/: the region, ring publication and the control snapshot; the
# torn-read demonstration against the real producer.
if(WIN32)
  deskring_test(region_tests shared_region/region_test.cpp)
  deskring_test(ring_tests shared_region/ring_test.cpp)
  # A careless reader (no counter check) sees torn frames where the checked
  # reader of the same producer accepts none.
  deskring_script_test(torn_read_e2e torn_e2e.sh)
endif()
