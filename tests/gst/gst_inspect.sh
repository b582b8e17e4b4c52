#!/usr/bin/env bash
# The GStreamer plugin from the build tree and installed: gst-inspect-1.0
# finds deskringsrc through GST_PLUGIN_PATH and lists its properties with
# their defaults and when they may change; cmake --install puts the plugin
# into the GStreamer plugin directory under the prefix.
#   gst_inspect.sh BUILD_DIR PLUGIN_DIR INSTALLED_PLUGIN_DIR
set -u
build=$1 plugins=$2 installed_rel=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export GST_REGISTRY="$work/registry.bin"

# inspect_prop OUT NAME: the property's lines (name line to the next property).
inspect_prop() {
  awk -v p="$2" '
    /^  [a-z0-9-]+ +: / { name = $1; on = (name == p) }
    on { print }' "$1"
}

GST_PLUGIN_PATH=$plugins gst-inspect-1.0 deskringsrc >"$work/inspect.out" 2>"$work/inspect.err" ||
  { echo "FAIL: gst-inspect-1.0 deskringsrc: $(cat "$work/inspect.err")"; exit 1; }
grep -q "Filename *$plugins/libgstdeskring.so" "$work/inspect.out" && pass "found in $plugins" ||
  fail "plugin file: $(grep Filename "$work/inspect.out")"
grep -q "GstPushSrc" "$work/inspect.out" && pass "a GstPushSrc" || fail "not a GstPushSrc"

# name | a line its entry must hold | another
rows=(
  "pid|Unsigned Integer. Range: 0 - 4294967295 Default: 0|changeable only in NULL or READY state"
  "process-name|Default: \"deskring.exe\"|changeable only in NULL or READY state"
  "file|Default: null|changeable only in NULL or READY state"
  "guest-ram|Default: null|changeable only in NULL or READY state"
  "machine|Default: null|changeable only in NULL or READY state"
  "ram-size|Unsigned Integer64|Default: 0"
  "cr3|Unsigned Integer64|Default: 0"
  "fps|Default: 0|changeable in NULL, READY, PAUSED or PLAYING state"
  "cursor|Default: 0, \"leave\"|changeable in NULL, READY, PAUSED or PLAYING state"
  "timeout-ms|Default: 5000|changeable only in NULL or READY state"
  "backend|flags: readable\$|Default: \"none\""
  "status|flags: readable\$|Default: \"none\""
  "do-timestamp|Boolean. Default: false|flags: readable, writable"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name want1 want2 <<<"$row"
  inspect_prop "$work/inspect.out" "$name" >"$work/prop"
  if [ ! -s "$work/prop" ]; then fail "$name: not listed"; continue; fi
  if grep -q -e "$want1" "$work/prop" && grep -q -e "$want2" "$work/prop"; then pass "$name: $want1; $want2"
  else fail "$name: $(tr -s ' ' <"$work/prop" | tr '\n' ' ')"; fi
done
for v in leave off on; do
  inspect_prop "$work/inspect.out" cursor | grep -q "): $v " && pass "cursor value $v" || fail "cursor value $v missing"
done

# Installed under a prefix: the plugin directory GStreamer keeps under its own.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.out" 2>&1 || fail "cmake --install: $(tail -n 3 "$work/install.out")"
if [ -f "$work/prefix/$installed_rel/libgstdeskring.so" ]; then
  pass "installed as $installed_rel/libgstdeskring.so"
  GST_REGISTRY="$work/registry2.bin" GST_PLUGIN_PATH="$work/prefix/$installed_rel" gst-inspect-1.0 deskringsrc 2>&1 |
    grep -q "Filename *$work/prefix/$installed_rel/libgstdeskring.so" && pass "the installed plugin loads" ||
    fail "the installed plugin does not load"
else
  fail "not installed in $installed_rel: $(cd "$work/prefix" && find . -name '*gst*')"
fi
[ "$failures" = 0 ] && echo "all checks passed"
[ "$failures" = 0 ]
