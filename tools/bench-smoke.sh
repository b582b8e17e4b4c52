#!/usr/bin/env bash
# make bench-smoke, and the test suite's bench_smoke: every part of the
# benchmark (the producer's, the consumer readers', the GStreamer element's,
# Python's, the guest reader's) for one short round, run inside tools/wine-session.sh. It checks
# that each part runs and writes its figures, not what the figures are: a
# missed target is the benchmark's business. The figures and each part's
# output go to BUILD_DIR/bench-smoke (BENCH_OUT), so a real run's stay.
#
# usage: tools/bench-smoke.sh BUILD_DIR [NATIVE_BUILD_DIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build_dir=$(cd "${1:?usage: tools/bench-smoke.sh BUILD_DIR [NATIVE_BUILD_DIR]}" && pwd)
native_dir=$(cd "${2:-$build_dir-native}" && pwd)
: "${WINE:?run inside tools/wine-session.sh}"
out=${BENCH_OUT:-$build_dir/bench-smoke}
rm -rf "$out" && mkdir -p "$out" && out=$(cd "$out" && pwd)
export BENCH_OUT=$out BENCH_SECONDS=0.5

failures=0
# part NAME COMMAND...: runs one part, its output in OUT/NAME.txt.
part() {
  local name=$1 t0 status
  shift
  t0=$(date +%s)
  "$@" >"$out/$name.txt" 2>&1
  status=$?
  if [ $status = 0 ]; then
    echo "ok: $name ran ($(( $(date +%s) - t0 )) s)"
  else
    echo "FAIL: $name: exit status $status; the end of its output:"
    tail -n 30 "$out/$name.txt"
    failures=$((failures + 1))
  fi
}

part producer env BENCH_SCALE=0.05 "$here/bench.sh" "$build_dir"
part readers "$here/bench-readers.sh" "$build_dir" "$native_dir"
part gst env BENCH_ROUNDS=1 "$here/bench-gst.sh" "$build_dir" "$native_dir"
part python /usr/bin/python3 "$src/python/bench/bench_python.py" --build "$build_dir" --native "$native_dir" \
  --seconds 0.3 --rounds 1 --out "$out"
# The guest part on a file of 1 GiB at most, with 64 MiB of noise, 5 reads a median.
part guest "$native_dir/bench_guest" 64 5 1024

# What each part wrote: the JSON files parse and hold rows of every part asked for.
/usr/bin/python3 - "$out" <<'PY' || failures=$((failures + 1))
import json, sys
from pathlib import Path
out = Path(sys.argv[1])
bad = []
def load(name):
    try:
        return json.loads((out / name).read_text())
    except (OSError, ValueError) as e:
        bad.append("%s: %s" % (name, e))
        return None
bench = load("bench.json")
if bench is not None:
    parts = {r.get("part") for r in bench.get("rows", [])}
    # copies, still, colour, dda on the fake duplication, the producer with
    # the stand-in, gdi beside x11grab
    for want in ("copy", "still", "colour", "dda", "producer", "gdi"):
        if want not in parts:
            bad.append("bench.json: no %s rows (parts: %s)" % (want, ", ".join(sorted(map(str, parts)))))
readers = load("bench-readers.json")
if readers is not None:
    got = {(r.get("size"), r.get("accessor")) for r in readers.get("rows", [])}
    for size in ("1920x1080", "3840x2160"):
        for acc in ("windows-process", "linux-process", "memory-image", "unread"):
            if (size, acc) not in got:
                bad.append("bench-readers.json: no %s row at %s" % (acc, size))
# The GStreamer element's rows, unless its part said it was skipped (no
# GStreamer development packages).
gst_text = (out / "gst.txt").read_text(errors="replace") if (out / "gst.txt").exists() else ""
if "skipped" not in gst_text:
    gst = load("bench-gst.json")
    if gst is not None:
        sizes = {r.get("size") for r in gst.get("rows", [])}
        for size in ("1920x1080", "3840x2160"):
            if size not in sizes:
                bad.append("bench-gst.json: no row at %s" % size)
py = load("bench-python.json")
if py is not None:
    for key in ("grab_out", "next_frame"):
        if key not in py:
            bad.append("bench-python.json: no %s" % key)
guest = (out / "guest.txt").read_text(errors="replace") if (out / "guest.txt").exists() else ""
if "guest: skipped:" not in guest and not ("attach (fully populated" in guest and "read 3840x2160, 2 MiB pages" in guest):
    bad.append("guest: neither its rows nor its skipped line")
for b in bad:
    print("FAIL: " + b)
if not bad:
    print("ok: bench.json, bench-readers.json, bench-gst.json and bench-python.json written, with every part's rows")
sys.exit(1 if bad else 0)
PY
# Nothing of the guest part's left in /dev/shm.
if ls /dev/shm/deskring-bench-* >/dev/null 2>&1; then
  echo "FAIL: files left in /dev/shm: $(ls /dev/shm/deskring-bench-*)"
  failures=$((failures + 1))
fi
[ $failures = 0 ] && echo "bench-smoke: every part ran; figures in $out"
[ $failures = 0 ]
