# The reader's fuzz target (tests/fuzz/fuzz_reader.cpp): libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, built with clang++ whatever
# the native build's own compiler, and run for a few seconds over the
# checked-in seeds (tests/fuzz/corpus/reader; new inputs go to the build tree).
# Without clang's fuzzer runtime (Debian: clang, libclang-rt-14-dev) the test
# reports itself skipped.
find_program(DESKRING_CLANGXX NAMES clang++ clang++-14)
set(DESKRING_FUZZ_FLAGS -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
set(DESKRING_FUZZ_SKIP "")
if(DESKRING_SANITIZE)
  # A sanitized build runs the reader's tests instrumented already.
  set(DESKRING_FUZZ_SKIP "a sanitized build (DESKRING_SANITIZE)")
elseif(NOT DESKRING_CLANGXX)
  set(DESKRING_FUZZ_SKIP "clang++ not found")
else()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${DESKRING_CLANGXX} ${DESKRING_FUZZ_FLAGS} ${probe} -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_VARIABLE probe_err)
  if(NOT probe_rc EQUAL 0)
    set(DESKRING_FUZZ_SKIP "clang++ cannot link -fsanitize=fuzzer: ${probe_err}")
  endif()
endif()

if(DESKRING_FUZZ_SKIP STREQUAL "")
  set(fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_reader.cpp)
  foreach(src ${DR_CONSUMER_SOURCES})
    list(APPEND fuzz_sources ${CMAKE_SOURCE_DIR}/${src})
  endforeach()
  set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz_reader)
  add_custom_command(OUTPUT ${fuzz_bin}
    COMMAND ${DESKRING_CLANGXX} ${DESKRING_FUZZ_FLAGS} -DDESKRING_STATIC -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/include ${fuzz_sources} -o ${fuzz_bin}
    DEPENDS ${fuzz_sources} ${CMAKE_SOURCE_DIR}/include/deskring/deskring.h ${CMAKE_SOURCE_DIR}/consumer/deskring_consumer.h
            ${CMAKE_SOURCE_DIR}/include/deskring/contract.h
    COMMENT "fuzz_reader (clang++, libFuzzer + ASan + UBSan)" VERBATIM)
  add_custom_target(fuzz_reader_build ALL DEPENDS ${fuzz_bin})
  set(fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus_reader)
  file(MAKE_DIRECTORY ${fuzz_work})
  add_test(NAME fuzz_reader COMMAND ${fuzz_bin} -max_total_time=5 -runs=2000000 -timeout=5 -rss_limit_mb=4096
    -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${fuzz_work} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/reader)
  set_tests_properties(fuzz_reader PROPERTIES TIMEOUT 120)
else()
  message(STATUS "fuzz_reader skipped: ${DESKRING_FUZZ_SKIP}")
  add_test(NAME fuzz_reader COMMAND ${CMAKE_COMMAND} -E echo "SKIP: fuzz_reader not built: ${DESKRING_FUZZ_SKIP}")
  set_tests_properties(fuzz_reader PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
endif()
