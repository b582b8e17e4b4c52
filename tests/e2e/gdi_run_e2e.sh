#!/usr/bin/env bash
# The `make run` flow (tools/run.sh) under Wine on the X display: a producer
# that ends by itself ends the run with its status and its lines; a timed run
# saves the first frame and the status, then stops the producer; a TERM stops
# a run that has no time limit.
. "$(dirname "$0")/lib.sh"
B=$build
S=$src
W="$B/gdi_run_e2e"
rm -rf "$W"; mkdir -p "$W"
PEEK=$peek
PAINT="$B/tests/paint_window.exe"
need_files "$exe" "$PEEK" "$PAINT"
no_producer_left() {
  local i
  for i in $(seq 1 50); do
    "$WINE" "$PEEK" --pid-of deskring.exe pid >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')

# ---- no backend: the producer's lines, then its status 1, promptly
export DEMO_WINDOW=0
EYES=none BUILD_DIR="$B" timeout 60 bash "$S/tools/run.sh" >"$W/none.out" 2>&1
rc=$?
[ $rc = 1 ] && pass "EYES=none ends the run with status 1" || fail "EYES=none: status $rc"
grep -q "^eyes: no capture backend available" "$W/none.out" && grep -q "region: contract ready" "$W/none.out" &&
  pass "the producer's lines are shown" || { fail "lines missing"; cat "$W/none.out"; }
# Besides them, one line that says what happened (not also the tools that lost the producer).
others=$(grep -v -e '^region: ' -e '^eyes' -e '^main: ' "$W/none.out")
[ "$(echo "$others" | wc -l)" = 1 ] && echo "$others" | grep -q "^run: no capture backend started (EYES=none)" &&
  pass "one line of its own: $others" || fail "run's own lines: $others"

# ---- a timed run on known content
"$WINE" "$PAINT" solid 20A040 >"$W/paint.out" 2>&1 &
on_exit_kill $!
for i in $(seq 1 300); do grep -q "paint: ready" "$W/paint.out" && break; sleep 0.1; done
rm -f "$B/run/frame.png"
start=$SECONDS
EYES=gdi RUN_SECONDS=3 BUILD_DIR="$B" timeout 120 bash "$S/tools/run.sh" >"$W/timed.out" 2>"$W/timed.err"
rc=$?
took=$((SECONDS - start))
[ $rc = 0 ] && pass "RUN_SECONDS=3 run ends with 0 after ${took}s" || { fail "timed run: status $rc"; cat "$W/timed.err"; }
[ $took -ge 3 ] || fail "timed run ended after ${took}s"
grep -q "^backend_id=3$" "$W/timed.out" && grep -q "^status=1$" "$W/timed.out" && grep -q "^publish_rate=" "$W/timed.out" &&
  pass "status printed" || { fail "no status in the output"; cat "$W/timed.out"; }
grep -q "^eyes(gdi): desktop ${DW}x${DH} (BitBlt; cursor by presenter)$" "$W/timed.err" || fail "desktop line not shown"
# The first frame may be published before the window's content reaches the
# display; the window is up before the producer starts, so it is there.
out=$(python3 "$S/tests/e2e/paint_check.py" "$B/run/frame.png" "$DW" "$DH" solid 20A040)
case $out in match*) pass "frame.png: $out" ;; *) fail "frame.png: $out" ;; esac
no_producer_left && pass "producer stopped after the run" || fail "a producer is still running"

# ---- no time limit: runs until stopped
EYES=gdi BUILD_DIR="$B" bash "$S/tools/run.sh" >"$W/open.out" 2>"$W/open.err" &
runner=$!
on_exit_kill $runner
for i in $(seq 1 300); do grep -q "Ctrl-C stops it" "$W/open.err" && break; sleep 0.1; done
grep -q "Ctrl-C stops it" "$W/open.err" || fail "open run did not start"
sleep 1
kill -0 $runner 2>/dev/null && pass "keeps running" || fail "open run ended by itself"
kill -TERM $runner
for i in $(seq 1 100); do kill -0 $runner 2>/dev/null || break; sleep 0.1; done
wait $runner; rc=$?
[ $rc = 130 ] && pass "stopped by a signal: status 130" || fail "stopped run: status $rc"
no_producer_left && pass "producer stopped with the run" || fail "a producer is still running"

finish
