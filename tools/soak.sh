#!/usr/bin/env bash
# The soak (make soak), run inside tools/wine-session.sh: the real producer
# under load for SOAK_SECONDS (default 120) with the frame-buffer capture
# stand-in installed as the prefix's system32\NvFBC64.dll (removed again on
# every exit), and, each in a process of its own:
#   - the main producer (deskring.exe, frame rate 120) on a stand-in session
#     that grabs 240 frames a second in four sizes, is invalidated every 601
#     grabs (and then fails to reopen once), fails with the must-recreate word
#     every 83 grabs, hands out an empty frame every 31 and sets the word on
#     every 97th good grab;
#   - a second producer (the same program under the name deskring-plain.exe,
#     EYES in capitals) whose grabs fail without the word every 13 grabs;
#   - for each producer a reader that checks every frame it accepts and
#     lets every 64th read be overtaken by the producer on purpose (such a
#     read must be refused), and a monitor of the heartbeat, memory, handles
#     and threads from the Windows side;
#   - a hostile consumer on the main producer (tests/e2e/soak_fuzz.cpp): it
#     writes the control block in every wrong way, and scribbles into the
#     producer header and the ring descriptors, which the producer must
#     overwrite with its own values (the main producer's reader and monitor
#     are told so, and judge only what the producer stores);
#   - a sampler of the Wine processes from the Linux side (/proc: VmRSS,
#     VmSize, threads, open descriptors; tests/e2e/unix_sampler.py).
# Ends with one summary (also in BUILD_DIR/soak/summary.txt) and exits 1 on
# any violation. Everything the run wrote stays in BUILD_DIR/soak.
#
# usage: tools/soak.sh BUILD_DIR
# Environment: SOAK_SECONDS (default 120, at least 10), SOAK_SEED (the
# control writer's seed; default from the clock, printed in the summary).
set -u
build=$(cd "${1:?usage: tools/soak.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${SOAK_SECONDS:-120}
case $secs in '' | *[!0-9]*) echo "soak: SOAK_SECONDS must be a whole number of seconds" >&2; exit 2 ;; esac
[ "$secs" -ge 10 ] || { echo "soak: SOAK_SECONDS must be at least 10" >&2; exit 2; }
seed=${SOAK_SEED:-$(date +%s)}
: "${WINE:?run inside tools/wine-session.sh}" "${WINEPREFIX:?}"

exe=$build/deskring.exe
peek=$build/deskring-peek.exe
bin=$build/tests
fake=$bin/fake_nvfbc/full/NvFBC64.dll
for f in "$exe" "$peek" "$fake" "$bin/soak_reader.exe" "$bin/soak_fuzz.exe" "$bin/soak_monitor.exe" \
  "$src/tests/e2e/soak_summary.py" "$src/tests/e2e/unix_sampler.py"; do
  [ -f "$f" ] || { echo "soak: $f not built" >&2; exit 2; }
done
work=$build/soak
rm -rf "$work"
mkdir -p "$work"
installed=$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll

MAIN_FPS=120
PLAIN_FPS=60
MAIN_SCENARIO="sizes=1280x720/640x480/1920x1080/333x77,size_every=45,rate=240,invalidate=601,reopen_fail=1,fail=83,fail_code=-7,fail_recreate=1,zero=31,flag_ok=97"
PLAIN_SCENARIO="width=320,height=240,rate=120,fail=13,fail_code=-1,zero=11,flag_ok=5"
MAIN_SIZES=(--size 1280x720 --size 640x480 --size 1920x1080 --size 333x77)

producers=()
helpers=()
cleanup() {
  local p
  for p in "${helpers[@]}" "${producers[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${helpers[@]}" "${producers[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -f "$installed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "soak: $*" >&2; exit 1; }
# The Windows form of a path on the Unix side (drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
kv() { sed -n "s/^$1=//p" | tail -n 1; }

cp "$fake" "$installed" || die "cannot install the stand-in into $installed"
cp "$exe" "$work/deskring-plain.exe"
t_start=$(date +%s.%N)

# ---- the producers ----------------------------------------------------------------
cd "$work" || exit 1
EYES=nvfbc DESKRING_FAKE_NVFBC=$MAIN_SCENARIO "$WINE" "$exe" $MAIN_FPS 2>"$work/main.log" </dev/null &
main_unix=$!
producers+=("$main_unix")
EYES=NVFBC DESKRING_FAKE_NVFBC=$PLAIN_SCENARIO "$WINE" "$work/deskring-plain.exe" $PLAIN_FPS 2>"$work/plain.log" </dev/null &
plain_unix=$!
producers+=("$plain_unix")
cd - >/dev/null || exit 1

