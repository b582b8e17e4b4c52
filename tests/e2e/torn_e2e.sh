#!/usr/bin/env bash
# End to end: the counter check is what keeps torn frames out. The real
# producer publishes 240 frames a second from the capture stand-in (every
# pixel of a frame holds its grab number); every other read of a consumer is
# held up halfway through its pixels until the producer has published three
# more frames, so the slot is rewritten under it.
#   - A careless consumer that copies latest_slot's descriptor and pixels with
#     no counter check accepts torn frames (its content check sees two grab
#     numbers in one frame).
#   - The consumer library, through the same held-up reads, refuses every
#     overtaken read and accepts only whole frames.
# Runs inside tools/wine-session.sh with DESKRING_BUILD set; the stand-in is
# installed as the prefix's system32\NvFBC64.dll and removed on every exit.
. "$(dirname "$0")/lib.sh"
: "${WINEPREFIX:?}"
reader="$build/tests/soak_reader.exe"
fake="$build/tests/fake_nvfbc/full/NvFBC64.dll"
installed="$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll"
need_files "$exe" "$peek" "$reader" "$fake"
on_exit_rm "$installed"

# field NAME: the number after NAME in the last reader summary.
field() { sed -n "s/.*[ :,]$1 \([0-9][0-9]*\).*/\1/p" <<<"$summary"; }

cp "$fake" "$installed"
log="$work/producer.log"
cd "$work" || exit 1
EYES=nvfbc DESKRING_FAKE_NVFBC="width=1280,height=720,rate=240" producer_start "$log" 500
producer_wait "$log" '^eyes(nvfbc): session up' || { cat "$log"; echo "FAIL: the producer did not start"; exit 1; }
pid=$(producer_pid)
[ -n "$pid" ] || { echo "FAIL: the producer's process id not found"; exit 1; }

# read_frames ARGS...: 8 s of reading, every other read held up; summary in $summary.
read_frames() {
  summary=$(timeout 120 "$WINE" "$reader" --pid "$pid" --log "$(winpath "$log")" --seconds 8 --size 1280x720 \
    --lap-every 2 --min-frames 5 "$@" 2>"$work/reader.err")
  reader_rc=$?
  echo "    $summary"
  head -4 "$work/reader.err" | sed 's/^/    /'
}

read_frames --naive
torn=$(field 'torn accepted') lapped=$(field lapped)
if [ "$reader_rc" = 1 ] && [ "${torn:-0}" -ge 1 ] && [ "${lapped:-0}" -ge 1 ]; then
  pass "without the counter check, $torn of $lapped overtaken reads were accepted torn"
else
  fail "the careless reader (exit $reader_rc) accepted ${torn:-?} torn frames in ${lapped:-?} overtaken reads"
fi

read_frames
torn=$(field 'torn accepted') lapped=$(field lapped) refused=$(field 'lapped refused') verified=$(field verified)
if [ "$reader_rc" = 0 ] && [ "$torn" = 0 ] && [ "${lapped:-0}" -ge 1 ] && [ "$refused" = "$lapped" ] &&
  [ "${verified:-0}" -ge 5 ]; then
  pass "with the counter check, all $lapped overtaken reads refused, $verified whole frames verified"
else
  fail "the library reader (exit $reader_rc): torn ${torn:-?}, overtaken ${lapped:-?}, refused ${refused:-?}, verified ${verified:-?}"
fi

kill -0 "$producer" 2>/dev/null || fail "the producer is gone"
finish
