#!/usr/bin/env bash
# deskring-peek's answers where a plain one would mislead, natively (no
# producer needed): a FIFO given to --log is refused at once while standard
# input (--log -, itself a pipe) still works; `mem` without the rights to
# some figures says which it could not read and exits 0, and exits non-zero
# only when it could read none.
#   usage: peek_answers.sh PATH_OF_DESKRING_PEEK
set -u
PEEK=$1
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
failed=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=1; }

# ---- --log: a FIFO, at once; standard input still read
mkfifo "$W/fifo"
timeout 5 "$PEEK" --pid $$ --log "$W/fifo" status >"$W/out" 2>"$W/err"
rc=$?
[ "$rc" = 2 ] && grep -q "a FIFO, not a file" "$W/err" && pass "--log FIFO refused: $(cat "$W/err")" ||
  fail "--log FIFO: exit $rc (124: it waited), $(cat "$W/err")"
printf 'region: contract ready (producer=0000000000200000 control=0000000000201000 ring=0000000000400000)\n' |
  timeout 5 "$PEEK" --pid $$ --log - status >"$W/out" 2>"$W/err"
rc=$?
# This shell holds no contract at 0x200000: exit 4 after the line was read.
[ "$rc" = 4 ] && grep -q "0x200000" "$W/err" && pass "--log - reads standard input: $(cat "$W/err")" ||
  fail "--log -: exit $rc, $(cat "$W/err")"

# ---- mem without the rights to every figure: as another user (nobody)
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  cp "$PEEK" "$W/peek" && chmod 755 "$W" "$W/peek"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$W/peek" "$@"; }
  as_nobody --pid $$ mem >"$W/out" 2>"$W/err"
  rc=$?
  [ "$rc" = 0 ] && grep -q '^working_set=' "$W/out" && ! grep -q '^fd_count=' "$W/out" &&
    grep -q "^peek: mem: not read: private_bytes (/proc/$$/smaps_rollup: Permission denied); fd_count (/proc/$$/fd: Permission denied)$" "$W/err" &&
    pass "mem says what it could not read: $(cat "$W/err")" || fail "mem as nobody: exit $rc, $(cat "$W/out" "$W/err")"
  # A kernel thread has no memory figures, and its descriptors are not
  # nobody's to list: nothing at all is read.
  if [ "$(cat /proc/2/comm 2>/dev/null)" = kthreadd ] && ! grep -q '^VmRSS' /proc/2/status; then
    as_nobody --pid 2 mem >"$W/out" 2>"$W/err"
    rc=$?
    [ "$rc" = 1 ] && [ ! -s "$W/out" ] && grep -q "no figure of process 2 could be read" "$W/err" &&
      grep -q "working_set (VmRSS not in /proc/2/status)" "$W/err" && pass "mem with no figure: $(cat "$W/err")" ||
      fail "mem of a kernel thread as nobody: exit $rc, $(cat "$W/out" "$W/err")"
  else
    echo "skipped: no kernel thread as pid 2 here"
  fi
else
  echo "skipped: mem as another user needs root and setpriv"
fi
exit $failed
