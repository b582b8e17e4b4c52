# Reliability: the soak programs (a reader that checks every frame, a hostile
# control writer, a monitor of heartbeat, memory and handles), a short soak of
# the real producer, the torn-read demonstration, and bad command-line and
# environment input end to end.
foreach(prog soak_reader soak_fuzz soak_monitor)
  add_executable(${prog} soak/${prog}.cpp)
  target_link_libraries(${prog} PRIVATE dr_consumer)
  set_target_properties(${prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()
target_link_libraries(soak_monitor PRIVATE psapi)

# What the runtime's atoi makes of an argument, for the input checks.
add_executable(atoi_probe soak/atoi_probe.cpp)
set_target_properties(atoi_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# About 30 s of soaking plus start-up; generous time-out for a loaded machine.
deskring_script_test(soak_short soak/soak_short.sh)
set_tests_properties(soak_short PROPERTIES TIMEOUT 480)
deskring_script_test(torn_read_e2e soak/torn_e2e.sh)
deskring_script_test(input_e2e input_e2e.sh)
