#!/usr/bin/env bash
# End to end: the README's by-hand Wine steps, taken from README.md and run
# as printed from the source tree, in a fresh prefix of this test (its
# WINEPREFIX line pointed there) on the session's display (its DISPLAY line
# left out): both status lines answer, and nothing the steps print mentions
# the missing 32-bit Wine.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
need_files "$exe" "$peek" "$N/deskring-peek"
prefix=$W/hand-prefix
on_exit_prefix "$prefix"

block=$(awk '/^    export WINEPREFIX=\$PWD\/build\/wineprefix-hand /{on = 1} on && /^    /{print substr($0, 5)} on && !/^    /{exit}' "$src/README.md")
[ -n "$block" ] || { fail "no by-hand block in README.md"; finish; }
printf '%s\n' "$block" | sed 's/^/  README: /'
script=$(printf '%s\n' "$block" | grep -v '^export DISPLAY=' |
  sed "s|WINEPREFIX=\$PWD/build/wineprefix-hand|WINEPREFIX=$prefix|; s|build-native/|$N/|g; s|build/|$build/|g")
( cd "$W" && env -u WINEPREFIX -u WINEARCH -u GLIBC_TUNABLES bash -c "set -e; $script" ) >"$W/out" 2>"$W/err" &
steps=$!
on_exit_kill "$steps"
for _ in $(seq 1 900); do kill -0 "$steps" 2>/dev/null || break; sleep 0.1; done
wait "$steps"
rc=$?
statuses=$(grep -c '^status_name=running' "$W/out")
[ "$rc" = 0 ] && [ "$statuses" = 2 ] && pass "the by-hand steps: both status lines say running" ||
  fail "the by-hand steps: exit $rc, $statuses running: $(cat "$W/err")"
! grep -qi "wine32\|multiarch\|c0000135" "$W/err" "$W/out" && pass "no word of the missing 32-bit Wine" ||
  fail "32-bit Wine mentioned: $(grep -i "wine32\|multiarch\|c0000135" "$W/err" "$W/out")"
[ -s "$W/producer.log" ] && grep -q "eyes(gdi): desktop" "$W/producer.log" && pass "the producer's log: $(grep -c . "$W/producer.log") lines" ||
  fail "producer.log: $(cat "$W/producer.log" 2>/dev/null)"
finish
