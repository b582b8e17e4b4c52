#!/usr/bin/env bash
# The consumer guide's example program, run against a live producer.
. "$(dirname "$0")/lib.sh"
example="$build/deskring-example.exe"
need_files "$exe" "$peek" "$example"

EYES=gdi producer_start "$work/producer.log" 30
producer_wait "$work/producer.log" "eyes(gdi): desktop"
grep -q "region: contract ready" "$work/producer.log" || { echo "FAIL: no contract line"; cat "$work/producer.log"; exit 1; }
pid=$(producer_pid)
[ -n "$pid" ] || { echo "FAIL: producer pid not found"; exit 1; }

timeout 60 "$WINE" "$example" "$pid" "$work/producer.log" >"$work/example.raw" 2>&1
status=$?
tr -d '\r' <"$work/example.raw" >"$work/example.out"
cat "$work/example.out"
check "example exits 0 (got $status)" test "$status" = 0
check "header line" grep -q "^status=1 backend=3 fps=30" "$work/example.out"
check "request served" grep -q "^request served: yes" "$work/example.out"
check "frame line" grep -q "^frame [0-9]*: 1920x1080 stride 7680" "$work/example.out"
# About 10 frames a second at fps 10 (loosely: the machine may be loaded).
n=$(sed -n 's/^fps=10 published in 1 s: \([0-9]*\)$/\1/p' "$work/example.out")
check "rate line: '$n' frames in 1 s at fps 10" test -n "$n" -a "${n:-99}" -le 12
finish
