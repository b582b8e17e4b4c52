#!/usr/bin/env bash
# End to end under Wine on the X display: the real deskring.exe with the gdi
# backend, known content on the display (tests/e2e/paint_window.exe), and the
# real deskring-peek.exe as a separate consumer process reading the
# producer's memory and writing its control block.
. "$(dirname "$0")/lib.sh"
B=$build
S=$src
W="$B/gdi_e2e"
rm -rf "$W"; mkdir -p "$W"
LOG="$W/producer.log"
PEEK=$peek
PAINT="$B/tests/paint_window.exe"
CHECK="$S/tests/e2e/paint_check.py"
need_files "$exe" "$PEEK" "$PAINT"

die() { echo "FAIL: $*"; echo "--- producer log"; cat "$LOG" 2>/dev/null; exit 1; }

peek() { "$WINE" "$PEEK" --pid "$PID" --log "$LOG" "$@"; }
# status_of KEY [window-ms]: one measured status, one field.
status_of() { peek status --interval-ms "${2:-300}" | kv "$1"; }
# until_status KEY VALUE: waits (at most 10 s) until the header shows it.
until_status() {
  local i v
  for i in $(seq 1 40); do
    v=$(status_of "$1" 100)
    [ "$v" = "$2" ] && return 0
    sleep 0.15
  done
  echo "  $1 is $v, expected $2"
  return 1
}
# in_range VALUE LOW HIGH (decimals allowed)
in_range() { python3 -c "import sys; v,l,h=map(float,sys.argv[1:]); sys.exit(0 if l<=v<=h else 1)" "$1" "$2" "$3"; }

# paint ARGS...: replaces the window on the display with new content.
paint() { paint_show "$@" || die "paint_window $* did not come up: $(cat "$work/paint.out")"; }

# expect_frame NAME CONTENT...: a frame published after now shows CONTENT
# pixel for pixel at the display's size (retried while the display settles).
expect_frame() {
  local name=$1; shift
  local i out fc
  for i in $(seq 1 40); do
    fc=$(peek status --interval-ms 1 | kv frame_count)
    if peek snap "$W/$name.png" --min-frame $((fc + 1)) --timeout-ms 5000 >"$W/$name.snap"; then
      out=$(python3 "$CHECK" "$W/$name.png" "$DW" "$DH" "$@")
      case $out in match*) pass "$name: $out"; return 0 ;; esac
    fi
    sleep 0.25
  done
  fail "$name: $out"
}

read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
[ -n "$DW" ] || die "no display size"
echo "display ${DW}x${DH}"

# ---- start: a solid colour on the display, the producer with no EYES filter
paint solid 3366CC
unset EYES
"$WINE" "$exe" 2>"$LOG" &
prod=$!
on_exit_kill "$prod"
for i in $(seq 1 300); do
  grep -q "^eyes(gdi): desktop" "$LOG" && break
  kill -0 "$prod" 2>/dev/null || die "producer exited early"
  sleep 0.1
done
grep -q "region: contract ready" "$LOG" || die "no contract line"
PID=$(producer_pid)
[ -n "$PID" ] || die "producer's process id not found"
echo "producer pid $PID"

# The backend walk: nvfbc and dda are unavailable here, gdi starts.
order=$(grep -n -e '^eyes: trying nvfbc$' -e '^eyes: nvfbc unavailable$' -e '^eyes: trying dda$' \
  -e '^eyes: dda unavailable$' -e '^eyes: trying gdi$' \
  -e "^eyes(gdi): desktop ${DW}x${DH} (BitBlt; cursor by presenter)$" "$LOG" | cut -d: -f1 | tr '\n' ' ')
sorted=$(echo "$order" | tr ' ' '\n' | grep . | sort -n | tr '\n' ' ')
if [ "$(echo "$order" | wc -w)" = 6 ] && [ "$order" = "$sorted" ]; then pass "backend walk lines in order"; else
  fail "backend walk lines (line numbers: $order)"; cat "$LOG"; fi
grep -q "^eyes: gdi unavailable" "$LOG" && fail "gdi reported unavailable"

peek status --interval-ms 2000 >"$W/status0"
cat "$W/status0"
[ "$(kv backend_id <"$W/status0")" = 3 ] && pass "backend_id 3" || fail "backend_id $(kv backend_id <"$W/status0")"
[ "$(kv status <"$W/status0")" = 1 ] && pass "status running" || fail "status $(kv status <"$W/status0")"
[ "$(kv start_count <"$W/status0")" = 1 ] || fail "start_count $(kv start_count <"$W/status0")"
[ "$(kv fps <"$W/status0")" = 30 ] || fail "fps $(kv fps <"$W/status0"), expected the default 30"
[ "$(kv error <"$W/status0")" = 0 ] || fail "error $(kv error <"$W/status0")"
slot=$(kv latest_slot <"$W/status0")
w=$(kv "slot${slot}_width" <"$W/status0"); h=$(kv "slot${slot}_height" <"$W/status0")
st=$(kv "slot${slot}_stride" <"$W/status0")
[ "$w x $h" = "$DW x $DH" ] && [ "$st" = $((DW * 4)) ] && pass "frames ${w}x${h}, stride $st" ||
  fail "frame ${w}x${h} stride $st on a ${DW}x${DH} display"
