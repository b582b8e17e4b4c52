# The programs the end-to-end scripts run beside the producer, built from the
# sources in this folder. Their binaries land in the build's tests/ folder
# (build/tests/paint_window.exe, build-native/tests/guest_mirror, ...), where
# the scripts, tools/ and the benchmark look for them.
if(WIN32)
  # The window that puts known content on the display. It reads the screen
  # size, so it carries the program's manifest.
  add_executable(paint_window e2e/paint_window.cpp ${CMAKE_SOURCE_DIR}/app/deskring.rc)
  target_link_libraries(paint_window PRIVATE dr_test_tree user32 gdi32)  # the rc file names app/ from the root
  if(MSVC)
    target_link_options(paint_window PRIVATE /MANIFEST:NO)
  endif()

  # The stand-in capture library, built in export variants from one source;
  # each is named NvFBC64.dll in a directory of its own.
  set(NVFBC_FAKE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fake_nvfbc)
  foreach(variant full no_global_flags no_enable)
    add_library(fake_nvfbc_${variant} SHARED
      ${DESKRING_E2E_DIR}/fake_nvfbc/fake_nvfbc.cpp
      ${DESKRING_E2E_DIR}/fake_nvfbc/${variant}.def)
    set_target_properties(fake_nvfbc_${variant} PROPERTIES
      PREFIX "" OUTPUT_NAME NvFBC64 IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
      RUNTIME_OUTPUT_DIRECTORY ${NVFBC_FAKE_DIR}/${variant}
      ARCHIVE_OUTPUT_DIRECTORY ${NVFBC_FAKE_DIR}/${variant}
      LIBRARY_OUTPUT_DIRECTORY ${NVFBC_FAKE_DIR}/${variant})
    target_link_libraries(fake_nvfbc_${variant} PRIVATE dr_test_tree)
  endforeach()

  # Consumers in processes of their own: ring_reader attaches to a running
  # deskring.exe and checks every frame it reads; the soak programs (a reader
  # that checks every frame, a hostile control writer, a monitor of heartbeat,
  # memory and handles).
  foreach(prog ring_reader soak_reader soak_fuzz soak_monitor)
    add_executable(${prog} e2e/${prog}.cpp)
    target_link_libraries(${prog} PRIVATE dr_test_tree dr_consumer)
    set_target_properties(${prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
  target_link_libraries(soak_monitor PRIVATE psapi)

  # What the runtime's atoi makes of an argument, for the input checks.
  add_executable(atoi_probe e2e/atoi_probe.cpp)
  set_target_properties(atoi_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  # A planted d3d11.dll, and a program that imports d3d11.dll statically.
  set(PLANTED_DIR ${CMAKE_CURRENT_BINARY_DIR}/planted)
  add_library(planted_dll SHARED e2e/planted_dll.cpp)
  set_target_properties(planted_dll PROPERTIES PREFIX "" OUTPUT_NAME d3d11
    RUNTIME_OUTPUT_DIRECTORY ${PLANTED_DIR} ARCHIVE_OUTPUT_DIRECTORY ${PLANTED_DIR}/lib)
  add_executable(static_importer e2e/static_importer.cpp)
  target_link_libraries(static_importer PRIVATE d3d11)
  set_target_properties(static_importer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PLANTED_DIR})
else()
  # The live image's helper: a synthetic guest around a producer under Wine
  # (guest_e2e.sh, gst_e2e.sh).
  add_executable(guest_mirror ${DESKRING_E2E_DIR}/guest_mirror.cpp)
  target_link_libraries(guest_mirror PRIVATE dr_test_tree dr_consumer dr_guest_image)
  # gst_e2e.sh's programs: a GStreamer application around the element, and a
  # region file kept as a live producer's region.
  if(DESKRING_GST_BUILT AND GST_APP_FOUND)
    add_executable(gst_frames ${DESKRING_E2E_DIR}/gst_frames.c)
    target_link_libraries(gst_frames PRIVATE PkgConfig::GST_APP)
    add_dependencies(gst_frames gstdeskring)
    add_executable(region_file_mirror ${DESKRING_E2E_DIR}/region_file_mirror.c)
    target_link_libraries(region_file_mirror PRIVATE dr_consumer_shared)
    foreach(t gst_frames region_file_mirror)
      set_target_properties(${t} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      target_compile_options(${t} PRIVATE -Wall -Wextra -Werror)
    endforeach()
  endif()
endif()
