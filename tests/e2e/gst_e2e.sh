#!/usr/bin/env bash
# End to end: the GStreamer element of the native build (deskringsrc, from
# the build tree through GST_PLUGIN_PATH) reading the real deskring.exe under
# Wine, in a GStreamer application of its own (tests/e2e/gst_frames: an
# appsink, one line per buffer):
#   - gdi, the known pattern on the display, by name: 30 buffers, the first
#     equal to the pattern pixel for pixel, PTS increasing and spaced as the
#     producer's publication times within 2 ms;
#   - from another Wine prefix: refused with the library's own message, which
#     names this prefix's producer;
#   - through the synthetic guest of the guest tests (tests/e2e/guest_mirror):
#     the pattern, pixel for pixel;
#   - the stand-in capture library cycling frame sizes, read by name and from
#     a region file kept as the producer's region (tests/e2e/region_file_mirror):
#     every size change renegotiated, every buffer whole at its caps' size;
#   - a recording scaled to fixed caps across those size changes, and the
#     frames shown in a window;
#   - the producer killed: the end of the stream within 1 s, and a recording
#     to H.264 in MP4 that stays playable.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?the native build directory (make test sets it)}
W=$work
FRAMES="$N/tests/gst_frames"
FILE_MIRROR="$N/tests/region_file_mirror"
GUEST_MIRROR="$N/tests/guest_mirror"
NPEEK="$N/deskring-peek"
CHECK="$src/tests/e2e/paint_check.py"
if [ ! -f "$N/gst/libgstdeskring.so" ]; then
  echo "skipped: the native build has no GStreamer element (GStreamer's development packages missing)"
  exit 77
fi
need_files "$FRAMES" "$FILE_MIRROR" "$GUEST_MIRROR" "$NPEEK" "$exe" "$build/tests/paint_window.exe" \
  "$build/tests/fake_nvfbc/full/NvFBC64.dll"
die() { echo "FAIL: $*"; exit 1; }
export GST_PLUGIN_PATH="$N/gst" GST_REGISTRY="$W/gst-registry.bin"
# frames DIR PROPERTY=VALUE...: the element with those properties until the
# end of its stream; DIR/frames.txt, DIR/first.ppm, DIR/out.
frames() {
  local dir=$1; shift
  mkdir -p "$dir"
  timeout 60 "$FRAMES" "$dir" "$@" >"$dir/out" 2>"$dir/err"
}

# ---- frame sizes that change, by name and through a region file
installed="$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll"
on_exit_rm "$installed"
cp "$build/tests/fake_nvfbc/full/NvFBC64.dll" "$installed"
EYES=nvfbc DESKRING_FAKE_NVFBC="sizes=640x480/320x200/800x600,size_every=12,rate=60" producer_start "$W/p2.log" 60
producer_wait "$W/p2.log" "contract ready" || die "nvfbc producer did not start: $(cat "$W/p2.log")"
REGION=/dev/shm/deskring-gst-e2e-$$.region
on_exit_rm "$REGION"
"$FILE_MIRROR" "$REGION" 120 >"$W/fmirror.out" 2>&1 &
on_exit_kill $!
for _ in $(seq 300); do grep -q 'mirror: ready' "$W/fmirror.out" && break; sleep 0.1; done
grep -q 'mirror: ready' "$W/fmirror.out" || fail "region file mirror: $(cat "$W/fmirror.out")"
i=0
for source in "process-name=deskring.exe" "file=$REGION"; do
  i=$((i + 1))
  d="$W/s$i"
  frames "$d" "$source" num-buffers=60 || fail "$source: $(cat "$d/out" "$d/err")"
  # Each buffer whole at its caps' size with one grab's content; grabs and
  # frame numbers increasing; the sizes seen in turn.
  res=$(awk '{ size = $4 "x" $5
      if ($7 != 1) bad = bad " " NR ":not-whole"
      if (NR > 1 && ($6 <= grab || $1 <= num)) bad = bad " " NR ":order"
      if (size != last) { changes++; seen[size] = 1 }
      last = size; grab = $6; num = $1 }
    END { k = 0; for (s in seen) k++
      if (bad != "") print "bad:" bad; else print "ok " NR " buffers, " changes - 1 " size changes, " k " sizes" }' "$d/frames.txt")
  case $res in
    "ok 60 buffers"*) changes=$(echo "$res" | awk '{print $4}')
      [ "$changes" -ge 2 ] && pass "$source: $res" || fail "$source: too few changes: $res" ;;
    *) fail "$source: $res" ;;
  esac
