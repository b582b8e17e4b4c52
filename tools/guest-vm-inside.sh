#!/usr/bin/env bash
# Runs inside the virtual machine that tools/guest-vm.sh boots, as its first
# process after the initramfs: the host's own root filesystem (read-only,
# with a writable layer in guest RAM) is the guest's, so the guest runs the
# host's Xvfb, Wine and the cross-built programs from the same paths.
#
# usage: guest-vm-inside.sh BUILD_DIR PREFIX XCHG_DIR WIDTH HEIGHT
#   BUILD_DIR  the cross build (deskring.exe, tests/paint_window.exe)
#   PREFIX     a booted Wine prefix of the guest's own (its writes stay in RAM)
#   XCHG_DIR   a folder shared with the host, writable: the guest's logs, and
#              the host's requests as files ("restart", "done")
# Steps, each announced on the console as "guest-vm: ..." lines:
#   Xvfb WIDTHxHEIGHT, the pattern window, the producer: "guest-vm: ready 1";
#   on "restart": the producer stopped ("guest-vm: producer stopped"), a solid
#   2080c0 window, a new producer: "guest-vm: ready 2";
#   on "done" (or after 20 minutes): the machine powers off.
set -u
build=$1 prefix=$2 xchg=$3 width=$4 height=$5
say() { echo "guest-vm: $*"; echo "guest-vm: $*" >>"$xchg/guest.log"; }

export HOME=/root WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824"
export WINEPREFIX="$prefix"
WINE=$(command -v wine64); [ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver); [ -x /usr/lib/wine/wineserver ] && WINESERVER=/usr/lib/wine/wineserver

# Up when Xvfb itself says it accepts clients (-displayfd): this /tmp lies
# over the host's, where the host's own X servers come and go while the
# guest runs, so a socket file seen in /tmp may be the host's. A display
# the guest cannot have fails here, not later in Wine.
fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb :1 -displayfd 3 -screen 0 "${width}x${height}x24" -noreset -nolisten tcp 3>"$fifo" </dev/null >"$xchg/xvfb.log" 2>&1 &
if ! read -r -t 120 dispnum <"$fifo"; then
  rm -f "$fifo"
  say "xvfb did not start: $(tr '\n' ' ' <"$xchg/xvfb.log")"
  exit 1
fi
rm -f "$fifo"
export DISPLAY=":$dispnum"
say "xvfb up on :$dispnum after ${SECONDS}s"
"$WINESERVER" -p </dev/null >/dev/null 2>&1
"$WINE" wineboot </dev/null >/dev/null 2>&1
say "wineboot done after ${SECONDS}s"

paint_pid=""
# paint ARGS...: paint_window.exe ARGS in place of the one before, until it is
# up. A window can only be made once Wine's desktop process is up; on a slow
# machine (a guest without KVM) Wine may give up waiting for it, and the
# window is refused with no error code: started again, up to three times,
# while the desktop goes on starting.
paint() {
  [ -n "$paint_pid" ] && { kill "$paint_pid"; wait "$paint_pid"; } 2>/dev/null
  local attempt
  for attempt in 1 2 3; do
    : >"$xchg/paint.out"
    "$WINE" "$build/tests/paint_window.exe" "$@" >"$xchg/paint.out" 2>&1 &
    paint_pid=$!
    for _ in $(seq 1200); do
      grep -q "paint: ready" "$xchg/paint.out" && return 0
      kill -0 "$paint_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "paint: ready" "$xchg/paint.out" && return 0
    say "paint_window did not come up (attempt $attempt): $(tr '\n' ' ' <"$xchg/paint.out")"
    kill "$paint_pid" 2>/dev/null; wait "$paint_pid" 2>/dev/null
  done
  paint_pid=""
  return 1
}
producer=""
# start N: a producer, its stderr in $xchg/pN.log, until its region is ready.
start() {
  "$WINE" "$build/deskring.exe" 2>"$xchg/p$1.log" </dev/null &
  producer=$!
  for _ in $(seq 1200); do
    if grep -a -q "contract ready" "$xchg/p$1.log"; then
      say "ready $1 after ${SECONDS}s: $(grep -a 'contract ready' "$xchg/p$1.log" | tail -n 1 | tr -d '\r')"
      return 0
    fi
    kill -0 "$producer" 2>/dev/null || break
    sleep 0.1
  done
  say "producer $1 did not start: $(tr '\n' ' ' <"$xchg/p$1.log")"
  return 1
}
wait_for() {
  for _ in $(seq 12000); do [ -e "$xchg/$1" ] && return 0; [ -e "$xchg/done" ] && return 1; sleep 0.1; done
  return 1
}

if paint pattern && start 1 && wait_for restart; then
  kill "$producer"; wait "$producer" 2>/dev/null
  say "producer stopped"
  paint solid 2080c0 && start 2 && wait_for done
fi
say "powering off"
