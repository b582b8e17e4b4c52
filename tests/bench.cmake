# The benchmark's frame copies: the product's own and every alternative it
# measures beside them copy exactly their bytes.
deskring_test(bench_copies_tests bench_copies_test.cpp ${CMAKE_SOURCE_DIR}/bench/copies.cpp)
