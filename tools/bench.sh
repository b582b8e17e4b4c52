#!/usr/bin/env bash
# The benchmark (make bench), run inside tools/wine-session.sh:
#   1. describes the machine;
#   2. measures the peer, ffmpeg's x11grab, on the session's X display;
#   3. installs the frame-buffer capture stand-in into the prefix's system32
#      (removed again on exit, whatever happens);
#   4. runs deskring_bench.exe, which prints the table and writes
#      BUILD_DIR/bench.json (BENCH_OUT/bench.json).
# A missed target is reported in the table, not as a failure; the status is
# non-zero only when the benchmark could not run.
#
# usage: tools/bench.sh BUILD_DIR
# Environment: BENCH_SECONDS (measuring window of each end-to-end run, 3),
# BENCH_SCALE (repetitions of the in-process parts, 1), BENCH_PARTS (which of
# copies,still,colour,dda,standin,gdi to run; all when unset; the copies always run, as
# every other part's reference), BENCH_OUT (where the figures and logs go,
# BUILD_DIR when unset).
set -u
build_dir=$(cd "${1:?usage: tools/bench.sh BUILD_DIR}" && pwd)
seconds=${BENCH_SECONDS:-3}
scale=${BENCH_SCALE:-1}
parts=${BENCH_PARTS:-copies,still,colour,dda,standin,gdi}
out=${BENCH_OUT:-$build_dir}
mkdir -p "$out" && out=$(cd "$out" && pwd)
: "${WINE:?run inside tools/wine-session.sh}" "${WINEPREFIX:?}" "${DISPLAY:?}"

# Wine paths for the Windows program: the Z: drive maps the Unix root.
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

# utime + stime of a Unix process, in clock ticks.
cpu_ticks() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo $(( ${12} + ${13} ))
}

# The wineserver of this prefix: it works in a directory named
# server-DEV-INODE after the prefix directory's device and inode.
wineserver_pid() {
  local name p
  name=$(printf 'server-%x-%x' "$(stat -c '%d' "$WINEPREFIX")" "$(stat -c '%i' "$WINEPREFIX")")
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/cwd" 2>/dev/null)" in */"$name") ;; *) continue ;; esac
    case "$(readlink "$p/exe" 2>/dev/null)" in *wineserver*) echo "${p#/proc/}"; return ;; esac
  done
}

# Whatever happens: the stand-in leaves system32 and the peer stops.
standin=$WINEPREFIX/drive_c/windows/system32/NvFBC64.dll
installed=0
ff=""
cleanup() {
  if [ -n "$ff" ]; then kill "$ff" 2>/dev/null; wait "$ff" 2>/dev/null; fi
  if [ "$installed" = 1 ]; then rm -f "$standin"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

machine=$out/bench-machine.txt
peer=$out/bench-peer.txt
json=$out/bench.json
rm -f "$peer" "$json"

# ---- 1. the machine ---------------------------------------------------------------
{
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1) (family $(lscpu | sed -n 's/^CPU family: *//p'), model $(lscpu | sed -n 's/^Model: *//p' | head -1)), $(nproc) logical CPUs ($(lscpu | sed -n 's/^Thread(s) per core: *//p') thread(s) per core), L3 $(lscpu | sed -n 's/^L3 cache: *//p')"
  echo "memory=$(free -m | awk '/^Mem:/ {printf "%.1f GiB", $2 / 1024}')"
  echo "kernel=$(uname -sr)"
  echo "wine=$("$WINE" --version 2>/dev/null)"
  echo "ffmpeg=$(ffmpeg -version 2>/dev/null | head -1 | cut -d' ' -f1-3)"
  echo "display=Xvfb $DISPLAY $(xdpyinfo 2>/dev/null | sed -n 's/^ *dimensions: *\([0-9x]*\).*/\1/p' | head -1) depth 24"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min load average at start)"
  echo "glibc tunables=${GLIBC_TUNABLES:-none}"
} >"$machine"

export DESKRING_CLK_TCK
DESKRING_CLK_TCK=$(getconf CLK_TCK)
export DESKRING_WINESERVER_PID
DESKRING_WINESERVER_PID=$(wineserver_pid)
xvfb=${DESKRING_XVFB_PID:-}

# ---- 2. the peer: x11grab on the same display ----------------------------------------
if command -v ffmpeg >/dev/null 2>&1 && [ -n "$xvfb" ]; then
  progress=$(mktemp)
  cmd=(ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 1000 -video_size 1920x1080
       -i "$DISPLAY" -fps_mode passthrough -f rawvideo -y /dev/null)
  # Frames are counted from the progress report, written every 0.1 s.
  "${cmd[@]}" -progress "$progress" -stats_period 0.1 &
  ff=$!
  last_frame() { sed -n 's/^frame=//p' "$progress" | tail -1; }
  sleep 1.5
  f0=$(last_frame) c0=$(cpu_ticks "$ff") x0=$(cpu_ticks "$xvfb") t0=$(date +%s.%N)
  sleep "$seconds"
  f1=$(last_frame) c1=$(cpu_ticks "$ff") x1=$(cpu_ticks "$xvfb") t1=$(date +%s.%N)
  kill "$ff" 2>/dev/null; wait "$ff" 2>/dev/null
  ff=""
  rm -f "$progress"
  if [ -n "$f0" ] && [ -n "$f1" ]; then
    tck=$DESKRING_CLK_TCK
    {
      echo "frames=$((f1 - f0))"
      echo "seconds=$(awk "BEGIN {print $t1 - $t0}")"
      echo "cpu_s=$(awk "BEGIN {print ($c1 - $c0) / $tck}")"
      echo "xvfb_cpu_s=$(awk "BEGIN {print ($x1 - $x0) / $tck}")"
      echo "command=${cmd[*]}"
    } >"$peer"
  fi
fi

# ---- 3. the capture stand-in -------------------------------------------------------------
standin_src=$build_dir/tests/fake_nvfbc/full/NvFBC64.dll
if [ -f "$standin_src" ] && [ -d "$(dirname "$standin")" ]; then
  installed=1
  cp "$standin_src" "$standin" || installed=0
fi

# ---- 4. the benchmark ------------------------------------------------------------------------
args=(--json "$(winpath "$json")" --machine "$(winpath "$machine")" --exe "$(winpath "$build_dir/deskring.exe")"
      --peer "$(winpath "$peer")" --work "$(winpath "$out")" --seconds "$seconds" --scale "$scale" --parts "$parts"
      --standin 'C:\windows\system32\NvFBC64.dll')
"$WINE" "$build_dir/deskring_bench.exe" "${args[@]}"
status=$?
[ -f "$json" ] && echo "bench: figures in $json"
exit $status
