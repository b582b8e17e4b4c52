#!/usr/bin/env bash
# End to end under Wine: attaching by name keeps to the caller's own Wine
# prefix. Two prefixes on this machine each run a deskring.exe (this
# session's, and a second one made from it by hard links, with a wineserver of
# its own). From each prefix's environment the name finds that prefix's
# producer, through deskring-peek, the C interface (deskring-read-frame) and
# Python; from a third prefix that runs none, all three refuse and name the
# prefixes and pids they saw, and say how to choose one by pid. A pid given
# outright is still attached to, whatever its prefix.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
PEEK="$N/deskring-peek"
READ="$N/deskring-read-frame"
LIB="$N/libdeskring_consumer.so"
die() { echo "FAIL: $*"; exit 1; }
for f in "$PEEK" "$READ" "$LIB"; do [ -x "$f" ] || [ -f "$f" ] || die "$f not built (make build)"; done
need_files "$exe"
: "${WINEPREFIX:?}" "${WINESERVER:?}"

A=$WINEPREFIX
B=$W/prefix-b
C=$W/prefix-c
# A second prefix in a moment: the first one's files by hard link; its
# registry files and update stamp copied (Wine replaces those files, and with
# the stamp it sees the prefix as up to date and leaves drive_c alone). A
# prefix made by this session has its registry on disk once the wineserver
# has saved it (it saves 30 s after a change).
for _ in $(seq 1 450); do [ -f "$A/system.reg" ] && [ -f "$A/user.reg" ] && break; sleep 0.1; done
mkdir -p "$B" "$C"
cp -al "$A/drive_c" "$B/drive_c" && cp -a "$A/dosdevices" "$B/dosdevices" &&
  cp "$A"/*.reg "$A/.update-timestamp" "$B/" || die "cannot make the second prefix"
WINEPREFIX=$B "$WINESERVER" -f -p10 </dev/null >/dev/null 2>&1 &
on_exit_kill $!
on_exit_prefix "$B"

EYES=gdi producer_start "$W/a.log" 30
WINEPREFIX=$B EYES=gdi "$WINE" "$exe" 30 2>"$W/b.log" </dev/null &
prod_b=$!
on_exit_kill "$prod_b"
producer_wait "$W/a.log" "region: contract ready" || die "producer A did not start: $(cat "$W/a.log")"
for _ in $(seq 1 300); do grep -q "region: contract ready" "$W/b.log" && break; sleep 0.1; done
grep -q "region: contract ready" "$W/b.log" || die "producer B did not start: $(cat "$W/b.log")"
PA=$(linux_pids deskring.exe "$A" | head -n 1)
PB=$(linux_pids deskring.exe "$B" | head -n 1)
[ -n "$PA" ] && [ -n "$PB" ] || die "Linux pids: A '$PA' B '$PB'"
echo "producer A: pid $PA in $A; producer B: pid $PB in $B"

# ---- from each prefix's environment, its own
for p in A B; do
  prefix=${!p}
  want=$([ $p = A ] && echo "$PA" || echo "$PB")
  WINEPREFIX=$prefix "$PEEK" --pid-of deskring.exe status --interval-ms 50 >"$W/peek_$p.out" 2>&1
  st=$?
  [ $st = 0 ] && [ "$(kv pid "$W/peek_$p.out")" = "$want" ] && pass "peek from prefix $p: pid $want" ||
    fail "peek from prefix $p: status $st, $(head -n 3 "$W/peek_$p.out")"
  WINEPREFIX=$prefix "$READ" --name deskring.exe --timeout 5000 >"$W/read_$p.out" 2>&1
  st=$?
  [ $st = 0 ] && grep -q "^pid $want base " "$W/read_$p.out" && pass "C interface from prefix $p: pid $want" ||
    fail "C interface from prefix $p: status $st, $(cat "$W/read_$p.out")"
  WINEPREFIX=$prefix PYTHONPATH="$src/python" DESKRING_LIBRARY="$LIB" /usr/bin/python3 -c '
import deskring
with deskring.attach() as p:
    print("pid=%d" % p.pid)' >"$W/py_$p.out" 2>&1
  st=$?
  [ $st = 0 ] && [ "$(kv pid "$W/py_$p.out")" = "$want" ] && pass "Python from prefix $p: pid $want" ||
    fail "Python from prefix $p: status $st, $(tail -n 2 "$W/py_$p.out")"
done

# ---- from a prefix with none: refused, naming both and the way by pid
# (other producers of this machine may be named too).
names_both() { grep -q "pid $PA in $A" "$1" && grep -q "pid $PB in $B" "$1" && grep -q "$C" "$1"; }
WINEPREFIX=$C "$PEEK" --pid-of deskring.exe status >"$W/peek_C.out" 2>&1
st=$?
[ $st = 3 ] && names_both "$W/peek_C.out" && grep -q -- "--pid" "$W/peek_C.out" &&
  pass "peek from a prefix with none: exit 3, $(cat "$W/peek_C.out")" || fail "peek from C: status $st, $(cat "$W/peek_C.out")"
WINEPREFIX=$C "$READ" --name deskring.exe >"$W/read_C.out" 2>&1
st=$?
[ $st = 8 ] && names_both "$W/read_C.out" && pass "C interface from a prefix with none: NO_PROCESS (8)" ||
  fail "C interface from C: status $st, $(cat "$W/read_C.out")"
WINEPREFIX=$C PYTHONPATH="$src/python" DESKRING_LIBRARY="$LIB" /usr/bin/python3 -c '
import deskring
try:
    deskring.attach()
except deskring.NotFound as e:
    print("code=%d" % e.code)
    print(e)
else:
    print("attached")' >"$W/py_C.out" 2>&1
[ "$(kv code "$W/py_C.out")" = 8 ] && names_both "$W/py_C.out" && grep -q "pid=" "$W/py_C.out" &&
  pass "Python from a prefix with none: NotFound naming both, pid= to choose" || fail "Python from C: $(cat "$W/py_C.out")"

# ---- a pid given outright is attached to, whatever its prefix
WINEPREFIX=$C "$PEEK" --pid "$PB" status --interval-ms 50 >"$W/peek_pid.out" 2>&1
st=$?
[ $st = 0 ] && [ "$(kv pid "$W/peek_pid.out")" = "$PB" ] && pass "--pid $PB from the prefix with none" ||
  fail "--pid from C: status $st, $(head -n 3 "$W/peek_pid.out")"
finish
