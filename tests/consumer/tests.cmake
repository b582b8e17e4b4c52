# consumer/: the consumer library (reader core, C interface, discovery, the
# process and file accessors, the guest reader), in both builds; the library
# against a live producer, installed as a package, and in a guest's RAM.
if(WIN32)
  deskring_test(consumer_tests consumer/consumer_test.cpp)
  # The C interface under Wine (the same source runs natively, below).
  deskring_test(deskring_c_tests consumer/deskring_c_test.cpp)
  # Finding regions in a process's memory (the scan's candidates and residency).
  deskring_test(discover_tests consumer/discover_test.cpp)
  # The Windows process accessor's listing by name (a suspended process of its own).
  deskring_test(process_windows_tests consumer/process_windows_test.cpp)
  # The Windows sources mean the same with UNICODE defined, as MSVC projects
  # often have it: compiled once more that way (a build check, nothing to run).
  add_library(consumer_unicode_check OBJECT ${CMAKE_SOURCE_DIR}/consumer/process_access_win.cpp
    ${CMAKE_SOURCE_DIR}/consumer/file_access_win.cpp ${CMAKE_SOURCE_DIR}/tools/peek/peek_os_win.cpp)
  target_compile_definitions(consumer_unicode_check PRIVATE UNICODE _UNICODE DESKRING_STATIC)
  target_include_directories(consumer_unicode_check PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  # The example C program through the C interface against a live producer,
  # natively (the native build's deskring-read-frame) and under Wine (the DLL).
  deskring_script_test(consumer_c_e2e consumer_c_e2e.sh)
  # Attaching by name keeps to the caller's Wine prefix: two prefixes with a
  # producer each, and one with none (peek, the C interface, Python).
  deskring_script_test(prefix_e2e prefix_e2e.sh)
  # The library installed into fresh prefixes and used as a package: the
  # consumer guide's lines (CMake find_package, pkg-config, MinGW against the
  # DLL) against a live producer.
  deskring_script_test(install_e2e install_e2e.sh)
  # The producer inside a synthetic guest, read through its guest RAM file.
  deskring_script_test(guest_e2e guest_e2e.sh)
  # A real virtual machine: QEMU boots Debian's kernel with its RAM in a file,
  # the producer runs under Wine inside, the host reads the frames from the
  # file (tools/guest-vm.sh; about 1.5 to 2 minutes under TCG). The guest uses a
  # copy of this build's Wine prefix, taken while no other test changes it;
  # the machine itself needs neither the host's display nor its prefix.
  add_test(NAME guest_vm_prepare
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/guest-vm.sh --prepare ${CMAKE_BINARY_DIR} ${DESKRING_NATIVE_BUILD})
  set_tests_properties(guest_vm_prepare PROPERTIES TIMEOUT 300 RESOURCE_LOCK wine_desktop FIXTURES_SETUP guest_vm)
  add_test(NAME guest_vm
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/guest-vm.sh ${CMAKE_BINARY_DIR} ${DESKRING_NATIVE_BUILD})
  set_tests_properties(guest_vm PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED guest_vm)
else()
  deskring_native_test(deskring_c_tests consumer/deskring_c_test.cpp)
  # Finding regions in a process's memory (the scan's candidates and residency).
  deskring_native_test(discover_tests consumer/discover_test.cpp)
  # Several readers on one handle while a writer thread publishes and another
  # writes the control block; make test runs it under ThreadSanitizer too, with
  # tests/tsan.supp.
  deskring_native_test(reader_threads_tests consumer/reader_threads_test.cpp)
  # The Linux process accessor and discovery, against forked processes.
  deskring_native_test(process_linux_tests consumer/process_linux_test.cpp)
  # The region in a virtual machine's memory: synthetic guests, through
  # callbacks and through guest RAM files.
  deskring_native_test(guest_tests consumer/guest_test.cpp)
  target_link_libraries(guest_tests PRIVATE dr_guest_image)
  # The shared library exports the C interface and nothing else.
  add_test(NAME consumer_exports COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/consumer/consumer_exports_check.py
    ${CMAKE_SOURCE_DIR}/include/deskring/deskring.h $<TARGET_FILE:dr_consumer_shared>)
  # The public headers alone (C11 and C++17, warnings as errors, gcc and clang),
  # beside a program's own short names, and the library's version against the
  # header's.
  find_program(DESKRING_GCC NAMES gcc)
  find_program(DESKRING_CLANG NAMES clang clang-14)
  set(header_compilers "")
  foreach(cc ${DESKRING_GCC} ${DESKRING_CLANG})
    if(cc)
      list(APPEND header_compilers ${cc})
    endif()
  endforeach()
  # Not in a sanitized build: its programs are built without the sanitizer,
  # which then cannot load the instrumented library.
  if(NOT DESKRING_SANITIZE)
    add_test(NAME header_alone COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/consumer/header_alone.sh ${CMAKE_SOURCE_DIR}
      $<TARGET_FILE_DIR:dr_consumer_shared> ${CMAKE_CURRENT_BINARY_DIR} ${header_compilers})
  endif()
  # The reader's fuzz target (tests/consumer/fuzz/fuzz_reader.cpp): libFuzzer with
  # AddressSanitizer and UndefinedBehaviorSanitizer, built with clang++ whatever
  # the native build's own compiler, and run for a few seconds over the
  # checked-in seeds (tests/consumer/fuzz/corpus/reader; new inputs go to the build tree).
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
    set(fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/consumer/fuzz/fuzz_reader.cpp)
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
      -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${fuzz_work} ${CMAKE_CURRENT_SOURCE_DIR}/consumer/fuzz/corpus/reader)
    set_tests_properties(fuzz_reader PROPERTIES TIMEOUT 120)
  else()
    message(STATUS "fuzz_reader skipped: ${DESKRING_FUZZ_SKIP}")
    add_test(NAME fuzz_reader COMMAND ${CMAKE_COMMAND} -E echo "SKIP: fuzz_reader not built: ${DESKRING_FUZZ_SKIP}")
    set_tests_properties(fuzz_reader PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
  endif()
endif()
