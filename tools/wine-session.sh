#!/usr/bin/env bash
# Runs a command inside a Wine session of its own:
#   WINEPREFIX under the build tree, WINEDEBUG=-all, a persistent wineserver
#   and a booted prefix started first with stdio on /dev/null, and an Xvfb
#   display (1920x1080x24) unless USE_DISPLAY=1 and DISPLAY is set.
# Everything it started is stopped by process id when the command ends,
# whatever its result. The command's exit status is returned.
#
# Several sessions may use one prefix at once (make run beside make test):
# each holds a shared lock on the prefix's session lock file for its life,
# and the prefix's wineserver (with every Wine process of the prefix) is
# ended only by the last session to leave, the one that can take the lock
# exclusively. A session starting meanwhile waits for that end, then starts
# a server of its own. The lock's descriptor is closed for every program
# started here, so that no Wine process keeps the lock after its session.
#
# usage: tools/wine-session.sh BUILD_DIR command [args...]
set -u
build_dir=$(cd "$1" && pwd); shift

export WINEPREFIX="${WINEPREFIX:-$build_dir/wineprefix}"
export WINEDEBUG=-all
export WINEARCH=win64
# No debugger on a crash: a crashed test ends at once instead of waiting for winedbg.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
# Under Wine, a GDI screen copy makes the Wine process's C library allocate
# and fault in a fresh frame-sized buffer per copy unless large blocks stay
# in the heap; this changes nothing on Windows.
export GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824"

WINE_BIN=$(command -v wine64 || true)
[ -x /usr/lib/wine/wine64 ] && WINE_BIN=/usr/lib/wine/wine64
WINESERVER_BIN=$(command -v wineserver || true)
[ -x /usr/lib/wine/wineserver64 ] && WINESERVER_BIN=/usr/lib/wine/wineserver64
[ -x /usr/lib/wine/wineserver ] && WINESERVER_BIN=/usr/lib/wine/wineserver
export WINE="$WINE_BIN" WINESERVER="$WINESERVER_BIN"

xvfb_pid=""
server_started=0
cleanup() {
  # The last session of the prefix ends its server, holding the lock until
  # the server is gone; while others use it, nothing of theirs is touched.
  if [ "$server_started" = 1 ] && flock -x -n 9; then
    "$WINESERVER_BIN" -k >/dev/null 2>&1 9>&- || true
    "$WINESERVER_BIN" -w >/dev/null 2>&1 9>&- || true
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WINEPREFIX"
exec 9>>"$WINEPREFIX/.deskring-sessions.lock"
flock -s -w 120 9 || { echo "wine-session: the prefix $WINEPREFIX is still being ended by another session after 120 s" >&2; exit 1; }

if [ "${USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  :
else
  fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 9>&- &
  xvfb_pid=$!
  read -r -t 20 dispnum <"$fifo" || { echo "wine-session: Xvfb did not start" >&2; rm -f "$fifo"; exit 1; }
  rm -f "$fifo"
  export DISPLAY=":$dispnum"
  export DESKRING_XVFB_PID="$xvfb_pid"
fi

# A new prefix takes Wine 10 to 30 s to make, silently: say so first.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-session: creating the Wine prefix $WINEPREFIX (first start only: 10 to 30 s)" >&2
fi
"$WINESERVER_BIN" -p </dev/null >/dev/null 2>&1 9>&-
server_started=1
"$WINE_BIN" wineboot -i </dev/null >/dev/null 2>&1 9>&- || "$WINE_BIN" wineboot </dev/null >/dev/null 2>&1 9>&-
# wineboot may leave services starting; give the server a moment to settle.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  "$WINE_BIN" cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- && break
  sleep 0.5
done

"$@" 9>&-
status=$?
exit $status
