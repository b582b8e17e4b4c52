#!/usr/bin/env bash
# The consumer guide's example program, run against a live producer.
set -u
B=$DESKRING_BUILD
work=$(mktemp -d)
prod=""
cleanup() { [ -n "$prod" ] && kill "$prod" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

EYES=gdi "$WINE" "$B/deskring.exe" 30 2>"$work/producer.log" </dev/null &
prod=$!
for _ in $(seq 1 300); do grep -q "eyes(gdi): desktop" "$work/producer.log" && break; sleep 0.1; done
grep -q "region: contract ready" "$work/producer.log" || { echo "FAIL no contract line"; cat "$work/producer.log"; exit 1; }
pid=$(timeout 30 "$WINE" "$B/deskring-peek.exe" --pid-of deskring.exe pid | sed -n 's/^pid=//p' | tr -d '\r')
[ -n "$pid" ] || { echo "FAIL producer pid not found"; exit 1; }

timeout 60 "$WINE" "$B/deskring-example.exe" "$pid" "$work/producer.log" >"$work/example.raw" 2>&1
status=$?
tr -d '\r' <"$work/example.raw" >"$work/example.out"
cat "$work/example.out"
fail=0
[ $status = 0 ] || { echo "FAIL example exited $status"; fail=1; }
grep -q "^status=1 backend=3 fps=30" "$work/example.out" || { echo "FAIL header line"; fail=1; }
grep -q "^request [0-9]* served: yes" "$work/example.out" || { echo "FAIL request not served"; fail=1; }
grep -q "^frame [0-9]*: 1920x1080 stride 7680" "$work/example.out" || { echo "FAIL frame line"; fail=1; }
# About 10 frames a second at fps 10 (loosely: the machine may be loaded).
n=$(sed -n 's/^fps=10 published in 1 s: \([0-9]*\)$/\1/p' "$work/example.out")
[ -n "$n" ] && [ "$n" -le 12 ] || { echo "FAIL rate line"; fail=1; }
exit $fail
