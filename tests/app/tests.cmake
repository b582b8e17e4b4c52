# app/: the program's entry, backend selection and what it loads; the real
# deskring.exe started the ways a user starts it.
if(WIN32)
  deskring_test(app_tests app/app_test.cpp)
  deskring_script_test(app_e2e app_e2e.sh)
  # The application manifest in the built programs' resources: deskring.exe and
  # the test window, the programs that read screen or cursor geometry.
  add_test(NAME app_manifest COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/manifest_check.py
    $<TARGET_FILE:deskring> $<TARGET_FILE:paint_window>)
  # make run beside other Wine sessions of its prefix: how to reach its
  # producer (pid, prefix, a ready line), and nothing of it killed by them.
  deskring_script_test(run_e2e run_e2e.sh)
  # A new user's first start: snap while the region is being made, a producer
  # without DISPLAY, the first make run in a fresh Wine prefix.
  deskring_script_test(first_start_e2e first_start_e2e.sh)
  # Bad command-line and environment input end to end.
  deskring_script_test(input_e2e input_e2e.sh)
  # Reliability: about 30 s of the real producer soaked by a reader that checks
  # every frame, a hostile control writer and a monitor of heartbeat, memory and
  # handles, plus start-up; generous time-out for a loaded machine.
  deskring_script_test(soak_short soak_short.sh)
  set_tests_properties(soak_short PROPERTIES TIMEOUT 480)
  # No planted DLL: the programs a user runs import only the platform's known
  # DLLs (a build check of their import tables), and a d3d11.dll / dxgi.dll put
  # beside deskring.exe is not loaded, while a program that imports d3d11.dll
  # statically does load it (end to end under Wine).
  if(MINGW)
    find_program(DESKRING_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
    find_program(DESKRING_PYTHON NAMES python3)
    add_test(NAME imports_check COMMAND ${DESKRING_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/app/imports_check.py
      ${DESKRING_OBJDUMP} $<TARGET_FILE:deskring> $<TARGET_FILE:deskring-peek>)
  endif()
  deskring_script_test(planted_dll_e2e planted_e2e.sh)
endif()