hb=$(kv heartbeat_rate <"$W/status0")
in_range "$hb" 2 6 && pass "heartbeat $hb per second" || fail "heartbeat rate $hb"
rate=$(kv publish_rate <"$W/status0")
in_range "$rate" 5 31 && pass "publishing $rate frames per second" || fail "publish rate $rate at 30 fps"

# ---- the rate a consumer asks for: 60 on a producer started at the default 30
out=$(peek control --fps 60)
[ "$(echo "$out" | kv acked)" = 1 ] || fail "fps 60: $out"
until_status fps 60 || fail "fps 60 did not show"
peek status --interval-ms 3000 >"$W/fps60"
rate60=$(kv publish_rate <"$W/fps60")
# Clearly above the 30 the producer was started with (the rate itself is the bench's).
in_range "$rate60" 40 62 && pass "publishing $rate60 frames per second at fps 60" ||
  fail "publish rate $rate60 at fps 60 (started at 30)"
out=$(peek control --fps 0)
until_status fps 30 || fail "fps 0 did not bring back the default 30"

# ---- known content, pixel for pixel
expect_frame solid solid 3366CC
paint pattern --cursor
# The pointer over the window, which sets its own cursor there.
xdotool mousemove 200 150 >/dev/null 2>&1 || true
expect_frame pattern pattern
grep -q "^width=$DW$" "$W/pattern.snap" && grep -q "^stride=$((DW * 4))$" "$W/pattern.snap" ||
  fail "snap reports $(tr '\n' ' ' <"$W/pattern.snap")"

# ---- control: pause, request while paused, run, stop, run
out=$(peek control --pause)
[ "$(echo "$out" | kv acked)" = 1 ] && pass "pause acknowledged" || fail "pause: $out"
until_status status 2 && pass "status paused" || fail "pause did not show"
peek status --interval-ms 1500 >"$W/paused"
[ "$(kv publish_rate <"$W/paused")" = 0.00 ] && pass "nothing published while paused" ||
  fail "published $(kv publish_rate <"$W/paused")/s while paused"
in_range "$(kv heartbeat_rate <"$W/paused")" 2 6 || fail "heartbeat $(kv heartbeat_rate <"$W/paused") while paused"
[ "$(kv start_count <"$W/paused")" = 1 ] || fail "start_count $(kv start_count <"$W/paused") after pause"

out=$(peek control --request)
token=$(echo "$out" | kv request)
sleep 0.5
[ "$(status_of request_ack 100)" != "$token" ] && pass "request waits while paused" ||
  fail "request $token served while paused"
fc_paused=$(status_of frame_count 1)

out=$(peek control --run)
[ "$(echo "$out" | kv acked)" = 1 ] || fail "run: $out"
until_status status 1 && pass "running again" || fail "run did not show"
peek status --interval-ms 1000 >"$W/resumed"
[ "$(kv start_count <"$W/resumed")" = 2 ] && pass "start_count 2" || fail "start_count $(kv start_count <"$W/resumed")"
[ "$(kv request_ack <"$W/resumed")" = "$token" ] && pass "pending request served on resume" ||
  fail "request_ack $(kv request_ack <"$W/resumed"), token $token"
[ "$(kv frame_count <"$W/resumed")" -gt "$fc_paused" ] || fail "no frames after resume"

peek control --stop >/dev/null
until_status status 3 && pass "status stopped" || fail "stop did not show"
peek status --interval-ms 1000 >"$W/stopped"
[ "$(kv publish_rate <"$W/stopped")" = 0.00 ] || fail "published $(kv publish_rate <"$W/stopped")/s while stopped"
[ "$(kv start_count <"$W/stopped")" = 2 ] || fail "start_count $(kv start_count <"$W/stopped") after stop"
peek control --run >/dev/null
until_status start_count 3 && pass "start_count 3 after stop and run" || fail "run after stop"

# ---- frame rate: 5 per second, then back to the default
peek control --fps 5 >/dev/null
until_status fps 5 || fail "fps 5 not taken"
rate5=$(status_of publish_rate 3000)
in_range "$rate5" 2.5 5.7 && pass "fps 5 publishes $rate5 per second" || fail "fps 5 publishes $rate5 per second"
peek control --fps 0 >/dev/null
until_status fps 30 && pass "fps 0 gives the default 30" || fail "fps 0"
rate30=$(status_of publish_rate 2000)
in_range "$rate30" 7 31 && pass "default rate $rate30 per second" || fail "default rate $rate30"

