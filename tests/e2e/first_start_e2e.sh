#!/usr/bin/env bash
# End to end under Wine: a new user's first start.
#   - snap issued while the producer's region is still being made (its
#     process stopped before the region exists) waits for it and succeeds;
#   - a producer without DISPLAY runs but publishes nothing: snap's time-out
#     says so and points to the log and to DISPLAY;
#   - the first `make run` in a fresh Wine prefix says it is creating the
#     prefix before Wine's silence, and then runs the producer.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
PEEK="$N/deskring-peek"
need_files "$PEEK" "$exe" "$build/tests/paint_window.exe"
die() { echo "FAIL: $*"; exit 1; }

paint_show pattern || die "paint_window did not come up: $(cat "$work/paint.out")"

# ---- snap while the region is being made: the producer's process is
# stopped at once (Wine runs the program in the process it was started as),
# before it has made its region; snap, given that process, waits.
EYES=gdi producer_start "$W/early.log" 30
kill -STOP "$producer"
# The process is there, its region not yet: a search that may not wait finds none.
"$PEEK" --pid "$producer" status --timeout-ms 0 --interval-ms 1 >"$W/pre.out" 2>&1
st=$?
[ $st = 7 ] && grep -q "no deskring region" "$W/pre.out" && pass "stopped before its region: exit 7 without waiting" ||
  fail "before the region: status $st, $(cat "$W/pre.out")"
"$PEEK" --pid "$producer" snap "$W/early.png" --timeout-ms 20000 >"$W/early.out" 2>&1 &
snap=$!
sleep 1.5
kill -0 "$snap" 2>/dev/null && pass "snap waits while the region is not there yet" ||
  fail "snap did not wait: $(cat "$W/early.out")"
kill -CONT "$producer"
wait "$snap"
st=$?
[ $st = 0 ] && [ "$(kv width "$W/early.out")" -gt 0 ] &&
  pass "then the region came and snap saved frame $(kv frame_number "$W/early.out")" ||
  fail "snap once the region came: status $st, $(cat "$W/early.out")"
producer_stop

# ---- no DISPLAY: running, nothing published, and snap says where to look
env -u DISPLAY EYES=gdi "$WINE" "$exe" 30 2>"$W/nodisplay.log" </dev/null &
producer=$!
producer_wait "$W/nodisplay.log" "region: contract ready" || die "no contract without DISPLAY: $(cat "$W/nodisplay.log")"
"$PEEK" --pid-of deskring.exe snap "$W/none.png" --timeout-ms 2500 >"$W/none.out" 2>&1
st=$?
[ $st = 6 ] && grep -q "published nothing since it started (frame_count 0)" "$W/none.out" &&
  grep -q "DISPLAY" "$W/none.out" && grep -q "eyes(gdi): capture failing for 1 s" "$W/nodisplay.log" &&
  grep -q "eyes(gdi): no screen copy has worked since the start: no display to copy? (under Wine: DISPLAY must name a running X server)" "$W/nodisplay.log" &&
  pass "no DISPLAY: $(cat "$W/none.out")" || fail "no DISPLAY: status $st, $(cat "$W/none.out"); log: $(cat "$W/nodisplay.log")"
producer_stop

# ---- the first make run in a fresh prefix
fresh=$W/fresh-prefix
WINEPREFIX=$fresh RUN_SECONDS=1 make -s -C "$src" run BUILD_DIR="$build" NATIVE_BUILD_DIR="$N" >"$W/run.out" 2>&1
st=$?
line=$(grep -n "creating the Wine prefix $fresh" "$W/run.out" | head -n 1 | cut -d: -f1)
ready=$(grep -n "region: contract ready" "$W/run.out" | head -n 1 | cut -d: -f1)
[ $st = 0 ] && [ -n "$line" ] && [ -n "$ready" ] && [ "$line" -lt "$ready" ] &&
  pass "make run in a fresh prefix: '$(sed -n "${line}p" "$W/run.out")' before the producer's lines" ||
  fail "make run in a fresh prefix: status $st, $(head -n 5 "$W/run.out")"
WINEPREFIX=$fresh RUN_SECONDS=1 make -s -C "$src" run BUILD_DIR="$build" NATIVE_BUILD_DIR="$N" >"$W/run2.out" 2>&1
! grep -q "creating the Wine prefix" "$W/run2.out" && pass "the second make run there says nothing of it" ||
  fail "second make run: $(head -n 3 "$W/run2.out")"
finish
