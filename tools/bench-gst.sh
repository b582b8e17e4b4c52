#!/usr/bin/env bash
# The GStreamer element's row of the benchmark (make bench), run inside
# tools/wine-session.sh: for frames of 1920x1080 and 3840x2160 from the
# frame-buffer capture stand-in (60 grabs/s, the producer at 60 fps), the
# process CPU time per frame of deskringsrc into a fakesink against the
# consumer library's own read of the same producer's frames into a buffer of
# the frame's size (bench_gst: alternating windows, medians). Prints a table
# with the target (element <= 1.15 x the library's read; PASS/FAIL) and
# writes BENCH_OUT/bench-gst.json. A missed target is reported, not a
# failure; without the element (no GStreamer development packages) it says so
# and ends with status 0.
#
# usage: tools/bench-gst.sh BUILD_DIR [NATIVE_BUILD_DIR]
# Environment: BENCH_SECONDS (each window, 3), BENCH_ROUNDS (3), BENCH_OUT
# (where the figures and logs go, BUILD_DIR when unset).
set -u
build_dir=$(cd "${1:?usage: tools/bench-gst.sh BUILD_DIR [NATIVE_BUILD_DIR]}" && pwd)
native_dir=$(cd "${2:-$build_dir-native}" && pwd)
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-3}
out=${BENCH_OUT:-$build_dir}
mkdir -p "$out" && out=$(cd "$out" && pwd)
: "${WINE:?run inside tools/wine-session.sh}" "${WINEPREFIX:?}" "${DISPLAY:?}"

bench=$native_dir/bench_gst
if [ ! -x "$bench" ] || [ ! -f "$native_dir/gst/libgstdeskring.so" ]; then
  echo "bench-gst: no GStreamer element in $native_dir (GStreamer's development packages missing): skipped"
  exit 0
fi
export GST_PLUGIN_PATH="$native_dir/gst" GST_REGISTRY="$out/bench-gst-registry.bin"
. "$(dirname "$0")/bench-lib.sh"
standin_install "$build_dir" || { echo "bench-gst: the stand-in is not built" >&2; exit 1; }

rows=()
status=0
for size in 1920x1080 3840x2160; do
  log=$out/bench-gst-producer-$size.log
  standin_start "$size" "$log"
  lpid=""
  for _ in $(seq 1 300); do
    grep -q "region: contract ready" "$log" && lpid=$(producer_linux_pid) && [ -n "$lpid" ] && break
    sleep 0.1
  done
  if [ -z "$lpid" ]; then
    echo "bench-gst: the producer did not start at $size:" >&2
    cat "$log" >&2
    status=1
    break
  fi
  sleep 1  # past the start-up
  line=$("$bench" "$lpid" "$seconds" "$rounds")
  standin_stop
  if [ -z "$(field ratio "$line")" ]; then
    echo "bench-gst: no result at $size" >&2
    status=1
    continue
  fi
  rows+=("$size $(field library_us "$line") $(field element_us "$line") $(field ratio "$line") $(field library_fps "$line") $(field element_fps "$line")")
done
[ ${#rows[@]} -gt 0 ] || exit 1

printf '\nGStreamer element: process CPU per frame, deskringsrc ! fakesink against the library'"'"'s read of the same frames\n'
printf '(producer at 60 fps, stand-in at 60 grabs/s; %s rounds of %s s, medians)\n' "$rounds" "$seconds"
printf '%-10s %12s %12s %7s %12s %12s\n' size library_us element_us ratio library/s element/s
targets=()
json_rows=()
for r in "${rows[@]}"; do
  # shellcheck disable=SC2086
  set -- $r
  printf '%-10s %12s %12s %7s %12s %12s\n' "$1" "$2" "$3" "$4" "$5" "$6"
  ok=$(awk "BEGIN {print ($4 <= 1.15) ? \"PASS\" : \"FAIL\"}")
  targets+=("$ok element CPU per frame at $1 $3 us <= 1.15 x the library's read $2 us (x$4)")
  json_rows+=("{\"size\": \"$1\", \"library_us\": $2, \"element_us\": $3, \"ratio\": $4, \"library_fps\": $5, \"element_fps\": $6}")
done
echo
for t in "${targets[@]}"; do echo "target: $t"; done
json=$out/bench-gst.json
write_json "$json" "\"seconds\": $seconds, \"rounds\": $rounds"
echo "bench-gst: figures in $json"
exit $status