done
# A recording of one size whatever the desktop's: scaled to fixed caps
# before the encoder (pixel-aspect-ratio fixed too: videoscale letterboxes,
# and the muxer takes no change of caps), every frame decodes.
gst-launch-1.0 deskringsrc num-buffers=40 ! videoconvert ! videoscale ! video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1 ! \
  x264enc tune=zerolatency ! mp4mux ! filesink location="$W/fixed.mp4" >"$W/fixed.out" 2>&1 ||
  fail "fixed-size recording: $(tail -n 3 "$W/fixed.out")"
probe=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,width,height,nb_read_frames \
  -of csv=p=0 "$W/fixed.mp4" 2>&1)
[ "$probe" = "h264,640,360,40" ] && pass "recording scaled to 640x360 across size changes: $probe, no decoding error" ||
  fail "fixed-size recording: '$probe'"
producer_stop
rm -f "$installed"

read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
[ -n "$DW" ] || die "no display size"
paint_show pattern || die "paint_window did not come up: $(cat "$W/paint.out")"
EYES=gdi producer_start "$W/p1.log" 30
producer_wait "$W/p1.log" "contract ready" || die "producer did not start: $(cat "$W/p1.log")"

# ---- 30 buffers by name
frames "$W/a" num-buffers=30 || fail "30 buffers: $(cat "$W/a/out" "$W/a/err")"
n=$(wc -l <"$W/a/frames.txt")
[ "$n" = 30 ] && grep -q '^eos ' "$W/a/out" && pass "num-buffers=30: 30 buffers, then the end of the stream" ||
  fail "num-buffers=30: $n buffers, $(tail -n 1 "$W/a/out")"
res=$(python3 "$CHECK" "$W/a/first.ppm" "$DW" "$DH" pattern)
case $res in match*) pass "first buffer: the pattern, $res" ;; *) fail "first buffer: $res" ;; esac
# Each pair of buffers: PTS later, by the producer's interval within 2 ms.
res=$(awk 'NR > 1 {
    dp = $2 - pts; dt = $3 - ts; d = dp - dt; if (d < 0) d = -d
    if ($2 <= pts || $3 <= ts) bad = bad " " NR ":not-increasing"
    else if (d > 2000000) bad = bad " " NR ":" int(d / 1000) "us"
    if (d > worst) worst = d
  } { pts = $2; ts = $3 }
  END { if (bad != "") print "off:" bad; else printf "ok worst %.3f ms\n", worst / 1e6 }' "$W/a/frames.txt")
case $res in ok*) pass "PTS increasing, spaced as the producer's times ($res)" ;; *) fail "PTS: $res" ;; esac
awk '$2 < 0 || $2 > 60e9 { bad = 1 } END { exit bad }' "$W/a/frames.txt" &&
  pass "PTS on the pipeline's running time" || fail "PTS: $(head -n 2 "$W/a/frames.txt")"

# ---- shown in a window (the X display of this session)
timeout 60 gst-launch-1.0 deskringsrc num-buffers=20 ! videoconvert ! autovideosink >"$W/window.out" 2>&1 &&
  grep -q "Got EOS" "$W/window.out" && pass "autovideosink: 20 frames shown, then the end of the stream" ||
  fail "autovideosink: $(tail -n 4 "$W/window.out")"

