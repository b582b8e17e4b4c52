#!/usr/bin/env bash
# The main job: deskring.exe under Wine (inside tools/wine-session.sh).
set -u
build_dir=${BUILD_DIR:-build}
args=()
[ -n "${ARGS:-}" ] && read -r -a args <<<"$ARGS"
if [ -n "${EYES:-}" ]; then export EYES; else unset EYES; fi
exec "$WINE" "$build_dir/deskring.exe" "${args[@]}"
