#!/usr/bin/env bash
# The real deskring.exe under Wine: the region lines of the path Wine takes,
# the no-backend path, and bad command-line and environment input.
. "$(dirname "$0")/lib.sh"
need_files "$exe"

# run_producer LOG [args...]: runs with the current EYES, bounded; echoes the exit status.
run_producer() {
  local log=$1; shift
  timeout 60 "$WINE" "$exe" "$@" >"$log.out" 2>"$log" </dev/null
  echo $?
}

# 1. No backend: exact lines in order and exit status 1.
status=$(EYES=none run_producer "$work/none.log")
check "EYES=none exits 1" test "$status" = 1
sed -E 's/(at|producer=|control=|ring=) ?[0-9A-Fa-fx]+/\1P/g' "$work/none.log" >"$work/none.shape"
cat >"$work/none.expect" <<'LINES'
region: SE_LOCK_MEMORY unavailable, fallback
region: fallback VirtualAlloc+VirtualLock 98 MiB, aligned atP
region: contract ready (producer=P control=P ring=P)
eyes: no capture backend available
LINES
check "EYES=none lines" diff -u "$work/none.expect" "$work/none.shape"
# The addresses printed are 2 MiB-aligned and 4096 / 2 MiB apart.
python3 - "$work/none.log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"contract ready \(producer=(?:0x)?([0-9A-Fa-f]+) control=(?:0x)?([0-9A-Fa-f]+) ring=(?:0x)?([0-9A-Fa-f]+)\)", text)
if not m:
    print("FAIL: contract line not found"); sys.exit(1)
p, c, r = (int(x, 16) for x in m.groups())
ok = p % (2 << 20) == 0 and c == p + 4096 and r == p + (2 << 20)
print(("ok:" if ok else "FAIL:") + " contract addresses %x %x %x" % (p, c, r))
sys.exit(0 if ok else 1)
PY
[ $? = 0 ] || failures=$((failures + 1))

# 2. EYES naming no backend, in several spellings and sizes: never a trying line.
long_eyes=$(head -c 10000 /dev/zero | tr '\0' 'x')
for value in "" "bogus" "nvfbc2" " gdi" "$long_eyes"; do
  status=$(EYES="$value" run_producer "$work/eyes.log")
  check "EYES='${value:0:12}' (${#value} chars) exits 1" test "$status" = 1
  check "EYES='${value:0:12}' tries nothing" bash -c "! grep -q 'eyes: trying' '$work/eyes.log' && grep -q 'eyes: no capture backend available' '$work/eyes.log'"
done

# 3. Bad arguments: the documented default, never a crash.
long_arg=$(head -c 5000 /dev/zero | tr '\0' '9')
for arg in "" "0" "-5" "abc" "12abc" "99999999999" "$long_arg"; do
  status=$(EYES=none run_producer "$work/arg.log" "$arg" extra ignored)
  check "argument '${arg:0:12}' (${#arg} chars) exits 1 cleanly" test "$status" = 1
  check "argument '${arg:0:12}' reaches the walk" grep -q "eyes: no capture backend available" "$work/arg.log"
done

finish