for name in main plain; do
  for _ in $(seq 300); do
    grep -q '^eyes(nvfbc): session up' "$work/$name.log" && break
    sleep 0.1
  done
  grep -q '^eyes(nvfbc): session up' "$work/$name.log" || { cat "$work/$name.log" >&2; die "the $name producer did not start"; }
done
main_pid=$("$WINE" "$peek" --pid-of deskring.exe pid | kv pid)
plain_pid=$("$WINE" "$peek" --pid-of deskring-plain.exe pid | kv pid)
[ -n "$main_pid" ] && [ -n "$plain_pid" ] || die "the producers' Windows process ids not found"
for p in "$main_unix" "$plain_unix"; do
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'deskring' || die "process $p is not a producer"
done
main_log=$(winpath "$work/main.log")
plain_log=$(winpath "$work/plain.log")
echo "soak: $secs s, seed $seed; main producer pid $main_pid (unix $main_unix), plain producer pid $plain_pid (unix $plain_unix)"

# ---- the consumers ---------------------------------------------------------------
limit=$((secs + 180))
# helper NAME PROGRAM ARGS...: runs a consumer in the background, bounded.
# Wine's own error lines about exceptions, loading and processes stay on
# for the consumers (their standard error is shown when one fails), so that
# a consumer that ends without a word of its own still says why.
helper() {
  local name=$1; shift
  WINEDEBUG=-all,err+seh,err+module,err+process timeout "$limit" "$WINE" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  helpers+=("$!")
  eval "${name}_job=$!"
}
helper main_monitor "$bin/soak_monitor.exe" --pid "$main_pid" --log "$main_log" --seconds "$secs" \
  --csv "$(winpath "$work/main_mem.csv")" --scribbled
helper plain_monitor "$bin/soak_monitor.exe" --pid "$plain_pid" --log "$plain_log" --seconds "$secs" \
  --csv "$(winpath "$work/plain_mem.csv")"
helper main_reader "$bin/soak_reader.exe" --pid "$main_pid" --log "$main_log" --seconds "$secs" --backend 1 \
  "${MAIN_SIZES[@]}" --lap-every 64 --min-frames 50 --scribbled
helper plain_reader "$bin/soak_reader.exe" --pid "$plain_pid" --log "$plain_log" --seconds "$secs" --backend 1 \
  --size 320x240 --lap-every 64 --min-frames 50
helper fuzz "$bin/soak_fuzz.exe" --pid "$main_pid" --log "$main_log" --seconds "$secs" --default-fps $MAIN_FPS \
  --seed "$seed" --scribble

# The Wine processes seen from Linux, every 250 ms.
python3 "$src/tests/e2e/unix_sampler.py" "$secs" 0.25 "$work/unix_mem.csv" "main:$main_unix" "plain:$plain_unix" &
sampler=$!
helpers+=("$sampler")

status_of() {  # status_of NAME: name_rc=exit status of that consumer
  local name=$1 job
  job=$(eval echo "\$${name}_job")
  wait "$job"
  eval "${name}_rc=$?"
}
for name in fuzz main_reader plain_reader main_monitor plain_monitor; do status_of "$name"; done
wait "$sampler"

# ---- the producers at the end ------------------------------------------------------------
for name in main plain; do
  p=$(eval echo "\$${name}_pid") u=$(eval echo "\$${name}_unix")
  if kill -0 "$u" 2>/dev/null; then echo 1 >"$work/$name.alive"; else echo 0 >"$work/$name.alive"; fi
  "$WINE" "$peek" --pid "$p" --log "$work/$name.log" status --interval-ms 1500 >"$work/$name.status" 2>&1
done
t_end=$(date +%s.%N)
for p in "${producers[@]}"; do kill "$p" 2>/dev/null; done
for p in "${producers[@]}"; do wait "$p" 2>/dev/null; done
producers=()

# ---- the summary ---------------------------------------------------------------------------
export SOAK_WORK=$work SOAK_SECS=$secs SOAK_SEED=$seed SOAK_WALL
SOAK_WALL=$(awk -v a="$t_end" -v b="$t_start" 'BEGIN { printf "%.0f", a - b }')
export SOAK_RCS="fuzz=$fuzz_rc main_reader=$main_reader_rc plain_reader=$plain_reader_rc main_monitor=$main_monitor_rc plain_monitor=$plain_monitor_rc"
python3 "$src/tests/e2e/soak_summary.py" | tee "$work/summary.txt"
exit "${PIPESTATUS[0]}"
