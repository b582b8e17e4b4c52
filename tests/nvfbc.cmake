# nvfbc backend: in-process tests against a fake library, and end-to-end runs
# of deskring.exe with the stand-in NvFBC64.dll installed in the prefix.

deskring_test(nvfbc_tests nvfbc_test.cpp)

# The stand-in library, built in export variants from one source; each is
# named NvFBC64.dll in a directory of its own.
set(NVFBC_FAKE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fake_nvfbc)
foreach(variant full no_global_flags no_enable)
  add_library(fake_nvfbc_${variant} SHARED
    ${CMAKE_CURRENT_SOURCE_DIR}/fake_nvfbc/fake_nvfbc.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fake_nvfbc/${variant}.def)
  set_target_properties(fake_nvfbc_${variant} PROPERTIES
    PREFIX "" OUTPUT_NAME NvFBC64 IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    RUNTIME_OUTPUT_DIRECTORY ${NVFBC_FAKE_DIR}/${variant}
    ARCHIVE_OUTPUT_DIRECTORY ${NVFBC_FAKE_DIR}/${variant}
    LIBRARY_OUTPUT_DIRECTORY ${NVFBC_FAKE_DIR}/${variant})
endforeach()

# A consumer in a process of its own: attaches to a running deskring.exe and
# checks every frame it reads (also used by other end-to-end runs).
add_executable(ring_reader e2e/ring_reader.cpp)
target_link_libraries(ring_reader PRIVATE dr_consumer)
set_target_properties(ring_reader PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

deskring_script_test(nvfbc_e2e nvfbc_e2e.sh)
