# Shared by the end-to-end scripts (tests/e2e/*.sh):
# clean-up on every exit, the ok/FAIL lines, and starting and stopping the
# producer. Source it first:
#
#   . "$(dirname "$0")/lib.sh"
#
# What it gives:
#   $work              a fresh temporary folder, removed on exit
#   on_exit_kill PID   stop PID (TERM, then KILL after 5 s) on exit
#   on_exit_prefix PREFIX  end every Wine process of another prefix the test
#                      ran (its wineserver -k) on exit, before the pids
#   on_exit_rm PATH    remove PATH on exit (e.g. a library installed in the prefix)
#   pass TEXT / fail TEXT / check TEXT COMMAND...   one "ok: " or "FAIL: " line each;
#                      failures are counted in $failures
#   finish             prints the count and exits 1 when a check failed, 0 otherwise
#   need_files PATH... exits 1 at once naming the first that is missing
#   kv KEY [FILE]      the last value of KEY= in key=value lines (FILE or stdin)
#   winpath PATH       the Windows form of a Unix path (drive Z: is the root)
#   producer_start LOG [ARGS...]  deskring.exe in the background with the
#                      current environment (EYES=... producer_start ... sets it
#                      for this start only); its stderr in LOG; sets $producer
#   producer_wait LOG PATTERN [SECONDS]  waits for a line matching PATTERN in
#                      LOG: 0 when it came, 1 when the producer exited first
#                      (its status in $producer_status), 2 on time-out (30 s)
#   producer_stop      stops $producer and waits for it
#   producer_pid       the Windows process id of the running deskring.exe (the
#                      only one listed by that name; tried for up to 5 s)
#   linux_pids EXE [PREFIX]  the Linux pids of the Wine processes whose argv[0]
#                      ends in EXE and whose WINEPREFIX is PREFIX (default: this one's)
#   paint_show ARGS... known content on the display: tests/paint_window.exe
#                      ARGS in place of the one shown before; 0 once it is up,
#                      1 when it did not come up in 30 s (its output in
#                      $work/paint.out); its Unix pid in $paint_pid
#
# Runs inside tools/wine-session.sh (WINE, WINEPREFIX, DISPLAY) with
# DESKRING_BUILD and DESKRING_SRC set by CTest.
set -u

build=${DESKRING_BUILD:?DESKRING_BUILD not set}
src=${DESKRING_SRC:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
: "${WINE:?run inside tools/wine-session.sh}"
exe="$build/deskring.exe"
peek="$build/deskring-peek.exe"

failures=0
producer=""
producer_status=""
producer_log=""
_lib_pids=()
_lib_paths=()
_lib_prefixes=()
work=$(mktemp -d)
_lib_paths+=("$work")

# stop_pid PID: TERM, up to 5 s for it to go, then KILL; reaps it.
stop_pid() {
  local p=$1
  kill "$p" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  return 0
}

_lib_cleanup() {
  local p
  # A prefix's own services (winedevice.exe, ...) were started by its
  # wineserver, not by the test: its -k ends them all.
  for p in "${_lib_prefixes[@]}"; do WINEPREFIX=$p "${WINESERVER:-wineserver}" -k >/dev/null 2>&1; done
  [ -n "$producer" ] && stop_pid "$producer"
  for p in "${_lib_pids[@]}"; do stop_pid "$p"; done
  for p in "${_lib_paths[@]}"; do rm -rf "$p"; done
}
trap _lib_cleanup EXIT
trap 'exit 130' INT TERM

on_exit_kill() { _lib_pids+=("$1"); }
on_exit_prefix() { _lib_prefixes+=("$1"); }
on_exit_rm() { _lib_paths+=("$1"); }

pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
finish() {
  if [ "$failures" != 0 ]; then
    echo "$failures check(s) failed"
    # The last producer's own account, before the work folder goes.
    if [ -n "$producer_log" ] && [ -s "$producer_log" ]; then
      echo "---- the last lines of the producer's log ($producer_log):"
      tail -n 40 "$producer_log" | tr -d '\r' | sed 's/^/    /'
    fi
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
need_files() {
  local f
  for f in "$@"; do [ -f "$f" ] || { echo "FAIL: $f not built"; exit 1; }; done
}

kv() {
  if [ $# -ge 2 ]; then sed -n "s/^$1=//p" "$2" | tr -d '\r' | tail -n 1
  else sed -n "s/^$1=//p" | tr -d '\r' | tail -n 1; fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

producer_start() {
  local log=$1; shift
  : >"$log"
  "$WINE" "$exe" "$@" 2>"$log" </dev/null &
  producer=$!
  producer_status=""
  producer_log=$log
}
producer_wait() {
  local log=$1 pattern=$2 tenths=$((${3:-30} * 10))
  for _ in $(seq "$tenths"); do
    grep -a -q -e "$pattern" "$log" && return 0
    if [ -n "$producer" ] && ! kill -0 "$producer" 2>/dev/null; then
      grep -a -q -e "$pattern" "$log" && return 0
      wait "$producer"; producer_status=$?; producer=""
      return 1
    fi
    sleep 0.1
  done
  return 2
}
producer_stop() {
  [ -n "$producer" ] || return 0
  stop_pid "$producer"
  producer=""
}
producer_pid() {
  # By name, so one deskring.exe must be listed: a producer just stopped may
  # still be listed for a moment while Wine ends it, so the lookup is made
  # again for up to 5 s; peek's last message goes to stderr when it fails.
  local out="" pid=""
  for _ in $(seq 50); do
    out=$("$WINE" "$peek" --pid-of deskring.exe pid 2>&1)
    pid=$(printf '%s\n' "$out" | kv pid)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  printf '%s\n' "$out" | sed 's/^/    producer_pid: /' >&2
  return 1
}
linux_pids() {
  local d prefix=${2:-$WINEPREFIX}
  for d in /proc/[0-9]*; do
    { tr '\0' '\n' <"$d/cmdline"; } 2>/dev/null | head -n 1 | grep -qi "[\\/]$1\$" || continue
    { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$prefix" || continue
    echo "${d#/proc/}"
  done
}

paint_pid=""
paint_show() {
  [ -n "$paint_pid" ] && { kill "$paint_pid" 2>/dev/null; wait "$paint_pid" 2>/dev/null; }
  "$WINE" "$build/tests/paint_window.exe" "$@" >"$work/paint.out" 2>&1 &
  paint_pid=$!
  on_exit_kill "$paint_pid"
  for _ in $(seq 1 300); do
    grep -q "paint: ready" "$work/paint.out" && return 0
    kill -0 "$paint_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
