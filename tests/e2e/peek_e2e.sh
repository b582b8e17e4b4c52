#!/usr/bin/env bash
# End to end under Wine on the X display: the native Linux deskring-peek (and
# the Windows one under Wine) against the real deskring.exe whose standard
# error goes to /dev/null, so the tools find its region by its name alone.
# Known content on the display comes from tests/e2e/paint_window.exe and is
# checked pixel for pixel by tests/e2e/paint_check.py (ffmpeg decodes).
#   - status, control (fps, cursor, pause, run, each acknowledged), snap in
#     each format its file name asks for, mem;
#   - stream --count 30 into ffmpeg (ffv1, lossless): 30 frames, the first
#     equal to the display's content, frame numbers strictly increasing (the
#     --stats side channel); a reader that closes the pipe ends it with 0;
#   - discovery errors: no such process, a process without a region, an
#     address that is not a contract, each with its own exit status;
#   - the command line's refusals: exit status and reason, table-driven.
. "$(dirname "$0")/lib.sh"
B=$build
S=$src
N=${DESKRING_NATIVE_BUILD:?the native build directory (make test sets it)}
W="$work"
NPEEK="$N/deskring-peek"
XPEEK="$peek"
PAINT="$B/tests/paint_window.exe"
CHECK="$S/tests/e2e/paint_check.py"
need_files "$NPEEK" "$XPEEK" "$PAINT" "$exe"
die() { echo "FAIL: $*"; exit 1; }
npeek() { "$NPEEK" --pid-of deskring.exe "$@"; }
xpeek() { "$WINE" "$XPEEK" --pid-of deskring.exe "$@"; }
# until_status KEY VALUE: waits (at most 10 s) until the header shows it.
until_status() {
  local i v
  for i in $(seq 1 40); do
    v=$(npeek status --interval-ms 100 | kv "$1")
    [ "$v" = "$2" ] && return 0
    sleep 0.15
  done
  echo "  $1 is $v, expected $2"
  return 1
}
# expect_rc WANT TEXT-FRAGMENT LABEL COMMAND...: the exit status and the reason.
expect_rc() {
  local want=$1 frag=$2 label=$3; shift 3
  "$@" >"$W/out" 2>"$W/err" </dev/null
  local rc=$?
  if [ $rc = "$want" ] && grep -qF -- "$frag" "$W/err"; then pass "$label: exit $rc ($(head -n 1 "$W/err"))"
  else fail "$label: exit $rc, expected $want with '$frag': $(cat "$W/err")"; fi
}

read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
[ -n "$DW" ] || die "no display size"

# ---- the command line: refusals need no producer
while IFS='|' read -r want frag args; do
  [ -z "$want" ] && continue
  # shellcheck disable=SC2086
  expect_rc "$want" "$frag" "deskring-peek $args" "$NPEEK" $args
done <<'EOF'
2|unknown option --bogus|--bogus status
2|unknown command 'frobnicate'|--pid-of deskring.exe frobnicate
2|--cursor: its value is missing|--pid-of deskring.exe control --cursor
2|--fps: its value is missing|--pid-of deskring.exe control --fps --run
2|--pid excludes --pid-of|--pid 1 --pid-of deskring.exe status
2|--addr excludes --log|--pid-of deskring.exe --addr 1e00000 --log producer.log status
2|--run excludes --stop|--pid-of deskring.exe control --run --stop
2|0 is not an address|--pid-of deskring.exe --addr 0 status
2|end it in .png, .bmp, .jpg or .jpeg|--pid-of deskring.exe snap frame.gif
2|no producer given|status
2|--count requires --watch|--pid-of deskring.exe status --count 2
2|control: nothing to change|--pid-of deskring.exe control
3|none named nosuch.exe|--pid-of nosuch.exe status
EOF
# The same parser in the Windows build.
expect_rc 2 "unknown option --bogus" "deskring-peek.exe --bogus status" "$WINE" "$XPEEK" --bogus status
expect_rc 2 "--cursor: its value is missing" "deskring-peek.exe control --cursor" "$WINE" "$XPEEK" --pid 1 control --cursor
"$NPEEK" --help >"$W/help" && grep -q -- "--pid-of" "$W/help" && grep -q "stream" "$W/help" &&
  "$NPEEK" stream --help | grep -q -- "--stats" && pass "--help, global and per command" || fail "--help: $(cat "$W/help")"

# ---- known content, then a producer that writes its log nowhere
paint_show pattern || die "paint_window did not come up: $(cat "$work/paint.out")"
xdotool mousemove 5 5 >/dev/null 2>&1 || true
EYES=gdi producer_start /dev/null
prod=$producer
# Wine runs the program in the process it was started as: $prod is the
# Linux pid that the name must find (other Wine prefixes on this machine may
# run a deskring.exe of their own; the tool prefers its own prefix's).
for i in $(seq 1 300); do
  npeek status --interval-ms 1 >"$W/status0" 2>"$W/err" && [ "$(kv pid <"$W/status0")" = "$prod" ] &&
    [ "$(kv latest_slot <"$W/status0")" != 4294967295 ] && break
  kill -0 "$prod" 2>/dev/null || die "producer exited early"
  sleep 0.1
