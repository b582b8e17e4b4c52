deskring_test(consumer_tests consumer_test.cpp)
deskring_test(deskring_c_tests deskring_c_test.cpp)
# Finding regions in a process's memory (the scan's candidates and residency).
deskring_test(discover_tests discover_test.cpp)
# The example C program through the C interface against a live producer,
# natively (the native build's deskring-read-frame) and under Wine (the DLL).
deskring_script_test(consumer_c_e2e consumer_c_e2e.sh)
# The Windows process accessor's listing by name (a suspended process of its own).
deskring_test(process_windows_tests process_windows_test.cpp)
# The Windows sources mean the same with UNICODE defined, as MSVC projects
# often have it: compiled once more that way (a build check, nothing to run).
add_library(consumer_unicode_check OBJECT ${CMAKE_SOURCE_DIR}/consumer/process_access_win.cpp
  ${CMAKE_SOURCE_DIR}/consumer/file_access_win.cpp ${CMAKE_SOURCE_DIR}/tools/peek/peek_os_win.cpp)
target_compile_definitions(consumer_unicode_check PRIVATE UNICODE _UNICODE DESKRING_STATIC)
target_include_directories(consumer_unicode_check PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
# Attaching by name keeps to the caller's Wine prefix: two prefixes with a
# producer each, and one with none (peek, the C interface, Python).
deskring_script_test(prefix_e2e prefix_e2e.sh)
# The library installed into fresh prefixes and used as a package: the
# consumer guide's lines (CMake find_package, pkg-config, MinGW against the
# DLL) against a live producer.
deskring_script_test(install_e2e install_e2e.sh)