# ---- a request while running is served at once, even at 1 frame per second
peek control --fps 1 >/dev/null
until_status fps 1 || fail "fps 1 not taken"
out=$(peek control --wait-request --timeout-ms 5000)
token=$(echo "$out" | kv request)
[ -n "$token" ] && [ "$(echo "$out" | kv request_ack)" = "$token" ] && pass "request $token served" ||
  fail "request: $out"
peek control --fps 0 >/dev/null

# ---- cursor off: acknowledged, frames go on and still match
out=$(peek control --cursor off)
[ "$(echo "$out" | kv acked)" = 1 ] && pass "cursor off acknowledged" || fail "cursor off: $out"
expect_frame cursor_off pattern
peek control --cursor on >/dev/null

# The pointer is over a window of another process that set its own cursor:
# the platform reports that cursor, but under Wine its image cannot be read
# from this process (GetIconInfo fails on another process's cursor), so the
# presenter has nothing to draw and the frames stay exact.
xdotool mousemove 640 480 >/dev/null 2>&1 || true
expect_frame cursor_on pattern

# ---- the tool's errors
"$WINE" "$PEEK" --pid 999999 --addr 0x1e00000 status >/dev/null 2>"$W/err"
rc=$?; [ $rc = 3 ] && pass "wrong pid: exit 3 ($(cat "$W/err"))" || fail "wrong pid: exit $rc $(cat "$W/err")"
base=$(sed -n 's/.*contract ready (producer=\(0x\)\{0,1\}\([0-9a-fA-F]*\).*/\2/p' "$LOG" | tail -n 1)
# The address given directly, or read from standard input.
[ "$("$WINE" "$PEEK" --pid "$PID" --addr "$base" status --interval-ms 1 | kv backend_id)" = 3 ] &&
  [ "$("$WINE" "$PEEK" --pid "$PID" --log - status --interval-ms 1 <"$LOG" | kv backend_id)" = 3 ] &&
  pass "attached by --addr and by --log -" || fail "attaching by --addr $base or --log -"
echo "eyes: trying gdi" | "$WINE" "$PEEK" --pid "$PID" --log - status >/dev/null 2>"$W/err"
rc=$?; [ $rc = 4 ] && pass "no contract line: exit 4 ($(cat "$W/err"))" || fail "no contract line: exit $rc"
"$WINE" "$PEEK" --pid "$PID" --addr "$(printf '%x' $((16#$base + 4096)))" status >/dev/null 2>"$W/err"
rc=$?; [ $rc = 4 ] && pass "unaligned address: exit 4 ($(cat "$W/err"))" || fail "unaligned: exit $rc $(cat "$W/err")"
"$WINE" "$PEEK" --pid "$PID" --addr "$(printf '%x' $((16#$base + 2097152)))" status >/dev/null 2>"$W/err"
rc=$?; [ $rc = 4 ] && pass "ring address is no contract: exit 4 ($(cat "$W/err"))" || fail "ring address: exit $rc"
"$WINE" "$PEEK" --pid "$PID" --addr 7f0000000000 status >/dev/null 2>"$W/err"
rc=$?; [ $rc = 4 ] && pass "unmapped address: exit 4 ($(cat "$W/err"))" || fail "unmapped: exit $rc $(cat "$W/err")"
for bad in "control --fps abc" "control --cursor maybe" "control" "frobnicate" "status --count" "snap"; do
  # shellcheck disable=SC2086
  peek $bad >/dev/null 2>"$W/err"
  rc=$?; [ $rc = 2 ] || fail "'$bad': exit $rc, expected 2"
done
pass "bad arguments: exit 2"
peek mem >"$W/mem"
[ "$(kv private_bytes <"$W/mem")" -gt 100000000 ] && [ "$(kv handle_count <"$W/mem")" -gt 0 ] &&
  pass "mem: $(tr '\n' ' ' <"$W/mem")" || fail "mem: $(cat "$W/mem")"

# ---- the producer exits while the tool watches it
peek status --watch --interval-ms 200 >"$W/watch" 2>"$W/watch.err" &
watcher=$!
sleep 1
kill "$prod"; wait "$prod" 2>/dev/null
for i in $(seq 1 100); do kill -0 "$watcher" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$watcher" 2>/dev/null; then fail "watch did not notice the exit"; kill "$watcher"; fi
wait "$watcher"; rc=$?
[ $rc = 5 ] && grep -q "exited" "$W/watch.err" && pass "watch: exit 5 ($(cat "$W/watch.err"))" ||
  fail "watch after exit: exit $rc $(cat "$W/watch.err")"
peek status >/dev/null 2>"$W/err"
rc=$?; [ $rc = 3 ] && pass "gone producer: exit 3" || fail "gone producer: exit $rc $(cat "$W/err")"

finish
