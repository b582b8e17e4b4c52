# deskring-peek: its parts without a producer (under Wine), and end to end:
# the native tool and the Windows one against a live producer found by name.
deskring_test(peek_tests peek_test.cpp)
target_link_libraries(peek_tests PRIVATE dr_peek)
peek_third_party(peek_tests)
deskring_script_test(peek_e2e peek_e2e.sh)
# The README's recording line for 20 s (real-time duration, every frame kept, opaque) and its watching line.
deskring_script_test(record_e2e record_e2e.sh)
# A new user's first start: snap while the region is being made, a producer
# without DISPLAY, the first make run in a fresh Wine prefix.
deskring_script_test(first_start_e2e first_start_e2e.sh)
# Answers against a live producer: a frame number ahead is waited for, the version.
deskring_script_test(peek_live_answers_e2e peek_live_answers_e2e.sh)
# stream --format nut: NUT from the native tool, the README's lines (lossless and H.264) run as written.
deskring_script_test(nut_e2e nut_e2e.sh)