# ---- from another Wine prefix: refused as the library refuses it
OTHER=$W/other-prefix
mkdir -p "$OTHER"
want=$(WINEPREFIX=$OTHER "$NPEEK" --pid-of deskring.exe pid 2>&1 >/dev/null | sed 's/^peek: //')
WINEPREFIX=$OTHER frames "$W/c" timeout-ms=0
rc=$?
got=$(sed -n 's/^error: //p' "$W/c/out")
LPID=$(linux_pids deskring.exe | head -n 1)
# Producers of other sessions on this machine come and go between the two
# calls: the first part of the messages is compared, and both name ours.
if [ $rc = 2 ] && [ -n "$got" ] && [ "${got%%;*}" = "${want%%;*}" ] &&
   printf '%s' "$got" | grep -q "pid $LPID in $WINEPREFIX" && printf '%s' "$want" | grep -q "pid $LPID in $WINEPREFIX"; then
  pass "another prefix: refused with the library's message ($got)"
else
  fail "another prefix: exit $rc, '$got', the library says '$want'"
fi

# ---- through the synthetic guest
RAM=/dev/shm/deskring-gst-e2e-$$.ram
on_exit_rm "$RAM"
"$GUEST_MIRROR" "$RAM" 768 120 >"$W/gmirror.out" 2>&1 &
on_exit_kill $!
for _ in $(seq 300); do grep -q 'mirror: ready' "$W/gmirror.out" && break; sleep 0.1; done
if grep -q 'mirror: ready' "$W/gmirror.out"; then
  frames "$W/g" guest-ram="$RAM" machine=q35 num-buffers=3 || fail "guest: $(cat "$W/g/out" "$W/g/err")"
  res=$(python3 "$CHECK" "$W/g/first.ppm" "$DW" "$DH" pattern)
  case $res in match*) pass "guest RAM: the pattern, $res" ;; *) fail "guest RAM: $res" ;; esac
  [ "$(wc -l <"$W/g/frames.txt")" = 3 ] && sort -n -c -u -k2,2 "$W/g/frames.txt" 2>/dev/null &&
    pass "guest RAM: 3 buffers, PTS increasing" || fail "guest RAM: $(cat "$W/g/frames.txt")"
else
  fail "guest mirror did not map the region: $(cat "$W/gmirror.out")"
fi

# ---- the producer killed: the end of the stream within 1 s, and a recording
# to H.264 in MP4 that is whole
mkdir -p "$W/k"
"$FRAMES" "$W/k" >"$W/k/out" 2>"$W/k/err" &
reader=$!
on_exit_kill $reader
gst-launch-1.0 deskringsrc ! videoconvert ! x264enc tune=zerolatency ! mp4mux ! filesink location="$W/k/rec.mp4" \
  >"$W/k/rec.out" 2>&1 &
recorder=$!
on_exit_kill $recorder
for _ in $(seq 100); do grep -q '^buffer 5$' "$W/k/out" && break; sleep 0.05; done
grep -q '^buffer 5$' "$W/k/out" || fail "before the kill: $(cat "$W/k/out" "$W/k/err")"
sleep 1
t0=$(date +%s%N)
kill -KILL "$producer"
wait "$producer" 2>/dev/null
producer=""
for _ in $(seq 100); do kill -0 $reader 2>/dev/null || break; sleep 0.05; done
wait $reader
rc=$?
t1=$(sed -n 's/^eos realtime_ns=//p' "$W/k/out")
if [ $rc = 0 ] && [ -n "$t1" ] && [ $(( (t1 - t0) / 1000000 )) -lt 1000 ]; then
  pass "producer killed: end of stream after $(( (t1 - t0) / 1000000 )) ms"
else
  fail "producer killed: exit $rc, $(tail -n 2 "$W/k/out"), $(tail -n 3 "$W/k/err")"
fi
for _ in $(seq 100); do kill -0 $recorder 2>/dev/null || break; sleep 0.1; done
wait $recorder
rc=$?
probe=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,width,height,nb_read_frames \
  -of csv=p=0 "$W/k/rec.mp4" 2>&1)
IFS=, read -r codec pw ph nread <<<"$probe"
if [ $rc = 0 ] && [ "$codec" = h264 ] && [ "$pw" = "$DW" ] && [ "$ph" = "$DH" ] && [ "${nread:-0}" -gt 10 ]; then
  pass "recording to H.264 in MP4: ended with the producer, playable ($nread frames, ${pw}x$ph)"
else
  fail "recording: gst-launch exit $rc, ffprobe '$probe', $(tail -n 3 "$W/k/rec.out")"
fi
finish