done
[ "$(kv pid <"$W/status0")" = "$prod" ] || die "--pid-of deskring.exe did not find the producer $prod: $(cat "$W/status0" "$W/err")"

# ---- status by name alone
npeek status --interval-ms 1500 >"$W/status" 2>"$W/err" || die "status by name: $(cat "$W/err")"
PID=$(kv pid <"$W/status")
REGION=$(kv region <"$W/status")
[ "$(npeek pid | kv pid)" = "$PID" ] && pass "found the producer by name: pid $PID, region $REGION" ||
  fail "pid $(npeek pid) against status pid $PID"
[ "$(kv backend_id <"$W/status")" = 3 ] && [ "$(kv status <"$W/status")" = 1 ] && [ "$(kv fps <"$W/status")" = 30 ] &&
  pass "status: gdi, running, fps 30" || fail "status: $(tr '\n' ' ' <"$W/status")"
# publish_rate stands next to fps.
[ "$(grep -A1 '^fps=' "$W/status" | tail -n 1 | cut -d= -f1)" = publish_rate ] &&
  pass "publish_rate $(kv publish_rate <"$W/status") beside fps" || fail "publish_rate not beside fps"
age=$(kv frame_age_ms <"$W/status")
[ -n "$age" ] && [ "$age" -ge 0 ] && [ "$age" -le 2000 ] && pass "frame_age_ms $age on the Linux clock" ||
  fail "frame_age_ms $age"
# The Windows build finds it the same way.
[ "$(xpeek status --interval-ms 1 | kv region)" = "$REGION" ] && pass "deskring-peek.exe finds region $REGION by name" ||
  fail "deskring-peek.exe by name: $(xpeek status --interval-ms 1 2>&1 | tail -n 2)"

# ---- control, each acknowledged
for c in "--fps 5|fps|5" "--cursor off|status|1" "--pause|status|2" "--run|status|1" "--fps 0|fps|30" "--cursor on|status|1"; do
  IFS='|' read -r args key want <<<"$c"
  # shellcheck disable=SC2086
  out=$(npeek control $args 2>&1)
  if [ "$(echo "$out" | kv acked)" = 1 ] && until_status "$key" "$want"; then pass "control $args acknowledged, $key=$want"
  else fail "control $args: $(echo "$out" | tr '\n' ' ')"; fi
done
out=$(npeek control --wait-request --timeout-ms 5000)
[ -n "$(echo "$out" | kv request)" ] && [ "$(echo "$out" | kv request_ack)" = "$(echo "$out" | kv request)" ] &&
  pass "request served" || fail "request: $(echo "$out" | tr '\n' ' ')"

# ---- snap: the format the name asks for, pixel-equal where lossless
for f in frame.png frame.bmp; do
  npeek snap "$W/$f" --timeout-ms 5000 >"$W/snap.out" 2>"$W/err" || { fail "snap $f: $(cat "$W/err")"; continue; }
  res=$(python3 "$CHECK" "$W/$f" "$DW" "$DH" pattern)
  case $res in match*) pass "snap $f: $res" ;; *) fail "snap $f: $res" ;; esac
done
npeek snap "$W/frame.jpg" >/dev/null 2>"$W/err" && [ "$(head -c 3 "$W/frame.jpg" | od -An -tx1 | tr -d ' ')" = ffd8ff ] &&
  [ "$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$W/frame.jpg")" = "mjpeg,$DW,$DH" ] &&
  pass "snap frame.jpg is a ${DW}x${DH} JPEG" || fail "snap frame.jpg: $(cat "$W/err")"
head -c 4 "$W/frame.png" | od -An -c | grep -q P && head -c 2 "$W/frame.bmp" | grep -q BM ||
  fail "png/bmp signatures"

# ---- mem of the Wine process
npeek mem >"$W/mem" 2>"$W/err"
[ "$(kv pid <"$W/mem")" = "$PID" ] && [ "$(kv private_bytes <"$W/mem")" -gt 100000000 ] &&
  [ "$(kv working_set <"$W/mem")" -gt 100000000 ] && [ "$(kv fd_count <"$W/mem")" -gt 0 ] &&
  pass "mem: $(tr '\n' ' ' <"$W/mem")" || fail "mem: $(cat "$W/mem" "$W/err")"

# ---- stream into ffmpeg, lossless, and back
set -o pipefail
npeek stream --count 30 --stats 2>"$W/stream.err" |
  ffmpeg -v error -y -f rawvideo -pix_fmt bgr0 -video_size "${DW}x${DH}" -framerate 30 -use_wallclock_as_timestamps 1 -i - \
    -fps_mode passthrough -c:v ffv1 "$W/out.mkv"
