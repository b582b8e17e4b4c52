# deskring-peek's parts without a producer, in the native build.
deskring_native_test(peek_native_tests peek_test.cpp)
target_link_libraries(peek_native_tests PRIVATE dr_peek)
peek_third_party(peek_native_tests)
# Its answers where a plain one would mislead (a FIFO as --log, mem without
# every right).
add_test(NAME peek_answers COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peek_answers.sh $<TARGET_FILE:deskring-peek>)
