# Sourced by the consumer-side benchmark scripts (tools/bench-readers.sh,
# tools/bench-gst.sh), which run inside tools/wine-session.sh: the capture
# stand-in installed in the prefix for the script's life, the producer
# started on it, and the JSON file of the figures.
#
#   standin_install BUILD_DIR  copies BUILD_DIR's stand-in into the prefix's
#                              system32; on exit the producer is stopped and
#                              the stand-in removed. 1 when it is not built.
#   standin_start SIZE LOG     deskring.exe 60 on the stand-in at SIZE (WxH,
#                              60 grabs/s), its stderr in LOG; sets $prod
#   standin_stop               stops it
#   producer_linux_pid         the Linux pid of this prefix's deskring.exe
#   field KEY LINE             the value of KEY= in a result line
#   write_json FILE HEAD       FILE: {HEAD, "rows": [json_rows...], "targets":
#                              [targets...]} from the arrays json_rows (JSON
#                              objects) and targets ("PASS|FAIL text")
standin=$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll
standin_installed=0
prod=""
standin_stop() {
  if [ -n "$prod" ]; then kill "$prod" 2>/dev/null; wait "$prod" 2>/dev/null; fi
  prod=""
}
_standin_cleanup() {
  standin_stop
  if [ "$standin_installed" = 1 ]; then rm -f "$standin"; fi
}
trap _standin_cleanup EXIT
trap 'exit 130' INT TERM

standin_install() {
  local from=$1/tests/fake_nvfbc/full/NvFBC64.dll
  [ -f "$from" ] || { echo "missing $from" >&2; return 1; }
  cp "$from" "$standin" && standin_installed=1
}

standin_start() {
  local w=${1%x*} h=${1#*x}
  DESKRING_FAKE_NVFBC="width=$w,height=$h,rate=60" EYES=nvfbc "$WINE" "$build_dir/deskring.exe" 60 \
    2>"$2" </dev/null &
  prod=$!
}

# argv[0] ends in deskring.exe and WINEPREFIX is this session's.
producer_linux_pid() {
  local d
  for d in /proc/[0-9]*; do
    { tr '\0' '\n' <"$d/cmdline"; } 2>/dev/null | head -n 1 | grep -qi '[\\/]deskring\.exe$' || continue
    { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    echo "${d#/proc/}"
    return
  done
}

field() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

write_json() {
  local i t sep
  {
    echo "{"
    echo "  $2,"
    echo "  \"rows\": ["
    for i in "${!json_rows[@]}"; do
      sep=","; [ $((i + 1)) = "${#json_rows[@]}" ] && sep=""
      echo "    ${json_rows[$i]}$sep"
    done
    echo "  ],"
    echo "  \"targets\": ["
    for i in "${!targets[@]}"; do
      sep=","; [ $((i + 1)) = "${#targets[@]}" ] && sep=""
      t=${targets[$i]}
      echo "    {\"result\": \"${t%% *}\", \"target\": \"${t#* }\"}$sep"
    done
    echo "  ]"
    echo "}"
  } >"$1"
}
