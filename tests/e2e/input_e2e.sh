#!/usr/bin/env bash
# End to end, bad command-line and environment input on the real producer
# (the exit paths with no backend are checked in app_e2e.sh; here the
# producer runs):
#   - the frame rate in effect for odd arguments, read from the producer
#     header of a running producer (EYES=gdi), against a table of inputs and
#     the rates they are known to give (absent or below 1: 30; otherwise the
#     leading decimal digits), and the producer runs and publishes;
#   - EYES in any letter case names the backend: GDI, Gdi, gDI start gdi
#     (backend_id 3), NVFBC and Nvfbc try nvfbc only, DDA and dDa try dda
#     only; a long value that merely begins with a name tries nothing.
# Runs inside tools/wine-session.sh with DESKRING_BUILD set. No capture
# library is installed in the prefix while script tests run, so nvfbc and,
# under Wine, dda are unavailable and those runs end with status 1.
. "$(dirname "$0")/lib.sh"
probe="$build/tests/atoi_probe.exe"
need_files "$exe" "$peek" "$probe"
log="$work/producer.log"
show() { printf '%s (%d chars)' "'${1:0:14}'" "${#1}"; }

# start EYES ARG...: a producer in the background; waits for its backend's
# first line or its exit. Sets $running (1 or 0) and, after an exit,
# $exit_status.
start() {
  local eyes=$1; shift
  EYES=$eyes producer_start "$log" "$@"
  running=0
  exit_status=""
  producer_wait "$log" '^eyes(gdi): desktop'
  case $? in 0) running=1 ;; 1) exit_status=$producer_status ;; esac
}

# header: one measured status of the running producer into $work/status.
# What is checked here is the producer, so a peek that never attached (no
# "pid=" line: its process did not start, or the lookup failed) while the
# producer still runs is started once more, its first message shown; a
# sample that attached is never taken again.
header() {
  local try
  for try in 1 2; do
    "$WINE" "$peek" --pid "$(producer_pid)" --log "$log" status --interval-ms 800 >"$work/status" 2>&1
    grep -q '^pid=' "$work/status" && return 0
    kill -0 "$producer" 2>/dev/null || return 0
    [ "$try" = 1 ] && sed 's/^/    peek did not attach, once more: /' "$work/status" | head -3
  done
}

# ---- the frame rate in effect ---------------------------------------------------------
nines=$(head -c 5000 /dev/zero | tr '\0' '9')
letters=$(head -c 10000 /dev/zero | tr '\0' 'x')
# Argument and the frame rate it is known to give. Written out, not computed:
# the leading blanks and sign, then the leading decimal digits, and 30 when
# there is no argument or the number is below 1.
#
# One kind of input has no value of its own here: a number outside the
# 32-bit range, where what atoi gives is the runtime's own (it may wrap
# around or saturate). For those rows ("runtime") the value comes from
# tests/e2e/atoi_probe.cpp, built with the product's runtime, and the test
# then checks the rule for it: 30 when that is below 1, else that value.
cases=(
  "" 30  "0" 30  "-5" 30  "abc" 30  "12abc" 12  " 60" 60  "+7" 7  "1e3" 1  "0x10" 30
  "2147483647" 2147483647  "-2147483648" 30  "$letters" 30
  "99999999999" runtime  "$nines" runtime
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  arg=${cases[i]} want=${cases[i + 1]}
  if [ "$want" = runtime ]; then
    raw=$("$WINE" "$probe" "$arg" | tr -d '\r')
    case $raw in '' | *[!0-9-]*) fail "atoi probe for $(show "$arg") printed '$raw'"; continue ;; esac
    want=$raw
    [ "$want" -ge 1 ] || want=30
    echo "    the runtime's atoi gives $raw for $(show "$arg"): frame rate $want"
  fi
  start gdi "$arg" extra ignored
  if [ "$running" != 1 ]; then
    fail "argument $(show "$arg"): the producer did not start"; sed 's/^/    /' "$log" | head -5
    producer_stop
    continue
  fi
  header
  fps=$(kv fps "$work/status") st=$(kv status "$work/status") alive=$(kv heartbeat_alive "$work/status")
  frames=$(kv frame_count "$work/status")
  if [ "$fps" = "$want" ] && [ "$st" = 1 ] && [ "$alive" = 1 ] && [ "${frames:-0}" -ge 1 ]; then
    pass "argument $(show "$arg"): fps $fps, running, $frames frames"
  else
    fail "argument $(show "$arg"): fps '$fps' (expected $want), status '$st', heartbeat_alive '$alive', frames '$frames'"
    sed 's/^/    peek: /' "$work/status" | head -5
    kill -0 "$producer" 2>/dev/null || echo "    the producer is no longer running; its log:"
    tail -n 5 "$log" | sed 's/^/    log: /'
  fi
  producer_stop
done

# ---- EYES in any letter case -------------------------------------------------------------
trying() { grep -a '^eyes: trying ' "$log" | tr '\n' ';'; }
for eyes in GDI Gdi gDI; do
  start "$eyes"
  if [ "$running" = 1 ]; then
    header
    b=$(kv backend_id "$work/status") st=$(kv status "$work/status")
    if [ "$(trying)" = "eyes: trying gdi;" ] && [ "$b" = 3 ] && [ "$st" = 1 ]; then
      pass "EYES=$eyes starts gdi (backend_id 3, running)"
    else
      fail "EYES=$eyes: tried '$(trying)', backend_id '$b', status '$st'"
    fi
  else
    fail "EYES=$eyes: gdi did not start"; sed 's/^/    /' "$log" | head -5
  fi
  producer_stop
done
for pair in NVFBC:nvfbc Nvfbc:nvfbc DDA:dda dDa:dda; do
  eyes=${pair%%:*} name=${pair#*:}
  start "$eyes"
  if [ "$running" = 0 ] && [ "${exit_status:-}" = 1 ] && [ "$(trying)" = "eyes: trying $name;" ] &&
    grep -q "^eyes: $name unavailable$" "$log" && grep -q '^eyes: no capture backend available$' "$log"; then
    pass "EYES=$eyes tries $name only, then exits 1"
  else
    fail "EYES=$eyes: running $running, exit '${exit_status:-}', tried '$(trying)'"; sed 's/^/    /' "$log" | head -8
  fi
  producer_stop
done
long_gdi="gdi$(head -c 9997 /dev/zero | tr '\0' ' ')"
start "$long_gdi"
if [ "$running" = 0 ] && [ "${exit_status:-}" = 1 ] && [ -z "$(trying)" ]; then
  pass "EYES='gdi' followed by spaces (10000 chars) tries nothing, exits 1"
else
  fail "EYES='gdi' + spaces: running $running, exit '${exit_status:-}', tried '$(trying)'"
fi
producer_stop

finish
