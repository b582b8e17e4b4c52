#!/usr/bin/env bash
# End to end, bad command-line and environment input on the real producer
# (the exit paths with no backend are checked in app_e2e.sh; here the
# producer runs):
#   - the frame rate in effect for odd arguments, read from the producer
#     header of a running producer (EYES=gdi): absent or below 1 gives 30,
#     otherwise what the runtime's atoi makes of the text (printed by
#     tests/soak/atoi_probe.cpp, built with the same runtime), and the
#     producer runs and publishes;
#   - EYES in any letter case names the backend: GDI, Gdi, gDI start gdi
#     (backend_id 3), NVFBC and Nvfbc try nvfbc only, DDA and dDa try dda
#     only; a long value that merely begins with a name tries nothing.
# Runs inside tools/wine-session.sh with DESKRING_BUILD set. No capture
# library is installed in the prefix while script tests run, so nvfbc and,
# under Wine, dda are unavailable and those runs end with status 1.
set -u
build=${DESKRING_BUILD:?DESKRING_BUILD not set}
: "${WINE:?run inside tools/wine-session.sh}"
exe="$build/deskring.exe"
peek="$build/deskring-peek.exe"
probe="$build/tests/atoi_probe.exe"
for f in "$exe" "$peek" "$probe"; do [ -f "$f" ] || { echo "FAIL: $f not built"; exit 1; }; done
work=$(mktemp -d)
producer=""
failures=0
stop_producer() {
  [ -n "$producer" ] || return 0
  kill "$producer" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$producer" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$producer" 2>/dev/null
  wait "$producer" 2>/dev/null
  producer=""
}
cleanup() { stop_producer; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
kv() { sed -n "s/^$1=//p" <"$2" | tail -n 1; }
show() { printf '%s (%d chars)' "'${1:0:14}'" "${#1}"; }

# start EYES ARG...: a producer in the background; waits for its backend's
# first line or its exit. Sets $log, $producer, $running (1 or 0).
start() {
  local eyes=$1; shift
  log="$work/producer.log"
  : >"$log"
  EYES=$eyes "$WINE" "$exe" "$@" 2>"$log" </dev/null &
  producer=$!
  running=0
  exit_status=""
  for _ in $(seq 300); do
    if grep -q -e '^eyes(gdi): desktop' "$log"; then running=1; return; fi
    kill -0 "$producer" 2>/dev/null || { wait "$producer"; exit_status=$?; producer=""; return; }
    sleep 0.1
  done
}

# header: one measured status of the running producer into $work/status.
header() {
  local pid
  pid=$("$WINE" "$peek" --pid-of deskring.exe pid | sed -n 's/^pid=//p')
  "$WINE" "$peek" --pid "$pid" --log "$log" status --interval-ms 800 >"$work/status" 2>&1
}

# ---- the frame rate in effect ---------------------------------------------------------
nines=$(head -c 5000 /dev/zero | tr '\0' '9')
letters=$(head -c 10000 /dev/zero | tr '\0' 'x')
# argument, documented frame rate ("atoi": what the runtime's atoi gives, or
# 30 when that is below 1)
cases=("" 30 "0" 30 "-5" 30 "abc" 30 "12abc" 12 "99999999999" atoi "$nines" atoi "$letters" 30)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  arg=${cases[i]} want=${cases[i + 1]}
  if [ "$want" = atoi ]; then
    raw=$("$WINE" "$probe" "$arg" | tr -d '\r')
    case $raw in '' | *[!0-9-]*) bad "atoi probe for $(show "$arg") printed '$raw'"; continue ;; esac
    want=$raw
    [ "$want" -ge 1 ] || want=30
    echo "    atoi gives $raw for $(show "$arg") on this runtime: frame rate $want"
  fi
  start gdi "$arg" extra ignored
  if [ "$running" != 1 ]; then
    bad "argument $(show "$arg"): the producer did not start"; sed 's/^/    /' "$log" | head -5
    stop_producer
    continue
  fi
  header
  fps=$(kv fps "$work/status") st=$(kv status "$work/status") alive=$(kv heartbeat_alive "$work/status")
  frames=$(kv frame_count "$work/status")
  if [ "$fps" = "$want" ] && [ "$st" = 1 ] && [ "$alive" = 1 ] && [ "${frames:-0}" -ge 1 ]; then
    ok "argument $(show "$arg"): fps $fps, running, $frames frames"
  else
    bad "argument $(show "$arg"): fps '$fps' (expected $want), status '$st', heartbeat_alive '$alive', frames '$frames'"
  fi
  stop_producer
done

# ---- EYES in any letter case -------------------------------------------------------------
trying() { grep -a '^eyes: trying ' "$log" | tr '\n' ';'; }
for eyes in GDI Gdi gDI; do
  start "$eyes"
  if [ "$running" = 1 ]; then
    header
    b=$(kv backend_id "$work/status") st=$(kv status "$work/status")
    if [ "$(trying)" = "eyes: trying gdi;" ] && [ "$b" = 3 ] && [ "$st" = 1 ]; then
      ok "EYES=$eyes starts gdi (backend_id 3, running)"
    else
      bad "EYES=$eyes: tried '$(trying)', backend_id '$b', status '$st'"
    fi
  else
    bad "EYES=$eyes: gdi did not start"; sed 's/^/    /' "$log" | head -5
  fi
  stop_producer
done
for pair in NVFBC:nvfbc Nvfbc:nvfbc DDA:dda dDa:dda; do
  eyes=${pair%%:*} name=${pair#*:}
  start "$eyes"
  if [ "$running" = 0 ] && [ "${exit_status:-}" = 1 ] && [ "$(trying)" = "eyes: trying $name;" ] &&
    grep -q "^eyes: $name unavailable$" "$log" && grep -q '^eyes: no capture backend available$' "$log"; then
    ok "EYES=$eyes tries $name only, then exits 1"
  else
    bad "EYES=$eyes: running $running, exit '${exit_status:-}', tried '$(trying)'"; sed 's/^/    /' "$log" | head -8
  fi
  stop_producer
done
long_gdi="gdi$(head -c 9997 /dev/zero | tr '\0' ' ')"
start "$long_gdi"
if [ "$running" = 0 ] && [ "${exit_status:-}" = 1 ] && [ -z "$(trying)" ]; then
  ok "EYES='gdi' followed by spaces (10000 chars) tries nothing, exits 1"
else
  bad "EYES='gdi' + spaces: running $running, exit '${exit_status:-}', tried '$(trying)'"
fi
stop_producer

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "input checks passed"
