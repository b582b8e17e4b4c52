#!/usr/bin/env bash
# deskring-peek's answers against the real deskring.exe under Wine, where a
# plain answer would mislead or never come (the native tool):
#   - snap --min-frame of a number not published yet waits for it;
#   - snap's file: a full disk (a file size limit), a FIFO, a device, a
#     folder that does not exist: refused or failed with the reason, exit 1
#     or 2, nothing left behind;
#   - stream into a terminal is refused with a hint;
#   - a frozen producer (its process stopped): stream --count ends after
#     --timeout-ms, control's time-out says the values stay written, and
#     they take effect when it resumes;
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

# ---- snap's file
# expect NAME RC TEXT COMMAND...: exit status and a piece of the reason.
expect() {
  local name=$1 want=$2 frag=$3; shift 3
  timeout 20 "$@" >"$W/out" 2>"$W/err" </dev/null
  local rc=$?
  [ "$rc" = "$want" ] && grep -qF -- "$frag" "$W/err" && pass "$name: exit $rc ($(cat "$W/err"))" ||
    fail "$name: exit $rc (124: it hung), expected $want with '$frag': $(cat "$W/err")"
}
# A limit on file sizes stands for a full disk: writes past it fail (EFBIG).
expect "snap onto a full disk" 1 "snap: cannot write $W/big.bmp: File too large (nothing kept)" \
  bash -c 'trap "" XFSZ; ulimit -f 64; exec "$@"' snap "$NPEEK" --pid "$lpid" snap "$W/big.bmp"
[ ! -e "$W/big.bmp" ] && pass "no partial image left" || fail "a partial image of $(stat -c %s "$W/big.bmp") bytes left"
mkfifo "$W/fifo.png"
expect "snap to a FIFO" 2 "cannot write $W/fifo.png: a FIFO (a write would wait for a reader), not a regular file" \
  "$NPEEK" --pid "$lpid" snap "$W/fifo.png"
ln -s /dev/full "$W/full.png"
expect "snap to /dev/full" 2 "cannot write $W/full.png: a device, not a regular file" "$NPEEK" --pid "$lpid" snap "$W/full.png"
expect "snap into a missing folder" 2 "snap: cannot write /nonexistent/dir/x.png: its folder /nonexistent/dir does not exist" \
  "$NPEEK" --pid "$lpid" snap /nonexistent/dir/x.png

# ---- stream into a terminal
script -qec "$NPEEK --pid $lpid stream --count 1" /dev/null >"$W/tty.out" 2>&1
rc=$?
[ "$rc" = 2 ] && grep -q "peek: stream writes video, and standard output is a terminal: pipe it into ffmpeg" "$W/tty.out" &&
  pass "stream into a terminal: exit $rc, $(tr -d '\r' <"$W/tty.out")" || fail "stream into a terminal: exit $rc, $(cat "$W/tty.out")"

# ---- a frozen producer
npeek stream --count 100000 --timeout-ms 1500 >/dev/null 2>"$W/stream.err" &
stream=$!
on_exit_kill "$stream"
sleep 1.5
kill -STOP "$lpid"
start=$(date +%s%N)
for _ in $(seq 1 150); do kill -0 "$stream" 2>/dev/null || break; sleep 0.1; done
wait "$stream"
rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
[ "$rc" = 6 ] && grep -q "the producer is frozen, its heartbeat has not moved for" "$W/stream.err" &&
  pass "stream --count against a frozen producer: exit 6 after $ms ms ($(tail -n 1 "$W/stream.err"))" ||
  fail "stream against a frozen producer: exit $rc after $ms ms: $(cat "$W/stream.err")"
expect "control on a frozen producer" 6 "the values stay written and take effect when it resumes" \
  "$NPEEK" --pid "$lpid" control --fps 9 --timeout-ms 1000
grep -q "the producer is frozen" "$W/err" || fail "control's time-out does not say the producer is frozen: $(cat "$W/err")"
kill -CONT "$lpid"
got=""
for _ in $(seq 1 20); do got=$(npeek status --interval-ms 100 | kv fps); [ "$got" = 9 ] && break; done
[ "$got" = 9 ] && pass "resumed, the producer took the fps written while it was frozen" || fail "fps after resuming: $got"

# ---- --version
ver=$(grep -E '#define DESKRING_VERSION_(MAJOR|MINOR|PATCH) ' "$src/include/deskring/deskring.h" | awk '{print $3}' | paste -sd.)
out=$("$NPEEK" --version 2>&1)
rc=$?
[ "$rc" = 0 ] && [ "$out" = "deskring-peek $ver (library $ver)" ] && pass "--version: $out" ||
  fail "--version: exit $rc, '$out' (expected 'deskring-peek $ver (library $ver)')"

finish
