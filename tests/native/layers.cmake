# The build's layer check (cmake/layers.py) on probe files that include the
# wrong way, and on the tree.
add_test(NAME layers_probe COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/layers_probe.py ${CMAKE_SOURCE_DIR})
