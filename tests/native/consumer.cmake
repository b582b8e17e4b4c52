# The consumer library's C interface, natively (the same source runs under
# Wine in the cross build: tests/consumer.cmake).
deskring_native_test(deskring_c_tests deskring_c_test.cpp)
# The shared library exports the C interface and nothing else.
add_test(NAME consumer_exports COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/consumer_exports_check.py
  ${CMAKE_SOURCE_DIR}/include/deskring/deskring.h $<TARGET_FILE:dr_consumer_shared>)
# The region in a virtual machine's memory: synthetic guests, through
# callbacks and through guest RAM files.
deskring_native_test(guest_tests guest_test.cpp)
target_include_directories(guest_tests PRIVATE ${CMAKE_SOURCE_DIR})
