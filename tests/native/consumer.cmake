# The consumer library's C interface, natively (the same source runs under
# Wine in the cross build: tests/consumer.cmake).
deskring_native_test(deskring_c_tests deskring_c_test.cpp)
# Finding regions in a process's memory (the scan's candidates and residency).
deskring_native_test(discover_tests discover_test.cpp)
# Several readers on one handle while a writer thread publishes and another
# writes the control block; make test runs it under ThreadSanitizer too, with
# tests/tsan.supp.
deskring_native_test(reader_threads_tests reader_threads_test.cpp)
# The shared library exports the C interface and nothing else.
add_test(NAME consumer_exports COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/consumer_exports_check.py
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
  add_test(NAME header_alone COMMAND bash ${CMAKE_SOURCE_DIR}/tests/header_alone.sh ${CMAKE_SOURCE_DIR}
    $<TARGET_FILE_DIR:dr_consumer_shared> ${CMAKE_CURRENT_BINARY_DIR} ${header_compilers})
endif()
# The region in a virtual machine's memory: synthetic guests, through
# callbacks and through guest RAM files.
deskring_native_test(guest_tests guest_test.cpp)
target_link_libraries(guest_tests PRIVATE dr_guest_image)
target_include_directories(guest_tests PRIVATE ${CMAKE_SOURCE_DIR})
# The live image's helper: a synthetic guest around a producer under Wine
# (tests/guest_e2e.sh, run by the cross build's tests).
add_executable(guest_mirror ${CMAKE_SOURCE_DIR}/tests/e2e/guest_mirror.cpp)
target_link_libraries(guest_mirror PRIVATE dr_consumer dr_guest_image)
target_include_directories(guest_mirror PRIVATE ${CMAKE_SOURCE_DIR})
