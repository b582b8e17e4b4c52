# No planted DLL: the programs a user runs import only the platform's known
# DLLs (a build check of their import tables), and a d3d11.dll / dxgi.dll put
# beside deskring.exe is not loaded, while a program that imports d3d11.dll
# statically does load it (end to end under Wine).
if(MINGW)
  find_program(DESKRING_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
  find_program(DESKRING_PYTHON NAMES python3)
  add_test(NAME imports_check COMMAND ${DESKRING_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/imports_check.py
    ${DESKRING_OBJDUMP} $<TARGET_FILE:deskring> $<TARGET_FILE:deskring-peek>)
endif()

set(PLANTED_DIR ${CMAKE_CURRENT_BINARY_DIR}/planted)
add_library(planted_dll SHARED planted/planted_dll.cpp)
set_target_properties(planted_dll PROPERTIES PREFIX "" OUTPUT_NAME d3d11
  RUNTIME_OUTPUT_DIRECTORY ${PLANTED_DIR} ARCHIVE_OUTPUT_DIRECTORY ${PLANTED_DIR}/lib)
add_executable(static_importer planted/static_importer.cpp)
target_link_libraries(static_importer PRIVATE d3d11)
set_target_properties(static_importer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PLANTED_DIR})
deskring_script_test(planted_dll_e2e planted/planted_e2e.sh)
