# bench/: the benchmark's frame copies (the product's own and every
# alternative it measures beside them copy exactly their bytes), and every
# part of the benchmark for one short round (make bench-smoke): each runs and
# writes its figures, so that the benchmark cannot break unseen.
if(WIN32)
  deskring_test(bench_copies_tests bench/bench_copies_test.cpp ${CMAKE_SOURCE_DIR}/bench/copies.cpp)
  if(DESKRING_BUILD_BENCH)
    deskring_script_test(bench_smoke ${CMAKE_SOURCE_DIR}/tools/bench-smoke.sh ${CMAKE_BINARY_DIR} ${DESKRING_NATIVE_BUILD})
  endif()
endif()
