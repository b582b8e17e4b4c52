# The documentation: the README's table of log lines against the code, and the
# consumer guide's example program against a live producer.
add_test(NAME docs_log_table COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs_check.py ${CMAKE_SOURCE_DIR})
deskring_script_test(docs_example_e2e docs_e2e.sh)
