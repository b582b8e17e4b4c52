#!/usr/bin/env bash
# Runs last in the Wine suite: no Wine process that the suite's tests started
# may outlive them. Counted are the processes of this session (they carry its
# DESKRING_XVFB_PID) that run in another Wine prefix than the session's (a
# test's own prefix, often removed by now), or that run one of the build's
# programs in the session's prefix. The session's own wineserver and Wine's
# services of its prefix stay: the session ends them. What remains after
# 10 s is named and failed; then it is ended by its pid.
set -u
xvfb=${DESKRING_XVFB_PID:-}
own=${WINEPREFIX:?run inside tools/wine-session.sh}
build=${DESKRING_BUILD:?}
[ -n "$xvfb" ] || { echo "skipped: the session has no display of its own to tell its processes by"; exit 0; }
names=$(find "$build" -maxdepth 3 -name '*.exe' -printf '%f\n' | tr 'A-Z' 'a-z' | sort -u)
# This script's ancestors (ctest, the session) carry the same environment.
ancestors=" $$ "
p=$$
while [ "$p" -gt 1 ]; do
  p=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null)
  [ -n "$p" ] || break
  ancestors+="$p "
done
left() {
  local d pid env prefix argv0 base
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    case $ancestors in *" $pid "*) continue ;; esac
    env=$(tr '\0' '\n' <"$d/environ" 2>/dev/null) || continue
    grep -qx "DESKRING_XVFB_PID=$xvfb" <<<"$env" || continue
    prefix=$(sed -n 's/^WINEPREFIX=//p' <<<"$env")
    [ -n "$prefix" ] || continue
    argv0=$(tr '\0' '\n' <"$d/cmdline" 2>/dev/null | head -n 1)
    base=$(printf '%s' "${argv0##*[\\/]}" | tr 'A-Z' 'a-z')
    if [ "$prefix" != "$own" ] || grep -qxF -- "$base" <<<"$names"; then
      echo "$pid $prefix $argv0"
    fi
  done
}
end=$((SECONDS + 10))
while :; do
  [ -z "$(left)" ] && { echo "ok: no process of the suite's tests left"; exit 0; }
  [ $SECONDS -lt $end ] || break
  sleep 0.5
done
echo "FAIL: processes the tests started are still running (pid, Wine prefix, program):"
list=$(left)
echo "$list" | sed 's/^/  /'
for pid in $(echo "$list" | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null; done
exit 1
