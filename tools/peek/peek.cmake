# deskring-peek, from the same sources in both builds: deskring-peek.exe in
# the cross build, deskring-peek in the native one. Included from the top
# CMakeLists.txt, so the programs land in the build tree's root.
#
# Header-only libraries from Debian: CLI11 (libcli11-dev, <CLI/CLI.hpp>) for
# the command line, stb (libstb-dev, <stb/stb_image_write.h>) for snap's
# images. Elsewhere set PEEK_INCLUDE_DIRS to folders holding CLI/ and stb/.
set(PEEK_INCLUDE_DIRS "" CACHE PATH "Folders containing CLI/CLI.hpp and stb/stb_image_write.h")
if(DEFINED STB_INCLUDE_DIR AND STB_INCLUDE_DIR)
  list(APPEND PEEK_INCLUDE_DIRS ${STB_INCLUDE_DIR})
endif()

# dr_peek: everything but main, for the tool and its tests.
set(DR_PEEK_SOURCES
  tools/peek/peek_args.cpp
  tools/peek/peek_image.cpp
  tools/peek/peek_stream.cpp)
if(WIN32)
  list(APPEND DR_PEEK_SOURCES tools/peek/peek_os_win.cpp)
else()
  list(APPEND DR_PEEK_SOURCES tools/peek/peek_os_posix.cpp)
endif()
# stream --format nut: libavformat's NUT muxer (Debian: libavformat-dev)
# where pkg-config finds it natively; the cross build and a machine without
# it get the writer that says it is not there.
set(PEEK_NUT_LIBS "")
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(PEEK_AV IMPORTED_TARGET libavformat libavcodec libavutil)
  endif()
endif()
if(PEEK_AV_FOUND)
  list(APPEND DR_PEEK_SOURCES tools/peek/peek_nut_av.cpp)
  set(PEEK_NUT_LIBS PkgConfig::PEEK_AV)
else()
  list(APPEND DR_PEEK_SOURCES tools/peek/peek_nut_none.cpp)
endif()
add_library(dr_peek STATIC ${DR_PEEK_SOURCES})
# stb's JPEG writer shifts negative ints in its bit buffer (defined by GCC and
# Clang, undefined by the standard): that check is off in the one file that
# holds stb; the rest of UndefinedBehaviorSanitizer stays on.
if("undefined" IN_LIST DESKRING_SANITIZE)
  set_source_files_properties(tools/peek/peek_image.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=shift-base)
endif()
target_link_libraries(dr_peek PUBLIC dr_consumer ${PEEK_NUT_LIBS})
# Its own files by path from the root (tools/peek/...) through the tools'
# view of the tree (tools/ alone), the consumer library's public header
# through dr_consumer.
target_include_directories(dr_peek PUBLIC ${DR_VIEW_tools})
if(WIN32)
  target_link_libraries(dr_peek PUBLIC psapi)
endif()

# peek_third_party(target): where the target finds CLI/ and stb/.
function(peek_third_party target)
  if(PEEK_INCLUDE_DIRS)
    target_include_directories(${target} PRIVATE ${PEEK_INCLUDE_DIRS})
  elseif(MINGW AND CMAKE_CROSSCOMPILING)
    # The build machine's /usr/include, searched after the cross compiler's
    # own headers so that nothing else is taken from there.
    target_compile_options(${target} PRIVATE -idirafter /usr/include)
  endif()
endfunction()
peek_third_party(dr_peek)

add_executable(deskring-peek tools/peek/peek.cpp)
target_link_libraries(deskring-peek PRIVATE dr_peek)
