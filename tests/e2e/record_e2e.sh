#!/usr/bin/env bash
# End to end under Wine: the README's recording line, taken from README.md
# and run as written (the native deskring-peek first on PATH, 20 s instead of
# 60, --stats added) against deskring.exe 30 showing known content:
#   - the file lasts the wall time measured around the stream, within 2 %
#     (a producer delivers fewer frames than its fps cap: frames numbered at
#     the nominal rate would play too fast);
#   - it holds as many frames as were streamed (at least 5 a second), the
#     first and the last equal to the display's content;
#   - decoded to RGBA, the first frame is opaque (every alpha 255);
#   - the README's watching line (ffplay) shows the desktop in its window.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
CHECK="$src/tests/e2e/paint_check.py"
need_files "$N/deskring-peek" "$build/tests/paint_window.exe" "$exe"
die() { echo "FAIL: $*"; exit 1; }
SECONDS_RECORDED=20

line=$(grep -m 1 -E '^    deskring-peek --pid-of deskring.exe stream --seconds 60 \| ffmpeg ' "$src/README.md" | sed 's/^    //')
[ -n "$line" ] || die "no recording line in README.md"
echo "README: $line"

paint_show pattern || die "paint_window did not come up: $(cat "$work/paint.out")"
xdotool mousemove 5 5 >/dev/null 2>&1 || true
EYES=gdi producer_start "$W/producer.log" 30
producer_wait "$W/producer.log" "region: contract ready" || die "no contract: $(cat "$W/producer.log")"
for _ in $(seq 1 100); do
  "$N/deskring-peek" --pid-of deskring.exe snap "$W/ready.png" --timeout-ms 200 >"$W/ready.out" 2>&1 && break
  sleep 0.1
done
DW=$(kv width "$W/ready.out")
DH=$(kv height "$W/ready.out")
[ -n "$DW" ] && [ -n "$DH" ] || die "no frame: $(cat "$W/ready.out")"

cmd=${line//--seconds 60/--seconds $SECONDS_RECORDED --stats 2>stats.txt}
cmd=${cmd//1920x1080/${DW}x${DH}}
cd "$W" || die "no work folder"
# deskring-peek on PATH is the native tool, timed: the wall time of the
# stream is from its start to its end (ffmpeg may still be encoding the last
# frames it read after that; the whole line's time is printed beside it).
mkdir -p bin
printf '#!/bin/sh\ndate +%%s%%N >"%s/peek.start"\n"%s" "$@"\nst=$?\ndate +%%s%%N >"%s/peek.end"\nexit $st\n' \
  "$W" "$N/deskring-peek" "$W" >bin/deskring-peek
chmod +x bin/deskring-peek
t0=$(date +%s%N)
PATH="$W/bin:$PATH" bash -o pipefail -c "$cmd" </dev/null >ffmpeg.out 2>&1
rc=$?
t1=$(date +%s%N)
[ $rc = 0 ] && pass "the README's line: exit 0" || fail "the README's line: exit $rc $(tail -n 3 ffmpeg.out)"
whole=$(echo "scale=3; ($t1 - $t0) / 1000000000" | bc)
wall=$(echo "scale=3; ($(cat peek.end) - $(cat peek.start)) / 1000000000" | bc)
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 out.mkv)
frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 out.mkv)
streamed=$(grep -c '^frame_number=' stats.txt)
# What the producer's own timestamps span (first to last, plus one interval
# of the cap), beside what ffmpeg's arrival stamps give.
span=$(awk -F'timestamp_ns=' '/^frame_number=/ {t=$2; if (!n++) f=t} END {printf "%.3f", (t - f) / 1e9 + 1 / 30}' stats.txt)
echo "stream's wall time $wall s (the whole line $whole s), file $duration s, producer timestamps span $span s, $streamed frames streamed"
off=$(echo "$duration $wall" | awk '{d = $1 - $2; if (d < 0) d = -d; printf "%.4f", d / $2}')
awk -v o="$off" 'BEGIN {exit !(o <= 0.02)}' &&
  pass "file lasts $duration s for $wall s of wall time (off by $(awk -v o="$off" 'BEGIN {printf "%.2f", o * 100}') %)" ||
  fail "file lasts $duration s for $wall s of wall time (off by $off)"
[ -n "$frames" ] && [ "$frames" = "$streamed" ] &&
  pass "the file holds the $streamed frames streamed" || fail "the file holds $frames frames, $streamed streamed"
# A stream, not a trickle: at least 5 frames a second of the 30 asked for (a
# screen copy at 1080p and the encoder share two cores on a small machine).
[ "${streamed:-0}" -ge $((SECONDS_RECORDED * 5)) ] &&
  pass "$streamed frames in $SECONDS_RECORDED s" || fail "only $streamed frames in $SECONDS_RECORDED s (fewer than 5 a second)"

ffmpeg -v error -y -i out.mkv -frames:v 1 first.png &&
  ffmpeg -v error -y -sseof -1 -i out.mkv -update 1 last.png || fail "cannot decode out.mkv"
for f in first last; do
  res=$(python3 "$CHECK" "$f.png" "$DW" "$DH" pattern)
  case $res in match*) pass "$f frame: $res" ;; *) fail "$f frame: $res" ;; esac
done
alpha=$(ffmpeg -v error -i out.mkv -frames:v 1 -pix_fmt rgba -f rawvideo - |
  python3 -c 'import sys; b = sys.stdin.buffer.read(); print(len(b) // 4, sorted(set(b[3::4])))')
[ "$alpha" = "$((DW * DH)) [255]" ] && pass "first frame opaque: every alpha 255" || fail "first frame's alpha: $alpha"

# ---- the README's watching line: ffplay's window shows the desktop (read as
# bgra it would be black). Its window, a quarter of the display at its
# bottom right, is looked at in a frame of the desktop taken meanwhile.
watch=$(grep -m 1 -E '^    deskring-peek --pid-of deskring.exe stream \| ffplay ' "$src/README.md" | sed 's/^    //')
[ -n "$watch" ] || die "no watching line in README.md"
QW=$((DW / 4)) QH=$((DH / 4)) QX=$((DW - DW / 4 - 20)) QY=$((DH - DH / 4 - 20))
watch=${watch/deskring-peek --pid-of deskring.exe stream/deskring-peek --pid-of deskring.exe stream --seconds 5}
watch=${watch//1920x1080/${DW}x${DH}}
watch="$watch -autoexit -loglevel error -x $QW -y $QH -left $QX -top $QY"
PATH="$N:$PATH" bash -c "$watch" </dev/null >ffplay.out 2>&1 &
player=$!
on_exit_kill "$player"
sleep 3.5
"$N/deskring-peek" --pid-of deskring.exe snap watching.png >/dev/null 2>&1 || fail "no frame while watching"
wait "$player"
shown=$(ffmpeg -v error -i watching.png -vf "crop=$((QW - 40)):$((QH - 40)):$((QX + 20)):$((QY + 20))" -pix_fmt rgb24 -f rawvideo - |
  python3 -c 'import sys; b = sys.stdin.buffer.read(); n = len(b) // 3
print(n, sum(1 for i in range(0, len(b), 3) if b[i] | b[i + 1] | b[i + 2] == 0) * 100 // max(n, 1))')
set -- $shown
[ "${1:-0}" -gt 0 ] && [ "${2:-100}" -lt 10 ] && pass "the watching line shows the desktop (${2}% black in its window)" ||
  fail "the watching line's window: $shown; $(cat ffplay.out)"
finish
