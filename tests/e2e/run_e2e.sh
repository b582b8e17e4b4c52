#!/usr/bin/env bash
# End to end under Wine: `make run` beside other Wine sessions.
#   - at "running" it prints the producer's Linux pid, its Wine prefix and a
#     ready line; the ready line, run as printed, reads the producer;
#   - another session of the same prefix (what make test, make bench and
#     make guest-vm start) comes and goes, and the producer lives on;
#   - when make run ends, no process of its prefix remains.
. "$(dirname "$0")/lib.sh"
N=${DESKRING_NATIVE_BUILD:?DESKRING_NATIVE_BUILD not set}
W=$work
need_files "$N/deskring-peek" "$exe"
prefix=$W/run-prefix
# Processes whose environment names this prefix.
prefix_pids() {
  local d
  for d in /proc/[0-9]*; do
    { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$prefix" && echo "${d#/proc/}"
  done
}
mk=""
end_run() {
  [ -n "$mk" ] && { kill -TERM -- "-$mk" 2>/dev/null; wait "$mk" 2>/dev/null; }
  _lib_cleanup
}
on_exit_prefix "$prefix"
trap end_run EXIT

# In a process group of its own, so that a failed test ends all of it.
WINEPREFIX=$prefix RUN_SECONDS=30 setsid make -s -C "$src" run BUILD_DIR="$build" NATIVE_BUILD_DIR="$N" \
  >"$W/run.out" 2>&1 </dev/null &
mk=$!
for _ in $(seq 1 1200); do
  grep -q "^run: ready: " "$W/run.out" && break
  kill -0 "$mk" 2>/dev/null || break
  sleep 0.1
done
ready=$(sed -n 's/^run: ready: //p' "$W/run.out")
[ -n "$ready" ] || { fail "no ready line: $(tail -n 20 "$W/run.out")"; finish; }
pid=$(sed -n 's/^run: deskring.exe runs as Linux pid \([0-9]*\) in the Wine prefix \(.*\)$/\1/p' "$W/run.out")
shown=$(sed -n 's/^run: deskring.exe runs as Linux pid \([0-9]*\) in the Wine prefix \(.*\)$/\2/p' "$W/run.out")
[ -n "$pid" ] && [ "$shown" = "$prefix" ] && tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1 | grep -q 'deskring\.exe$' &&
  tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$prefix" &&
  pass "make run names its producer: Linux pid $pid in $shown" || fail "pid line: $(grep '^run: ' "$W/run.out")"

# The ready line as printed, from the source tree (as a user pastes it there).
(cd "$src" && eval "$ready") >"$W/ready.out" 2>&1
rc=$?
[ "$rc" = 0 ] && [ "$(kv status_name "$W/ready.out")" = running ] &&
  pass "the ready line reads it: $ready" || fail "ready line '$ready': exit $rc, $(cat "$W/ready.out")"

# Another session of the same prefix starts and ends meanwhile.
WINEPREFIX=$prefix "$src/tools/wine-session.sh" "$build" true >"$W/other.out" 2>&1
rc=$?
sleep 1
st=$(sed -n 's/.*) \([A-Z]\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)
[ "$rc" = 0 ] && [ -n "$st" ] && [ "$st" != Z ] && (cd "$src" && eval "$ready") >"$W/after.out" 2>&1 &&
  pass "the producer lives on after another session of its prefix ended" ||
  fail "after another session (exit $rc, $(cat "$W/other.out")): producer state '${st:-gone}', $(cat "$W/after.out" 2>/dev/null)"

# make run ends by itself (RUN_SECONDS), and takes its prefix's processes with it.
for _ in $(seq 1 900); do kill -0 "$mk" 2>/dev/null || break; sleep 0.1; done
wait "$mk"
rc=$?
mk=""
left=$(prefix_pids | tr '\n' ' ')
[ "$rc" = 0 ] && [ -z "$left" ] && pass "make run ended with 0, nothing of its prefix left" ||
  fail "make run: exit $rc, left: ${left:-none}; $(tail -n 5 "$W/run.out")"
finish
