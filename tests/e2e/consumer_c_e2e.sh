#!/usr/bin/env bash
# End to end under Wine on the X display: the example C program of the
# consumer library (consumer/examples/read_frame.c, through the C interface)
# reads frames of the real deskring.exe, whose standard error goes to
# /dev/null, so the region is found by scanning the producer's memory:
#  - natively on Linux ($DESKRING_NATIVE_BUILD/deskring-read-frame, against
#    libdeskring_consumer.so), reading the Wine process's memory;
#  - under Wine (deskring-read-frame.exe with deskring_consumer.dll beside it).
# Frames are compared pixel for pixel with the display's known content
# (tests/e2e/paint_window.exe). Also: a frame-rate change acknowledged through
# the control block, and the errors for a process without a region, an
# address that is not a contract and a pid that does not exist.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
NATIVE="$N/deskring-read-frame"
WINREAD="$build/deskring-read-frame.exe"
PAINT="$build/tests/paint_window.exe"
CHECK="$src/tests/e2e/paint_check.py"
die() { echo "FAIL: $*"; exit 1; }

[ -x "$NATIVE" ] || die "no native reader at $NATIVE (build the native tree: make build)"
need_files "$WINREAD" "$build/deskring_consumer.dll" "$PAINT" "$exe"

paint() { paint_show "$@" || die "paint_window $* did not come up: $(cat "$work/paint.out")"; }

# expect_read NAME CONTENT -- READER ARGS...: the reader's PPM shows CONTENT
# pixel for pixel at the display's size (retried while the display settles).
expect_read() {
  local name=$1 content=() out=""
  shift
  while [ "$1" != "--" ]; do content+=("$1"); shift; done
  shift
  local i
  for i in $(seq 1 30); do
    if timeout 60 "$@" --out "$W/$name.ppm" >"$W/$name.out" 2>&1; then
      out=$(python3 "$CHECK" "$W/$name.ppm" "$DW" "$DH" "${content[@]}")
      case $out in match*) pass "$name: $out"; return 0 ;; esac
    else
      out="reader exited $?: $(tr -d '\r' <"$W/$name.out" | tail -n 2)"
    fi
    sleep 0.3
  done
  fail "$name: $out"
}

read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
[ -n "$DW" ] || die "no display size"

paint solid 3366CC
# Standard error to /dev/null: no log to take the address from.
EYES=gdi producer_start /dev/null 30
LPID=""
for _ in $(seq 1 300); do
  LPID=$(linux_pids deskring.exe | head -n 1)
  [ -n "$LPID" ] && "$NATIVE" --pid "$LPID" --timeout 200 >"$W/ready.out" 2>&1 && break
  sleep 0.1
done
[ -n "$LPID" ] || die "the producer's Linux process was not found"
grep -q "^frame " "$W/ready.out" || die "no frame from pid $LPID: $(cat "$W/ready.out")"
BASE=$(sed -n 's/^pid [0-9]* base \(0x[0-9a-f]*\) .*/\1/p' "$W/ready.out")
echo "producer: Linux pid $LPID, region found at $BASE"
[ $((BASE % 2097152)) = 0 ] && pass "region found without the log, 2 MiB aligned" || fail "base $BASE"

# ---- native reader: by pid, then by name
expect_read native_solid solid 3366CC -- "$NATIVE" --pid "$LPID"
# By name alone: only this prefix's producers count (other Wine prefixes on
# this machine may run a deskring.exe of their own).
"$NATIVE" --name deskring.exe --out "$W/by_name.ppm" >"$W/by_name.out" 2>&1
st=$?
[ $st = 0 ] && grep -q "^pid $LPID base $BASE " "$W/by_name.out" && out=$(python3 "$CHECK" "$W/by_name.ppm" "$DW" "$DH" solid 3366CC) &&
  pass "by name: pid $LPID, $out" || fail "by name: status $st, $(cat "$W/by_name.out") $out"

paint pattern --cursor
xdotool mousemove 200 150 >/dev/null 2>&1 || true
expect_read native_pattern pattern -- "$NATIVE" --pid "$LPID"

# ---- the same program under Wine, through the DLL
expect_read wine_pattern pattern -- "$WINE" "$WINREAD" --name deskring.exe

# ---- control through the C interface, from Linux
if "$NATIVE" --pid "$LPID" --fps 12 >"$W/fps.out" 2>&1 && grep -q "^fps 12 acknowledged" "$W/fps.out"; then
  pass "fps 12 acknowledged"
  "$NATIVE" --pid "$LPID" >"$W/fps2.out" 2>&1
  grep -q " fps 12 " "$W/fps2.out" && pass "header shows fps 12" || fail "after fps 12: $(cat "$W/fps2.out")"
else
  fail "fps 12: $(cat "$W/fps.out")"
fi

# ---- errors: distinct results
PAINT_LPID=$(linux_pids paint_window.exe | head -n 1)
"$NATIVE" --pid "$PAINT_LPID" >"$W/noregion.out" 2>&1
st=$?
[ $st = 9 ] && grep -q "no contract region in pid $PAINT_LPID" "$W/noregion.out" &&
  pass "a process without a region: not found (9)" || fail "no region: status $st, $(cat "$W/noregion.out")"
RING=$(printf '%x' $((BASE + 2097152)))
"$NATIVE" --pid "$LPID" --addr "$RING" >"$W/notcontract.out" 2>&1
st=$?
[ $st = 5 ] && grep -q "no contract at 0x$RING" "$W/notcontract.out" &&
  pass "an address that is not a contract: bad contract (5)" || fail "not a contract: status $st, $(cat "$W/notcontract.out")"
"$NATIVE" --pid 2147483646 >"$W/nopid.out" 2>&1
st=$?
[ $st = 8 ] && pass "no such pid: no process (8)" || fail "no such pid: status $st, $(cat "$W/nopid.out")"

# Attaching as another, unprivileged user (nobody, without the ptrace right
# over the producer's process): refused, and the message names the call, the
# path and the system's error. Needs root to change user; otherwise said and
# left out.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  setpriv --reuid=65534 --regid=65534 --clear-groups -- "$NATIVE" --pid "$LPID" >"$W/denied.out" 2>&1
  st=$?
  want="access denied: pid $LPID: open /proc/$LPID/mem: Permission denied (13)"
  [ $st = 12 ] && grep -qF "$want" "$W/denied.out" &&
    pass "as user nobody: denied (12), '$want'" || fail "as nobody: status $st, $(cat "$W/denied.out")"
else
  echo "not run: attaching as another user needs root (running as uid $(id -u))"
fi

# The same refusals from the Windows side (VirtualQueryEx and the process
# list of this prefix).
"$WINE" "$WINREAD" --name paint_window.exe >"$W/wine_noregion.out" 2>&1
st=$?
[ $st = 9 ] && pass "under Wine, a process without a region: not found (9)" ||
  fail "under Wine, no region: status $st, $(tr -d '\r' <"$W/wine_noregion.out")"
"$WINE" "$WINREAD" --name no-such-program.exe >"$W/wine_noproc.out" 2>&1
st=$?
[ $st = 8 ] && pass "under Wine, no process by that name: no process (8)" ||
  fail "under Wine, no process: status $st, $(tr -d '\r' <"$W/wine_noproc.out")"

finish
