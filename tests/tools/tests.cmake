# tools/peek: deskring-peek's parts without a producer (under Wine and
# natively), its answers, and end to end: the native tool and the Windows one
# against a live producer found by name.
if(WIN32)
  deskring_test(peek_tests tools/peek_test.cpp)
  target_link_libraries(peek_tests PRIVATE dr_peek)
  peek_third_party(peek_tests)
  deskring_script_test(peek_e2e peek_e2e.sh)
  # The README's recording line for 20 s (real-time duration, every frame kept, opaque) and its watching line.
  deskring_script_test(record_e2e record_e2e.sh)
  # Answers against a live producer: a frame number ahead is waited for, the version.
  deskring_script_test(peek_live_answers_e2e peek_live_answers_e2e.sh)
  # stream --format nut: NUT from the native tool, the README's lines (lossless and H.264) run as written.
  deskring_script_test(nut_e2e nut_e2e.sh)
else()
  deskring_native_test(peek_native_tests tools/peek_test.cpp)
  target_link_libraries(peek_native_tests PRIVATE dr_peek)
  peek_third_party(peek_native_tests)
  # Its answers where a plain one would mislead (a FIFO as --log, mem without
  # every right).
  add_test(NAME peek_answers COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/peek_answers.sh $<TARGET_FILE:deskring-peek>)
endif()
