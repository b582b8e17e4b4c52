#!/usr/bin/env bash
# End to end, nvfbc backend: deskring.exe with EYES=nvfbc and the stand-in
# capture library installed as the prefix's system32\NvFBC64.dll, steered by
# DESKRING_FAKE_NVFBC (keys in tests/e2e/fake_nvfbc/fake_nvfbc.h), and
# ring_reader.exe in a process of its own checking every frame it reads.
#
# Runs inside tools/wine-session.sh (WINE, WINEPREFIX, DISPLAY set) with
# DESKRING_BUILD pointing at the build tree. Script tests run one at a time,
# so no other test sees the installed library; it is removed on every exit.
. "$(dirname "$0")/lib.sh"
reader="$build/tests/ring_reader.exe"
fake="$build/tests/fake_nvfbc"
: "${WINEPREFIX:?}"
installed="$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll"
need_files "$exe" "$reader" "$fake/full/NvFBC64.dll" "$fake/no_global_flags/NvFBC64.dll" "$fake/no_enable/NvFBC64.dll"
on_exit_rm "$installed"
mkdir -p "$work/cwd"

install_variant() { cp "$fake/$1/NvFBC64.dll" "$installed"; }
uninstall() { rm -f "$installed"; }
# The backend's own lines and the entry's lines about backends.
eyes_lines() { grep -a -E '^(eyes|fake_nvfbc)' "$1"; }

# ---- init paths: EYES=nvfbc, so a failed init ends the program with 1 ---------
# init_case NAME SCENARIO EXPECTED-LINE...
init_case() {
  local name=$1 scenario=$2; shift 2
  local log="$work/init.log" rc expect got
  (cd "$work/cwd" && EYES=nvfbc DESKRING_FAKE_NVFBC="$scenario" timeout 60 "$WINE" "$exe" 2>"$log")
  rc=$?
  expect=$(printf '%s\n' "eyes: trying nvfbc" "$@" "eyes: nvfbc unavailable" "eyes: no capture backend available")
  got=$(eyes_lines "$log")
  if [ "$rc" = 1 ] && [ "$got" = "$expect" ]; then
    pass "$name"
  else
    fail "$name: exit $rc, lines:"; sed 's/^/    /' "$log"
  fi
}

uninstall
init_case "no library anywhere" "" "eyes(nvfbc): LoadLibrary NvFBC64.dll failed (126)"
# A copy in the current directory alone is not loaded: only system32 is searched.
cp "$fake/full/NvFBC64.dll" "$work/cwd/NvFBC64.dll"
init_case "library only in the current directory" "" "eyes(nvfbc): LoadLibrary NvFBC64.dll failed (126)"
rm -f "$work/cwd/NvFBC64.dll"

install_variant no_enable
init_case "required export missing" "" "eyes(nvfbc): missing exports"
install_variant full
init_case "NvFBC_Enable fails" "enable=-1" "eyes(nvfbc): NvFBC_Enable failed"
init_case "status query fails" "status=-5" "eyes(nvfbc): capture NOT possible on this GPU/license"
init_case "capture not possible" "possible=0" "eyes(nvfbc): capture NOT possible on this GPU/license"
init_case "create fails" "create=-1" "eyes(nvfbc): CreateEx/ToSysSetUp failed"
init_case "create gives no interface" "no_iface=1" "eyes(nvfbc): CreateEx/ToSysSetUp failed"
init_case "set-up fails" "setup=-9" "eyes(nvfbc): CreateEx/ToSysSetUp failed"
init_case "set-up gives no buffer" "no_buffer=1" "eyes(nvfbc): CreateEx/ToSysSetUp failed"
init_case "bad scenario text" "width=12x,rate=1" "fake_nvfbc: bad scenario at 'width=12x,rate=1'" \
  "eyes(nvfbc): NvFBC_Enable failed"

# ---- running producer ------------------------------------------------------------
# start_producer SCENARIO [FPS]
start_producer() {
  log="$work/producer.log"
  cd "$work/cwd" || exit 1
  EYES=nvfbc DESKRING_FAKE_NVFBC="$1" producer_start "$log" ${2:-}
  cd - >/dev/null || exit 1
}
# read_frames SECONDS READER-ARGS...: runs the reader, leaves its summary in $summary.
read_frames() {
  local secs=$1; shift
  summary=$(timeout $((secs + 60)) "$WINE" "$reader" --image deskring.exe --log "$(winpath "$log")" \
    --seconds "$secs" "$@" 2>"$work/reader.err")
  reader_rc=$?
  echo "    $summary"
  sed 's/^/    /' "$work/reader.err"
}
# field NAME: the number after NAME in the reader's summary.
field() { sed -n "s/.*[ ,]$1 \([0-9.]*\).*/\1/p" <<<"$summary"; }
# After each run: the stand-in accepted every record, and the producer is
# still running (a fault would leave Wine's "Unhandled" line in the log).
after_run() {
  if grep -a -q '^fake_nvfbc:' "$log"; then fail "$1: the stand-in rejected a record"; grep -a '^fake_nvfbc:' "$log" | head -5; fi
  if ! kill -0 "$producer" 2>/dev/null || grep -a -q 'Unhandled' "$log"; then
    fail "$1: the producer died"; tail -5 "$log"
  fi
}

