#!/usr/bin/env bash
# The consumer side of the benchmark (make bench, after tools/bench.sh), run
# inside tools/wine-session.sh: for frames of 1920x1080 and 3840x2160 from the
# frame-buffer capture stand-in (60 grabs/s, the producer at 60 fps), the time
# of one whole-frame read of the newest frame through each accessor, read back
# to back while the producer publishes:
#   windows-process  ReadProcessMemory, bench_readers.exe under Wine
#   linux-process    the Linux process reader, native bench_readers
#   memory-image     a snapshot of the region in the reader's own memory
# and the producer's publication rate unread and while each reader reads.
# Prints a table with the targets (PASS/FAIL) and writes
# BUILD_DIR/bench-readers.json. A missed target is reported, not a failure;
# the status is non-zero only when the benchmark could not run.
#
# usage: tools/bench-readers.sh BUILD_DIR [NATIVE_BUILD_DIR]
# Environment: BENCH_SECONDS (measuring window of each reader, 3), BENCH_OUT
# (where the figures and logs go, BUILD_DIR when unset).
set -u
build_dir=$(cd "${1:?usage: tools/bench-readers.sh BUILD_DIR [NATIVE_BUILD_DIR]}" && pwd)
native_dir=$(cd "${2:-$build_dir-native}" && pwd)
seconds=${BENCH_SECONDS:-3}
out=${BENCH_OUT:-$build_dir}
mkdir -p "$out" && out=$(cd "$out" && pwd)
: "${WINE:?run inside tools/wine-session.sh}" "${WINEPREFIX:?}" "${DISPLAY:?}"

native=$native_dir/bench_readers
windows=$build_dir/bench_readers.exe
for f in "$native" "$windows" "$build_dir/deskring.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "bench-readers: missing $f (make build)" >&2; exit 1; }
done

. "$(dirname "$0")/bench-lib.sh"
standin_install "$build_dir" || { echo "bench-readers: the stand-in is not built" >&2; exit 1; }

rows=()
json_rows=()
fail_run=0
for size in 1920x1080 3840x2160; do
  log=$out/bench-readers-producer-$size.log
  standin_start "$size" "$log"
  lpid=""
  for _ in $(seq 1 300); do
    lpid=$(producer_linux_pid)
    [ -n "$lpid" ] && "$native" rate --pid "$lpid" --seconds 0.2 >/dev/null 2>&1 && break
    sleep 0.1
  done
  if [ -z "$lpid" ] || ! grep -q "^eyes(nvfbc)" "$log"; then
    echo "bench-readers: the producer did not start with the stand-in at $size:" >&2
    cat "$log" >&2
    fail_run=1
    break
  fi
  sleep 1  # past the start-up
  unread=$("$native" rate --pid "$lpid" --seconds "$seconds")
  lin=$("$native" read --pid "$lpid" --seconds "$seconds")
  win=$("$WINE" "$windows" read --name deskring.exe --seconds "$seconds" | tr -d '\r')
  img=$("$native" image --pid "$lpid" --seconds "$seconds")
  standin_stop
  for r in "windows-process:$win" "linux-process:$lin" "memory-image:$img"; do
    name=${r%%:*} line=${r#*:}
    if [ -z "$(field reads "$line")" ]; then
      echo "bench-readers: $name at $size gave no result" >&2
      fail_run=1
      continue
    fi
    rows+=("$size $name $(field reads "$line") $(field busy "$line") $(field median_us "$line") $(field p99_us "$line") $(field publish_rate "$line")")
    json_rows+=("{\"size\": \"$size\", \"accessor\": \"$name\", \"reads\": $(field reads "$line"), \"busy\": $(field busy "$line"), \"median_us\": $(field median_us "$line"), \"p99_us\": $(field p99_us "$line"), \"publish_rate\": $(field publish_rate "$line")}")
  done
  rows+=("$size unread - - - - $(field publish_rate "$unread")")
  json_rows+=("{\"size\": \"$size\", \"accessor\": \"unread\", \"publish_rate\": $(field publish_rate "$unread")}")
done

[ ${#rows[@]} -gt 0 ] || exit 1

printf '\nconsumer reads of the newest whole frame (producer at 60 fps, stand-in at 60 grabs/s, %s s each)\n' "$seconds"
printf '%-10s %-16s %8s %6s %12s %12s %14s\n' size accessor reads busy median_ms p99_ms publish/s
for r in "${rows[@]}"; do
  # shellcheck disable=SC2086
  set -- $r
  ms() { [ "$1" = - ] && echo - || awk "BEGIN {printf \"%.2f\", $1 / 1000}"; }
  printf '%-10s %-16s %8s %6s %12s %12s %14s\n' "$1" "$2" "$3" "$4" "$(ms "$5")" "$(ms "$6")" "$7"
done

# Targets.
value() {  # value SIZE ACCESSOR INDEX
  local r a
  for r in "${rows[@]}"; do
    read -r -a a <<<"$r"
    if [ "${a[0]}" = "$1" ] && [ "${a[1]}" = "$2" ]; then echo "${a[$3]}"; return; fi
  done
}
targets=()
lin_p99=$(value 1920x1080 linux-process 5)
win_p99=$(value 1920x1080 windows-process 5)
if [ -n "$lin_p99" ] && [ -n "$win_p99" ]; then
  ok=$(awk "BEGIN {print ($lin_p99 <= 0.5 * $win_p99) ? \"PASS\" : \"FAIL\"}")
  targets+=("$ok linux-process p99 at 1920x1080 $(awk "BEGIN {printf \"%.2f\", $lin_p99 / 1000}") ms <= half the windows-process p99 $(awk "BEGIN {printf \"%.2f\", $win_p99 / 1000}") ms")
fi
for size in 1920x1080 3840x2160; do
  read_rate=$(value "$size" linux-process 6)
  unread_rate=$(value "$size" unread 6)
  if [ -n "$read_rate" ] && [ -n "$unread_rate" ]; then
    ok=$(awk "BEGIN {print ($read_rate >= 0.95 * $unread_rate) ? \"PASS\" : \"FAIL\"}")
    targets+=("$ok publication rate at $size while read by linux-process $read_rate/s >= 0.95 x unread $unread_rate/s")
  fi
done
echo
for t in "${targets[@]}"; do echo "target: $t"; done

json=$out/bench-readers.json
write_json "$json" "\"seconds\": $seconds"
echo "bench-readers: figures in $json"
exit $fail_run
