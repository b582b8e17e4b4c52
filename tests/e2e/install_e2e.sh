#!/usr/bin/env bash
# The consumer library as an installed package, end to end. The consumer
# guide's own lines (docs/consumer-guide.md, the blocks marked "test file" and
# "test run") are what runs: install both builds into fresh prefixes, then
# build the guide's C program against each with nothing of the source tree on
# the include path, and run it against the live producer under Wine:
#  - natively with CMake (find_package, deskring::consumer) and with
#    pkg-config;
#  - with MinGW-w64 against the installed DLL, run under Wine.
# Also the C++ example (consumer/examples/example_consumer.cpp) built against the
# package both ways (the static library through CMake, the shared one through
# pkg-config), the SONAME, the installed deskring-peek, and a moved prefix.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
GUIDE="$src/docs/consumer-guide.md"
BLOCKS="$src/tests/e2e/guide_blocks.py"
need_files "$exe" "$build/deskring_consumer.dll" "$build/tests/paint_window.exe" "$N/libdeskring_consumer.a"

export PREFIX="$work/prefix" WINPREFIX_DIR="$work/winprefix"
# The guide's "wine" is this session's.
wine() { "$WINE" "$@"; }
export -f wine
export WINE

# guide_file NAME DIR: the guide's file NAME written into DIR.
guide_file() { mkdir -p "$2" && python3 "$BLOCKS" "$GUIDE" file "$1" >"$2/$1" || fail "guide: no file $1"; }
# guide_run NAME DIR: the guide's lines NAME run in DIR, output in DIR/NAME.out.
guide_run() {
  local name=$1 dir=$2
  python3 "$BLOCKS" "$GUIDE" run "$name" >"$work/$name.sh" || { fail "guide: no lines $name"; return 1; }
  (cd "$dir" && bash "$work/$name.sh") >"$dir/$name.out" 2>&1
}

# ---- install, as the guide says, from a folder laid out as the source tree
# (its build-native and build are this run's trees)
tree="$work/tree"
mkdir -p "$tree"
ln -s "$N" "$tree/build-native"
ln -s "$build" "$tree/build"
if guide_run install "$tree"; then pass "cmake --install of the native build"
else fail "install: $(tail -n 5 "$tree/install.out")"; fi
for f in include/deskring/deskring.h include/deskring/contract.h lib/libdeskring_consumer.a \
         lib/cmake/deskring/deskring-config.cmake lib/cmake/deskring/deskring-config-version.cmake \
         lib/pkgconfig/deskring.pc bin/deskring-peek; do
  [ -e "$PREFIX/$f" ] || fail "not installed: $f"
