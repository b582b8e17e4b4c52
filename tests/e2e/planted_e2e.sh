#!/usr/bin/env bash
# A d3d11.dll and a dxgi.dll planted beside deskring.exe are not loaded, under
# Wine's native-first override that follows the platform's search order (the
# program's folder before the system directory); the walk still passes dda
# (its device made from the system's library, duplication refused under Wine)
# and reaches gdi. The witness: a program that imports d3d11.dll statically
# does load the planted copy from its folder under the same override.
set -u
: "${DESKRING_BUILD:?}" "${WINE:?run inside tools/wine-session.sh}"
exe=$DESKRING_BUILD/deskring.exe
planted=$DESKRING_BUILD/tests/planted/d3d11.dll
importer=$DESKRING_BUILD/tests/planted/static_importer.exe
for f in "$exe" "$planted" "$importer"; do [ -f "$f" ] || { echo "FAIL: $f not built"; exit 1; }; done

tmp=$(mktemp -d "$DESKRING_BUILD/planted_e2e.XXXXXX")
bg_pid=""
cleanup() {
  if [ -n "$bg_pid" ]; then kill "$bg_pid" 2>/dev/null; wait "$bg_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export WINEDLLOVERRIDES="d3d11,dxgi=n,b"

# ---- the witness: a static importer loads the planted d3d11.dll -------------
mkdir "$tmp/witness"
cp "$importer" "$planted" "$tmp/witness/"
PLANTED_MARKER=$(winpath "$tmp/witness.marker") timeout -k 5 60 "$WINE" "$tmp/witness/static_importer.exe" \
  >"$tmp/witness.out" 2>"$tmp/witness.err" </dev/null
tr -d '\r' <"$tmp/witness.err" >"$tmp/witness.txt"
check "a program importing d3d11.dll statically loads the copy beside it" test -s "$tmp/witness.marker"
check "its entry point ran before main (the planted line on stderr)" grep -q '^planted: loaded .*d3d11.dll' "$tmp/witness.txt"

# ---- deskring.exe with d3d11.dll and dxgi.dll beside it -----------------------
mkdir "$tmp/app"
cp "$exe" "$tmp/app/"
cp "$planted" "$tmp/app/d3d11.dll"
cp "$planted" "$tmp/app/dxgi.dll"
start_app() {
  ( cd "$tmp/app" && unset EYES && PLANTED_MARKER=$(winpath "$tmp/app.marker") \
      exec timeout -k 5 60 "$WINE" "$tmp/app/deskring.exe" 2>"$tmp/app.err" >/dev/null </dev/null ) &
  bg_pid=$!
  for _ in $(seq 1 150); do
    tr -d '\r' <"$tmp/app.err" >"$tmp/app.txt" 2>/dev/null
    grep -q -x 'eyes: trying gdi' "$tmp/app.txt" && break
    kill -0 "$bg_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
}
start_app
# A start that ended at once without writing a single line never reached the
# program's first line (the region's), so it says nothing about what the
# program loads: say so, with its status, and start it once more.
if ! kill -0 "$bg_pid" 2>/dev/null && [ ! -s "$tmp/app.err" ]; then
  wait "$bg_pid"; echo "note: deskring.exe ended at once with no output (status $?); starting it again"
  bg_pid=""
  start_app
fi
check "deskring is still running (gdi started)" kill -0 "$bg_pid"
kill "$bg_pid" 2>/dev/null; wait "$bg_pid" 2>/dev/null; bg_pid=""
tr -d '\r' <"$tmp/app.err" >"$tmp/app.txt"
check "no planted DLL was loaded into deskring (no marker)" test ! -e "$tmp/app.marker"
check "no planted line on deskring's stderr" sh -c "! grep -q '^planted:' '$tmp/app.txt'"
# The walk: dda gets as far as duplication (so the system's d3d11.dll made the
# device), then gdi starts.
want="eyes: trying dda
eyes(dda): DuplicateOutput failed
eyes: dda unavailable
eyes: trying gdi"
got=$(grep -a -x -e 'eyes: trying dda' -e 'eyes(dda): .*' -e 'eyes: dda unavailable' -e 'eyes: trying gdi' "$tmp/app.txt")
check "the walk passes dda at duplication and reaches gdi" test "$got" = "$want"
check "gdi reports its desktop" grep -q '^eyes(gdi): desktop ' "$tmp/app.txt"

if [ "$fail" != 0 ]; then
  echo "--- witness stderr"; cat "$tmp/witness.txt"
  echo "--- deskring stderr"; cat "$tmp/app.txt"
fi
exit "$fail"