# 1. Frames at the stand-in's size and content, read at full speed for 22 s by
#    another process while the producer publishes fast (240 grabs a second,
#    frame rate 500). The reader reads in 64 KiB pieces so that its reads
#    overlap publications and slots are rewritten under it now and then (a
#    whole read is served in one piece, faster than the producer can lap it):
#    no torn frame accepted, backend 1, no cursor drawn (every pixel is the
#    stand-in's), buffer row padding never published.
install_variant full
start_producer "width=1280,height=720,pad=48,rate=240,iface=0xabcd1234" 500
if command -v xdotool >/dev/null 2>&1; then
  DISPLAY=${DISPLAY:-} xdotool mousemove 300 200 >/dev/null 2>&1 || true
fi
read_frames 22 --backend 1 --size 1280x720 --content grab --min-frames 50 --chunk 65536
if [ "$reader_rc" = 0 ] && [ "$(field 'torn accepted')" = 0 ] && [ "$(field verified)" = "$(field 'frames read')" ]; then
  pass "22 s of frames, all verified"
else
  fail "reader at full speed (exit $reader_rc)"
fi
expect=$(printf '%s\n' "eyes: trying nvfbc" "eyes(nvfbc): session up (ToSys ARGB/BGRA), iface=0xabcd1234")
[ "$(eyes_lines "$log")" = "$expect" ] && pass "session up line" || { fail "session up line"; eyes_lines "$log"; }
after_run "full-speed run"
producer_stop
fullspeed_summary=$summary

# 2. Invalidated sessions (-3 every 40 grabs, reopening failing twice each
#    time, and a -7 with the must-recreate word every 25) recover; frames keep
#    flowing, their numbers without gaps beyond what a busy machine explains.
start_producer "width=800,height=600,rate=60,invalidate=40,reopen_fail=2,fail=25,fail_code=-7,fail_recreate=1" 20
read_frames 20 --backend 1 --size 800x600 --content grab --min-frames 100
n3=$(grep -a -c '^eyes(nvfbc): session invalidated (r=-3), recreating$' "$log")
n7=$(grep -a -c '^eyes(nvfbc): session invalidated (r=-7), recreating$' "$log")
new=$(field new); gaps=$(field gaps)
if [ "$reader_rc" = 0 ] && [ "$n3" -ge 5 ] && [ "$n7" -ge 5 ] && [ "$gaps" -le $((new / 10)) ]; then
  pass "recovered from $n3 invalidations and $n7 flagged failures, $new frames, $gaps gaps"
else
  fail "recovery: reader exit $reader_rc, r=-3 lines $n3, r=-7 lines $n7, new $new, gaps $gaps"
fi
after_run "invalidations"
producer_stop

# 3. Failures without the must-recreate word pause, empty frames are skipped,
#    and the word set after successful grabs is ignored: no recreation at all.
start_producer "width=640,height=480,rate=60,fail=5,zero=7,flag_ok=1"
read_frames 5 --backend 1 --size 640x480 --content grab --min-frames 20
n=$(grep -a -c 'session invalidated' "$log")
if [ "$reader_rc" = 0 ] && [ "$n" = 0 ]; then pass "plain failures and flagged frames: no recreation"
else fail "plain failures: reader exit $reader_rc, $n invalidation lines"; fi
after_run "plain failures"
producer_stop

# 4. Frames of changing size, also through the library without
#    NvFBC_SetGlobalFlags.
install_variant no_global_flags
start_producer "sizes=640x480/1280x720/320x200,size_every=20,rate=60"
read_frames 6 --backend 1 --size 640x480 --size 1280x720 --size 320x200 --content grab --min-frames 30
if [ "$reader_rc" = 0 ] && [ "$(field sizes)" = 3 ]; then pass "changing sizes without NvFBC_SetGlobalFlags"
else fail "changing sizes: reader exit $reader_rc"; fi
after_run "changing sizes"
producer_stop

echo "full-speed run: $fullspeed_summary"
finish
