#!/usr/bin/env bash
# The publication rates a consumer gets, measured on the real producer (the
# figures in README's "Rates" section and docs/contract.md):
#   - the frame-buffer capture stand-in (tests/e2e/fake_nvfbc) as a source of a
#     set rate (30, 60, 144 or 240 grabs a second), at several frame rates;
#   - the gdi backend started at the default rate, with the control block's
#     fps at 30, 60 and 144.
# Each figure is deskring-peek's publish_rate over WINDOW_MS (default 10000).
# Runs inside tools/wine-session.sh:
#
#   make build && tools/wine-session.sh build tools/rates.sh build
#
# The stand-in is installed as the prefix's system32\NvFBC64.dll and removed
# on every exit.
set -u
export DESKRING_BUILD=$(cd "${1:?usage: tools/rates.sh BUILD_DIR}" && pwd)
export DESKRING_SRC=$(cd "$(dirname "$0")/.." && pwd)
. "$DESKRING_SRC/tests/e2e/lib.sh"
: "${WINEPREFIX:?run inside tools/wine-session.sh}"
window=${WINDOW_MS:-10000}
fake="$build/tests/fake_nvfbc/full/NvFBC64.dll"
installed="$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll"
need_files "$exe" "$peek" "$fake"
on_exit_rm "$installed"
log="$work/producer.log"

# rate [control fps]: publish_rate of the running producer over the window,
# after setting the control block's fps when one is given.
rate() {
  local pid
  pid=$(producer_pid)
  if [ -n "${1:-}" ]; then
    "$WINE" "$peek" --pid "$pid" --log "$log" control --fps "$1" >/dev/null
    sleep 1
  fi
  "$WINE" "$peek" --pid "$pid" --log "$log" status --interval-ms "$window" | kv publish_rate
}

printf '%-34s %-10s %s\n' "source" "fps" "published/s"
cp "$fake" "$installed"
for case in "30 60" "60 60" "60 2147483647" "144 60" "144 144" "240 30" "240 144"; do
  set -- $case
  EYES=nvfbc DESKRING_FAKE_NVFBC="width=1920,height=1080,rate=$1" producer_start "$log" "$2"
  producer_wait "$log" '^eyes(nvfbc): session up' || { cat "$log"; exit 1; }
  sleep 1
  printf '%-34s %-10s %s\n' "stand-in, $1 grabs/s" "$2" "$(rate)"
  producer_stop
done
rm -f "$installed"

EYES=gdi producer_start "$log"
producer_wait "$log" '^eyes(gdi): desktop' || { cat "$log"; exit 1; }
sleep 1
for control in 30 60 144; do
  printf '%-34s %-10s %s\n' "gdi, started at the default 30" "$control" "$(rate "$control")"
done
producer_stop
