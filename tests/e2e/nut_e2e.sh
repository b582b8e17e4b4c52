#!/usr/bin/env bash
# End to end under Wine: `deskring-peek stream --format nut` (the native
# tool) against deskring.exe showing known content.
#   - the stream alone: rawvideo bgr0 of the display's size, as many packets
#     as frames streamed, each stamped with the producer's timestamp
#     (relative to the first, to the microsecond);
#   - the README's recording lines, taken from README.md and run as written
#     (4 s instead of 60, --stats added): lossless (its first frame the
#     display's content) and H.264, each lasting the time the producer's
#     stamps span; with passthrough, every frame once at its own time;
#   - a reader that goes away ends it with 0; the Windows build says it
#     writes no NUT.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
NPEEK="$N/deskring-peek"
CHECK="$src/tests/e2e/paint_check.py"
need_files "$NPEEK" "$peek" "$build/tests/paint_window.exe" "$exe"
die() { echo "FAIL: $*"; exit 1; }
# The frames' stamps from --stats, relative to the first, in seconds (6 places).
stamps() { awk -F'timestamp_ns=' '/^frame_number=/ {if (!n++) f = $2; us = int(($2 - f) / 1000); printf "%d.%06d\n", us / 1000000, us % 1000000}' "$1"; }
# What they span: first to last, plus one interval of the 30 fps asked for.
span() { awk -F'timestamp_ns=' '/^frame_number=/ {t = $2; if (!n++) f = t} END {printf "%.3f", (t - f) / 1e9 + 1 / 30}' "$1"; }

paint_show pattern || die "paint_window did not come up: $(cat "$work/paint.out")"
xdotool mousemove 5 5 >/dev/null 2>&1 || true
EYES=gdi producer_start "$W/producer.log" 30
producer_wait "$W/producer.log" "eyes(gdi): desktop" || die "no producer: $(cat "$W/producer.log")"
"$NPEEK" --pid-of deskring.exe snap "$W/ready.png" --timeout-ms 15000 >"$W/ready.out" 2>&1 || die "no frame: $(cat "$W/ready.out")"
DW=$(kv width "$W/ready.out")
DH=$(kv height "$W/ready.out")
cd "$W" || die "no work folder"

# ---- the stream alone
"$NPEEK" --pid-of deskring.exe stream --format nut --count 12 --stats >direct.nut 2>direct.err
rc=$?
info=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 direct.nut)
[ "$rc" = 0 ] && [ "$info" = "rawvideo,$DW,$DH,bgr0" ] && grep -q "as NUT (rawvideo bgr0, the producer's timestamps)" direct.err &&
  pass "NUT: $info ($(grep '^peek: stream' direct.err))" || fail "NUT stream: exit $rc, '$info': $(cat direct.err)"
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 direct.nut >direct.pts
stamps direct.err >direct.want
[ "$(wc -l <direct.pts)" = 12 ] && diff -q direct.pts direct.want >/dev/null &&
  pass "12 packets, each at the producer's timestamp ($(tr '\n' ' ' <direct.pts | cut -c1-60)...)" ||
  fail "packets' times: $(paste direct.pts direct.want | head -n 5 | tr '\n' ';')"

# ---- the README's lines
for out in out.mkv out.mp4 exact.mkv; do
  line=$(grep -m 1 -E "^    deskring-peek --pid-of deskring.exe stream --format nut --seconds 60 \| ffmpeg -i - .*$out\$" "$src/README.md" | sed 's/^    //')
  [ -n "$line" ] || { fail "no NUT line writing $out in README.md"; continue; }
  echo "README: $line"
  cmd=${line//--seconds 60/--seconds 4 --stats 2>stats-$out.txt}
  PATH="$N:$PATH" bash -o pipefail -c "$cmd" </dev/null >"ffmpeg-$out.out" 2>&1
  rc=$?
  streamed=$(grep -c '^frame_number=' "stats-$out.txt")
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$out")
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  want=$(span "stats-$out.txt")
  off=$(echo "$duration $want" | awk '{d = $1 - $2; if (d < 0) d = -d; printf "%.3f", d}')
  [ "$rc" = 0 ] && [ "$streamed" -ge 8 ] && awk -v o="$off" 'BEGIN {exit !(o <= 0.08)}' &&
    pass "$out: exit 0, $frames frames for $streamed streamed, $duration s for the $want s the stamps span" ||
    fail "$out: exit $rc, $frames frames of $streamed, $duration s for $want s: $(tail -n 3 "ffmpeg-$out.out")"
done
codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 out.mp4)
[ "$codec" = h264 ] && pass "out.mp4 is H.264" || fail "out.mp4: codec '$codec'"
ffmpeg -v error -y -i out.mkv -frames:v 1 first.png || fail "cannot decode out.mkv"
res=$(python3 "$CHECK" first.png "$DW" "$DH" pattern)
case $res in match*) pass "out.mkv's first frame: $res" ;; *) fail "out.mkv's first frame: $res" ;; esac
# Passthrough: each frame once, at the producer's time (the file counts in ms).
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 exact.mkv | sort -n >exact.pts
stamps stats-exact.mkv.txt >exact.want
off=$(paste exact.pts exact.want | awk '{d = $1 - $2; if (d < 0) d = -d; if (d > m) m = d} END {printf "%.6f", m + 0}')
[ "$(wc -l <exact.pts)" = "$(wc -l <exact.want)" ] && awk -v o="$off" 'BEGIN {exit !(o <= 0.0015)}' &&
  pass "exact.mkv: its $(wc -l <exact.pts) frames at the producer's times (at most $off s off)" ||
  fail "exact.mkv: $(wc -l <exact.pts) frames for $(wc -l <exact.want), off by $off: $(paste exact.pts exact.want | head -n 4 | tr '\n' ';')"

# ---- a reader that goes away; the Windows build
"$NPEEK" --pid-of deskring.exe stream --format nut 2>closed.err | head -c 100000 >/dev/null
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] && pass "a reader that goes away: exit 0" || fail "reader gone: exit $rc, $(cat closed.err)"
"$WINE" "$peek" --pid-of deskring.exe stream --format nut >/dev/null 2>win.err </dev/null
rc=$?
[ "$rc" = 2 ] && grep -q "writes no NUT" win.err && pass "the Windows build: exit 2, $(tr -d '\r' <win.err)" ||
  fail "the Windows build: exit $rc, $(cat win.err)"
finish
