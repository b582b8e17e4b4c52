#!/usr/bin/env bash
# deskring-peek's answers against the real deskring.exe under Wine, where a
# plain answer would mislead or never come (the native tool):
#   - snap --min-frame of a number not published yet waits for it;
#   - --version names the library's version.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?the native build directory (make test sets it)}
NPEEK="$N/deskring-peek"
need_files "$NPEEK" "$exe"
W=$work

EYES=gdi producer_start "$W/producer.log"
producer_wait "$W/producer.log" "eyes(gdi): desktop" || { fail "producer did not start: $(cat "$W/producer.log")"; finish; }
lpid=$producer
npeek() { "$NPEEK" --pid "$lpid" "$@"; }
npeek snap "$W/first.png" --timeout-ms 15000 >"$W/first" 2>"$W/err" || fail "first snap: $(cat "$W/err")"

# ---- a frame number ahead of the producer's is waited for, not taken for numbers that went back
fc=$(npeek status --interval-ms 50 | kv frame_count)
want=$((fc + 30))
start=$(date +%s%N)
npeek snap "$W/ahead.png" --min-frame "$want" --timeout-ms 20000 >"$W/ahead" 2>"$W/err"
rc=$?
got=$(kv frame_number "$W/ahead")
ms=$((($(date +%s%N) - start) / 1000000))
[ "$rc" = 0 ] && [ -n "$got" ] && [ "$got" -ge "$want" ] && [ -s "$W/ahead.png" ] &&
  pass "snap --min-frame $want (newest $fc) waited $ms ms for frame $got" ||
  fail "snap --min-frame $want (newest $fc): exit $rc after $ms ms, frame ${got:-none}: $(cat "$W/err")"
# Far ahead: the whole time asked, then a time-out naming the producer's newest.
start=$(date +%s%N)
npeek snap "$W/far.png" --min-frame $((fc + 1000000)) --timeout-ms 1500 >"$W/far" 2>"$W/err"
rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
[ "$rc" = 6 ] && [ "$ms" -ge 1500 ] && grep -q "within 1500 ms (newest " "$W/err" && [ ! -e "$W/far.png" ] &&
  pass "snap far ahead: exit 6 after $ms ms ($(cat "$W/err"))" ||
  fail "snap far ahead: exit $rc after $ms ms: $(cat "$W/err")"

# ---- --version
ver=$(grep -E '#define DESKRING_VERSION_(MAJOR|MINOR|PATCH) ' "$src/include/deskring/deskring.h" | awk '{print $3}' | paste -sd.)
out=$("$NPEEK" --version 2>&1)
rc=$?
[ "$rc" = 0 ] && [ "$out" = "deskring-peek $ver (library $ver)" ] && pass "--version: $out" ||
  fail "--version: exit $rc, '$out' (expected 'deskring-peek $ver (library $ver)')"

finish
