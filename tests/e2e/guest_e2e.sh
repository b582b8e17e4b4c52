#!/usr/bin/env bash
# End to end: the real deskring.exe under Wine inside a synthetic guest. The
# native helper tests/e2e/guest_mirror makes a guest RAM file under /dev/shm,
# writes 4-level page tables into it, maps a region at the producer's own
# address onto scattered 4 KiB pages and mirrors the producer's region into
# them continuously (and the guest's control changes back). The native
# deskring-peek reads it with --guest-ram, knowing nothing but the file:
#   - snap: pixels equal the display's known content;
#   - control --fps through the guest's memory: acknowledged, and the
#     producer itself shows the new rate;
#   - --gva with the producer= address of the log line: the same region;
#   - stream --count 10: ten frames, numbers strictly increasing;
#   - restart: the producer ends (the mirror tears its page tables down, the
#     pages keep their content), the display changes, a new producer starts
#     (mapped onto other pages under a new base): a reader holding its handle
#     (Python attach_guest) never gets a frame that is not the content of the
#     region it was read from, and reaches the new region (generation 2 or
#     more).
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?the native build directory (make test sets it)}
W="$work"
NPEEK="$N/deskring-peek"
MIRROR="$N/tests/guest_mirror"
CHECK="$src/tests/e2e/paint_check.py"
need_files "$NPEEK" "$MIRROR" "$exe" "$build/tests/paint_window.exe"
die() { echo "FAIL: $*"; exit 1; }
RAM=/dev/shm/deskring-guest-e2e-$$.ram
on_exit_rm "$RAM"
gpeek() { "$NPEEK" --guest-ram "$RAM" "$@"; }
# mirror_ready N: waits (30 s) until the mirror has mapped its Nth region.
mirror_ready() {
  for _ in $(seq 300); do
    [ "$(grep -c 'mirror: ready' "$W/mirror.out")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

read -r DW DH < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
[ -n "$DW" ] || die "no display size"
paint_show pattern || die "paint_window did not come up: $(cat "$W/paint.out")"
producer_start "$W/p1.log"
producer_wait "$W/p1.log" "contract ready" || die "producer did not start: $(cat "$W/p1.log")"
"$MIRROR" "$RAM" 768 300 >"$W/mirror.out" 2>&1 &
on_exit_kill $!
mirror_ready 1 || die "mirror did not map the region: $(cat "$W/mirror.out")"
pass "mirror: $(grep 'mirror: ready' "$W/mirror.out" | tail -n 1)"

# ---- snap through guest memory
t0=$(date +%s%N)
gpeek snap "$W/g.png" --timeout-ms 10000 >"$W/snap.out" 2>"$W/err" || die "snap --guest-ram: $(cat "$W/err")"
t1=$(date +%s%N)
res=$(python3 "$CHECK" "$W/g.png" "$DW" "$DH" pattern)
case $res in match*) pass "snap --guest-ram: $res ($(( (t1 - t0) / 1000000 )) ms with the search)" ;; *) fail "snap --guest-ram: $res" ;; esac

# ---- control through guest memory reaches the producer
gpeek control --fps 12 --timeout-ms 5000 >"$W/ctl.out" 2>"$W/err" &&
  [ "$(kv acked <"$W/ctl.out")" = 1 ] && pass "control --fps 12 through the guest: acknowledged" ||
  fail "control --fps 12 through the guest: $(cat "$W/ctl.out" "$W/err")"
direct=$("$NPEEK" --pid-of deskring.exe status --interval-ms 100 | kv fps)
[ "$direct" = 12 ] && pass "the producer's own header shows fps=12" || fail "the producer's own fps is $direct"
via=$(gpeek status --interval-ms 100 | kv fps)
[ "$via" = 12 ] && pass "status --guest-ram: fps=12" || fail "status --guest-ram: fps=$via"

# ---- the log's address as the shortcut
GVA=$(sed -n 's/.*region: contract ready (producer=\(0x\)\{0,1\}\([0-9A-Fa-f]*\) .*/\2/p' "$W/p1.log" | tail -n 1)
gpeek --gva "$GVA" snap "$W/gva.png" --timeout-ms 5000 >/dev/null 2>"$W/err" &&
  python3 "$CHECK" "$W/gva.png" "$DW" "$DH" pattern >/dev/null && pass "--gva $GVA: the same region, the same pixels" ||
  fail "--gva $GVA: $(cat "$W/err")"
gpeek --gva "$(printf '%x' $((0x$GVA + 0x200000)))" status --interval-ms 1 >/dev/null 2>"$W/err"
rc=$?
[ $rc = 7 ] && pass "--gva of another address: exit 7 ($(head -n 1 "$W/err"))" || fail "--gva of another address: exit $rc"

# ---- stream
gpeek stream --count 10 --stats >/dev/null 2>"$W/stats" || fail "stream --guest-ram: $(tail -n 3 "$W/stats")"
nums=$(sed -n 's/^frame_number=\([0-9]*\).*/\1/p' "$W/stats" | tr '\n' ' ')
if [ "$(echo $nums | wc -w)" = 10 ] && echo $nums | tr ' ' '\n' | sort -n -c -u 2>/dev/null; then
  pass "stream --guest-ram: 10 frames, numbers increasing ($nums)"
else fail "stream --guest-ram: frames $nums"; fi

# ---- restart: a reader that holds its handle follows the new producer
export DESKRING_LIBRARY="$N/libdeskring_consumer.so" PYTHONPATH="$src/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
/usr/bin/python3 "$src/tests/e2e/guest_follow.py" "$RAM" 60 0.2 >"$W/reader.out" 2>&1 &
reader=$!
on_exit_kill $reader
for _ in $(seq 100); do grep -q "reader: ready" "$W/reader.out" && break; sleep 0.1; done
sleep 1
producer_stop
for _ in $(seq 100); do grep -q "mirror: producer gone" "$W/mirror.out" && break; sleep 0.1; done
paint_show solid 2080c0 || die "paint_window did not come up again"
producer_start "$W/p2.log"
producer_wait "$W/p2.log" "contract ready" || die "second producer did not start: $(cat "$W/p2.log")"
mirror_ready 2 || fail "mirror did not map the second region: $(cat "$W/mirror.out")"
wait $reader
grep -q "reader: followed" "$W/reader.out" && pass "restart: $(grep 'reader: frames' "$W/reader.out")" ||
  fail "restart: $(cat "$W/reader.out")"
gpeek snap "$W/g2.png" --timeout-ms 10000 >/dev/null 2>"$W/err" &&
  res=$(python3 "$CHECK" "$W/g2.png" "$DW" "$DH" solid 2080c0) && pass "snap after the restart: $res" ||
  fail "snap after the restart: $res $(cat "$W/err")"
finish
