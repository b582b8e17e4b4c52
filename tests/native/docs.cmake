# docs/contract.md's tables of values against the contract's lists.
add_test(NAME docs_contract_values COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/contract_values_check.py ${CMAKE_SOURCE_DIR})
