#!/usr/bin/env bash
# The duplication backend in the real program under Wine, which has no desktop
# duplication: DuplicateOutput is refused, so with EYES=dda the program finds
# no backend and exits 1; without EYES the walk goes on past dda to gdi, which
# starts and keeps the program running.
. "$(dirname "$0")/lib.sh"
need_files "$exe"

# Line number of the first line of file $1 that equals $2 exactly; empty if none.
line_of() { grep -n -x -F -m1 -- "$2" "$1" | cut -d: -f1; }

# Each listed line is present, and they come in the order given.
in_order() {
  local file=$1; shift
  local prev=0 n
  for want in "$@"; do
    n=$(line_of "$file" "$want")
    if [ -z "$n" ]; then echo "  missing: $want"; return 1; fi
    if [ "$n" -le "$prev" ]; then echo "  out of order: $want"; return 1; fi
    prev=$n
  done
}

# --- EYES=dda: dda alone, refused at DuplicateOutput --------------------------
EYES=dda timeout -k 5 60 "$WINE" "$exe" 2>"$work/dda.err" >/dev/null </dev/null
rc=$?
tr -d '\r' <"$work/dda.err" >"$work/dda.txt"
check "EYES=dda exits with status 1 (got $rc)" test "$rc" = 1
grep -a '^eyes' "$work/dda.txt" >"$work/dda.eyes"
printf '%s\n' "eyes: trying dda" "eyes(dda): DuplicateOutput failed" "eyes: dda unavailable" \
  "eyes: no capture backend available" >"$work/dda.want"
check "EYES=dda writes exactly the dda lines, then the no-backend line" cmp -s "$work/dda.eyes" "$work/dda.want"
if ! cmp -s "$work/dda.eyes" "$work/dda.want"; then echo "  got:"; sed 's/^/    /' "$work/dda.eyes"; fi

# --- no EYES: the walk passes dda and reaches gdi ------------------------------
( unset EYES; exec timeout -k 5 60 "$WINE" "$exe" 2>"$work/all.err" >/dev/null </dev/null ) &
producer=$!
for _ in $(seq 1 100); do
  tr -d '\r' <"$work/all.err" >"$work/all.txt" 2>/dev/null
  [ -n "$(line_of "$work/all.txt" "eyes: trying gdi")" ] && break
  kill -0 "$producer" 2>/dev/null || break
  sleep 0.1
done
check "without EYES, dda is refused before gdi is tried" in_order "$work/all.txt" \
  "eyes: trying dda" "eyes(dda): DuplicateOutput failed" "eyes: dda unavailable" "eyes: trying gdi"
# A gdi that did not start would end the program at once, with status 1.
sleep 1
check "gdi started: the program is still running a second after trying it" kill -0 "$producer"
producer_stop
tr -d '\r' <"$work/all.err" >"$work/all.txt"
check "without EYES, no backend-missing line" test -z "$(line_of "$work/all.txt" "eyes: no capture backend available")"

if [ "$failures" != 0 ]; then echo "--- stderr (EYES=dda)"; cat "$work/dda.txt"; echo "--- stderr (no EYES)"; cat "$work/all.txt"; fi
finish
