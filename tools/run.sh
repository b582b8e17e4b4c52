#!/usr/bin/env bash
# The main job (make run), inside tools/wine-session.sh: starts deskring.exe
# under Wine, waits for its contract, saves the first frame with deskring-peek
# into BUILD_DIR/run/frame.png, prints the producer's status, and keeps the
# producer running until Ctrl-C, or for RUN_SECONDS seconds when that is set.
# The producer's own lines are shown as they come. A producer that ends by
# itself (no backend: exit 1) ends this script with its exit status.
#
# At "running" it says how to reach the producer from another terminal: its
# Linux pid, its Wine prefix and a command line to paste.
#
# env: BUILD_DIR (build), NATIVE_BUILD_DIR (BUILD_DIR-native), ARGS (the
# producer's arguments), EYES, RUN_SECONDS
set -u
build_dir=${BUILD_DIR:-build}
native_dir=${NATIVE_BUILD_DIR:-$build_dir-native}
run_dir=$build_dir/run
mkdir -p "$run_dir"
log=$run_dir/producer.log
: >"$log"
peek_exe=$build_dir/deskring-peek.exe
args=()
[ -n "${ARGS:-}" ] && read -r -a args <<<"$ARGS"
if [ -n "${EYES:-}" ]; then export EYES; else unset EYES; fi
run_seconds=${RUN_SECONDS:-}
case $run_seconds in
  '' | *[!0-9]*) [ -n "$run_seconds" ] && echo "run: RUN_SECONDS=$run_seconds is not a number; running until Ctrl-C" >&2
    run_seconds=0 ;;
esac

stop_requested=0
trap 'stop_requested=1' INT TERM

# On a display of our own (no DISPLAY was given) the desktop is empty; show
# something to capture: this README in Wine's notepad. DEMO_WINDOW=0 skips it.
if [ -n "${DESKRING_XVFB_PID:-}" ] && [ "${DEMO_WINDOW:-1}" != 0 ] && [ -f README.md ]; then
  "$WINE" notepad README.md </dev/null >/dev/null 2>&1 &
  sleep 2
fi

"$WINE" "$build_dir/deskring.exe" "${args[@]}" 2>"$log" </dev/null &
prod=$!
tail -s 0.2 -n +1 -f --pid="$prod" "$log" >&2 &
tailer=$!

# Running, not merely unreaped: an ended child stays a zombie until waited for.
alive() {
  local st
  st=$(sed -n 's/.*) \([A-Z]\).*/\1/p' "/proc/$prod/stat" 2>/dev/null)
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
# The producer ended by itself: its lines are out once the tail has ended.
finish_with_status() {
  wait "$tailer" 2>/dev/null
  if grep -q "eyes: no capture backend available" "$log"; then
    echo "run: no capture backend started${EYES:+ (EYES=$EYES)}: deskring.exe exited with status $1; the eyes lines above say why" >&2
  else
    echo "run: deskring.exe exited with status $1" >&2
  fi
  exit "$1"
}
finish_with_producer() {
  wait "$prod"
  finish_with_status $?
}
stop_producer() {
  kill "$prod" 2>/dev/null
  wait "$prod" 2>/dev/null
  wait "$tailer" 2>/dev/null
}
peek() { "$WINE" "$peek_exe" --pid-of deskring.exe --log "$log" "$@"; }

for _ in $(seq 1 300); do
  grep -q "region: contract ready" "$log" && break
  alive || finish_with_producer
  [ "$stop_requested" = 1 ] && { stop_producer; exit 130; }
  sleep 0.1
done
alive || finish_with_producer
if ! grep -q "region: contract ready" "$log"; then
  echo "run: no contract line after 30 s; stopping" >&2
  stop_producer
  exit 1
fi

# A producer that ends meanwhile (no backend) is said once, by
# finish_with_producer, not also by the tool that lost it.
if ! peek snap "$run_dir/frame.png" --timeout-ms 15000 2>"$run_dir/peek.err"; then
  alive || finish_with_producer
  cat "$run_dir/peek.err" >&2
  echo "run: no frame saved" >&2
fi
alive || finish_with_producer
peek status 2>"$run_dir/peek.err" || { alive || finish_with_producer; cat "$run_dir/peek.err" >&2; }

# `wine program.exe` runs the program in the process it was started as: $prod
# is the Linux pid whose memory holds the region.
echo "run: deskring.exe runs as Linux pid $prod in the Wine prefix $WINEPREFIX" >&2
echo "run: ready: WINEPREFIX=$(printf '%q' "$WINEPREFIX") $(printf '%q' "$native_dir/deskring-peek") --pid $prod status" >&2

if [ "$run_seconds" -gt 0 ]; then
  echo "run: running for $run_seconds s" >&2
  end=$((SECONDS + run_seconds))
  while [ $SECONDS -lt $end ]; do
    alive || finish_with_producer
    [ "$stop_requested" = 1 ] && { stop_producer; exit 130; }
    sleep 0.2
  done
  stop_producer
  exit 0
fi

echo "run: running; Ctrl-C stops it" >&2
while :; do
  wait "$prod"
  status=$?
  [ "$stop_requested" = 1 ] && { stop_producer; exit 130; }
  # wait also returns for a signal that is not ours; only a reaped producer ends the run.
  alive || finish_with_status "$status"
done