rc=$?
set +o pipefail
[ $rc = 0 ] && pass "stream | ffmpeg ffv1: exit 0" || fail "stream | ffmpeg: exit $rc $(grep -v frame_number "$W/stream.err")"
grep -qF "ffmpeg -f rawvideo -pix_fmt bgr0 -video_size ${DW}x${DH} -framerate 30 -use_wallclock_as_timestamps 1 -i -" "$W/stream.err" &&
  pass "ffmpeg options printed: $(grep -F 'ffmpeg -f' "$W/stream.err")" || fail "no ffmpeg options line: $(head -n 3 "$W/stream.err")"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$W/out.mkv")
[ "$frames" = 30 ] && pass "out.mkv holds 30 frames" || fail "out.mkv holds $frames frames"
sed -n 's/^frame_number=\([0-9]*\) .*/\1/p' "$W/stream.err" >"$W/numbers"
if [ "$(wc -l <"$W/numbers")" = 30 ] && awk 'NR>1 && $1<=prev {bad=1} {prev=$1} END {exit bad}' "$W/numbers"; then
  pass "30 frame numbers, strictly increasing: $(head -n 1 "$W/numbers")..$(tail -n 1 "$W/numbers")"
else fail "frame numbers: $(tr '\n' ' ' <"$W/numbers")"; fi
ffmpeg -v error -y -i "$W/out.mkv" -frames:v 1 "$W/first.png"
res=$(python3 "$CHECK" "$W/first.png" "$DW" "$DH" pattern)
case $res in match*) pass "first streamed frame: $res" ;; *) fail "first streamed frame: $res" ;; esac

# A reader that stops reading: the stream ends, quietly, with 0.
for tool in native windows; do
  if [ $tool = native ]; then npeek stream 2>"$W/pipe.err" | head -c 1000 >/dev/null; rc=${PIPESTATUS[0]}
  else xpeek stream 2>"$W/pipe.err" | head -c 1000 >/dev/null; rc=${PIPESTATUS[0]}; fi
  [ "$rc" = 0 ] && ! grep -v "ffmpeg -f" "$W/pipe.err" | grep -q . && pass "$tool stream, pipe closed: exit 0, quiet" ||
    fail "$tool stream, pipe closed: exit $rc $(cat "$W/pipe.err")"
done
# The same for status --watch.
npeek status --watch --interval-ms 50 2>"$W/pipe.err" | head -n 3 >/dev/null; rc=${PIPESTATUS[0]}
xpeek status --watch --interval-ms 50 2>>"$W/pipe.err" | head -n 3 >/dev/null; xrc=${PIPESTATUS[0]}
[ "$rc$xrc" = 00 ] && [ ! -s "$W/pipe.err" ] && pass "status --watch | head: exit 0, quiet (both builds)" ||
  fail "status --watch | head: exit $rc and $xrc $(cat "$W/pipe.err")"
# The Windows build's standard output is binary: 3 frames are 3 * W * H * 4 bytes.
bytes=$(xpeek stream --count 3 2>"$W/count.err" | wc -c)
[ "$bytes" = $((3 * DW * DH * 4)) ] && pass "deskring-peek.exe stream --count 3: $bytes bytes" ||
  fail "deskring-peek.exe stream --count 3: $bytes bytes, expected $((3 * DW * DH * 4)): $(cat "$W/count.err")"
start=$(date +%s%N)
n=$(npeek stream --seconds 1 --stats 2>&1 >/dev/null | grep -c '^frame_number=')
took=$((($(date +%s%N) - start) / 1000000))
[ "$took" -lt 3000 ] && [ "$n" -ge 3 ] && pass "stream --seconds 1: $n frames in $took ms" ||
  fail "stream --seconds 1: $n frames in $took ms"

# ---- discovery errors, each with its own exit status
expect_rc 7 "no deskring region in process" "a Wine process without a region" "$NPEEK" --pid-of paint_window.exe status --timeout-ms 300
expect_rc 7 "no deskring region in process" "the same, Windows build" "$WINE" "$XPEEK" --pid-of paint_window.exe status --timeout-ms 300
ring=$(printf '0x%x' $((REGION + 2097152)))
expect_rc 4 "is not a contract" "the ring's address is no contract" "$NPEEK" --pid "$PID" --addr "$ring" status
expect_rc 4 "not 2 MiB aligned" "an unaligned address" "$NPEEK" --pid "$PID" --addr "$(printf '0x%x' $((REGION + 4096)))" status
expect_rc 4 "is not a contract" "an unmapped address" "$NPEEK" --pid "$PID" --addr 0x7f0000000000 status
[ "$("$NPEEK" --pid "$PID" --addr "$REGION" status --interval-ms 1 | kv backend_id)" = 3 ] &&
  pass "--addr $REGION still attaches" || fail "--addr $REGION"

# ---- the producer goes away
producer_stop
expect_rc 3 "cannot open process $PID: no such process (this tool takes Linux pids" "the producer is gone" "$NPEEK" --pid "$PID" status

finish
