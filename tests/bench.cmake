# The benchmark's frame copies: every candidate it measures, and the proposed
# frame_copy_stream of bench/frame_copy_candidate.cpp, copy exactly their bytes.
deskring_test(bench_copies_tests bench_copies_test.cpp ${CMAKE_SOURCE_DIR}/bench/copies.cpp)