done
major=$(sed -n 's/^#define DESKRING_VERSION_MAJOR \([0-9]*\)$/\1/p' "$PREFIX/include/deskring/deskring.h")
soname=$(readelf -d "$PREFIX/lib/libdeskring_consumer.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ -n "$major" ] && [ "$soname" = "libdeskring_consumer.so.$major" ] && [ -e "$PREFIX/lib/$soname" ] &&
  pass "SONAME $soname carries the major version $major" || fail "SONAME '$soname', major '$major'"

# ---- the producer, showing known content
read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
paint_show solid 3366CC || { fail "paint_window did not come up: $(cat "$work/paint.out")"; finish; }
EYES=gdi producer_start "$work/producer.log" 30
producer_wait "$work/producer.log" "eyes(gdi): desktop" || { fail "producer: $(cat "$work/producer.log")"; finish; }
LPID=$("$PREFIX/bin/deskring-peek" --pid-of deskring.exe pid | kv pid)
[ -n "$LPID" ] && pass "installed deskring-peek finds the producer: Linux pid $LPID" || fail "deskring-peek --pid-of"

# frame_ok NAME OUT: the first_frame program's output shows the display's size,
# the solid colour (b g r of 3366CC) and the producer's state.
frame_ok() {
  tr -d '\r' <"$2" >"$2.txt"
  grep -q "^frame [0-9]*: ${DW}x${DH}, first pixel b=204 g=102 r=51$" "$2.txt" &&
    grep -q "^status running, backend gdi, fps 30$" "$2.txt"
}
# run_ok NAME OUT CMD...: frame_ok of CMD's output (already in OUT once),
# run again while the display settles.
run_ok() {
  local name=$1 out=$2 i
  shift 2
  for i in $(seq 1 20); do
    frame_ok "$name" "$out" && { pass "$name: $(grep '^frame' "$out.txt")"; return 0; }
    sleep 0.3
    "$@" >"$out" 2>&1
  done
  fail "$name: $(tr -d '\r' <"$out" | tail -n 3)"
}
no_source_paths() {
  if grep -rqF "$src" "$@"; then fail "$1 names the source tree"; else pass "no source tree in $1"; fi
}

# ---- CMake, find_package
p="$work/cmake_c"
guide_file first_frame.c "$p"
guide_file CMakeLists.txt "$p"
guide_run cmake "$p"
run_ok "CMake find_package, C" "$p/cmake.out" "$p/build/first_frame"
no_source_paths "$p/build/CMakeFiles/first_frame.dir/flags.make"

# ---- pkg-config
p="$work/pkgconfig_c"
guide_file first_frame.c "$p"
guide_run pkg-config "$p"
run_ok "pkg-config, C" "$p/pkg-config.out" "$p/first_frame"
p="$work/pkgconfig_static_c"
guide_file first_frame.c "$p"
guide_run pkg-config-static "$p"
run_ok "pkg-config deskring-static, C" "$p/pkg-config-static.out" "$p/first_frame"
readelf -d "$p/first_frame" 2>/dev/null | grep -q "libdeskring_consumer" &&
  fail "deskring-static: the program needs the shared library: $(readelf -d "$p/first_frame" | grep NEEDED)" ||
  pass "deskring-static: the archive is in the program (no libdeskring_consumer NEEDED)"

# ---- the C++ example against the package: static through CMake, shared
# through pkg-config
p="$work/cmake_cxx"
mkdir -p "$p"
cp "$src/consumer/examples/example_consumer.cpp" "$p/"
cat >"$p/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(example CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(deskring 0.1 CONFIG REQUIRED)
add_executable(example example_consumer.cpp)
target_link_libraries(example PRIVATE deskring::consumer_static)
EOF
example_ok() {
  grep -q "^request served: yes$" "$2" && grep -q "^frame [0-9]*: ${DW}x${DH} stride $((DW * 4))," "$2" &&
    pass "$1: $(grep '^frame' "$2")" || fail "$1: $(tail -n 3 "$2")"
}
if (cd "$p" && cmake -S . -B build -DCMAKE_PREFIX_PATH="$PREFIX" && cmake --build build) >"$p/build.out" 2>&1; then
  no_source_paths "$p/build/CMakeFiles/example.dir/flags.make"
  timeout 60 "$p/build/example" "$LPID" - >"$p/run.out" 2>&1
  example_ok "CMake find_package, C++, static library" "$p/run.out"
else
  fail "C++ with CMake: $(tail -n 5 "$p/build.out")"
fi
p="$work/pkgconfig_cxx"
mkdir -p "$p"
if (cd "$p" && PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig" && export PKG_CONFIG_PATH &&
    c++ -std=c++17 -Wall -Wextra -Werror "$src/consumer/examples/example_consumer.cpp" $(pkg-config --cflags --libs deskring) \
      -Wl,-rpath,"$PREFIX/lib" -o example) >"$p/build.out" 2>&1; then
  timeout 60 "$p/example" "$LPID" - >"$p/run.out" 2>&1
  example_ok "pkg-config, C++, shared library" "$p/run.out"
else
  fail "C++ with pkg-config: $(tail -n 5 "$p/build.out")"
fi

# ---- MinGW-w64 against the installed DLL, under Wine
# The guide's lines install "build" and build the program beside it: in the
# tree, with the program written there.
guide_file first_frame.c "$tree"
guide_run mingw "$tree"
if [ -f "$tree/first_frame.exe" ] && [ -f "$tree/deskring_consumer.dll" ]; then
  run_ok "MinGW against the installed DLL, under Wine" "$tree/mingw.out" "$WINE" "$tree/first_frame.exe"
else
  fail "MinGW: $(tail -n 5 "$tree/mingw.out")"
fi
[ -f "$WINPREFIX_DIR/bin/deskring_consumer.dll" ] && [ -f "$WINPREFIX_DIR/lib/libdeskring_consumer.dll.a" ] &&
  [ -f "$WINPREFIX_DIR/lib/cmake/deskring/deskring-config.cmake" ] &&
  pass "the cross build installs the DLL, its import library and the package" || fail "cross build's install"
[ -f "$WINPREFIX_DIR/bin/deskring.exe" ] && [ -f "$WINPREFIX_DIR/bin/deskring-peek.exe" ] &&
  pass "the cross build installs the producer and deskring-peek.exe" ||
  fail "cross build's install: $(ls "$WINPREFIX_DIR/bin" | tr '\n' ' ')"

# ---- the prefix moved elsewhere still serves both
mv "$PREFIX" "$work/moved"
p="$work/moved_c"
guide_file first_frame.c "$p"
guide_file CMakeLists.txt "$p"
if (cd "$p" && cmake -S . -B build -DCMAKE_PREFIX_PATH="$work/moved" && cmake --build build) >"$p/build.out" 2>&1 &&
   PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --cflags deskring | grep -q "$work/moved"; then
  "$p/build/first_frame" >"$p/run.out" 2>&1
  run_ok "moved prefix, CMake" "$p/run.out" "$p/build/first_frame"
else
  fail "moved prefix: $(tail -n 5 "$p/build.out")"
fi

finish
