# docs/ and the README: the README's table of log lines against the code, its
# by-hand steps, the consumer guide's example program against a live producer,
# docs/contract.md's tables of values against the contract's lists, and the
# layers docs/architecture.md draws as the build enforces them (the include
# check on probe trees, and the compiler on a probe copy of the tree).
if(WIN32)
  add_test(NAME docs_log_table COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/docs_check.py ${CMAKE_SOURCE_DIR})
  deskring_script_test(docs_example_e2e docs_e2e.sh)
  # The README's by-hand Wine steps, as printed, in a fresh prefix.
  deskring_script_test(by_hand_e2e by_hand_e2e.sh)
  # The producer's layers as the compiler holds them: a copy of the tree
  # whose lower layers include upward fails to compile (a configure and a few
  # single-file compiles, seconds).
  add_test(NAME layers_build_probe COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/layers_build_probe.py ${CMAKE_SOURCE_DIR} cross)
  set_tests_properties(layers_build_probe PROPERTIES TIMEOUT 120)
else()
  add_test(NAME docs_contract_values COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/contract_values_check.py ${CMAKE_SOURCE_DIR})
  # The build's layer check (cmake/layers.py) on probe files that include the
  # wrong way, and on the tree.
  add_test(NAME layers_probe COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/layers_probe.py ${CMAKE_SOURCE_DIR})
  # The consumer library's view as the compiler holds it (the native build's
  # half of layers_build_probe).
  add_test(NAME layers_build_probe COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/layers_build_probe.py ${CMAKE_SOURCE_DIR} native)
  set_tests_properties(layers_build_probe PROPERTIES TIMEOUT 120)
endif()
