#!/usr/bin/env bash
# A real virtual machine read from its host: QEMU boots Debian's kernel with
# the guest's RAM in a file under /dev/shm; inside, Xvfb and deskring.exe
# under Wine show and publish a known picture (tools/guest-vm-inside.sh); the
# host reads the frames with the native deskring-peek --guest-ram, knowing
# nothing but the RAM file:
#   - snap: pixels equal the guest display's known content (the pattern);
#   - stream --count 10: ten frames, numbers strictly increasing;
#   - restart in the guest: a reader holding its handle (Python attach_guest)
#     gets only pattern frames from the first region and only the new solid
#     colour from the later ones (generation 2 or more); snap then gives the
#     new colour.
#
# The guest's root filesystem is the host's own, shared read-only over 9p
# with a writable layer in guest RAM (overlayfs), so nothing but Debian
# packages is downloaded: the kernel (linux-image-amd64's image, unpacked)
# and busybox for the initramfs, both kept in BUILD_DIR/guest-vm. KVM when
# /dev/kvm boots the kernel (a probe boot of GUEST_VM_PROBE_SECONDS, default
# 10, at most: a QEMU that cannot use KVM ends at once, and where KVM is
# there but does not run the guest, as under some nested hypervisors, the
# probe costs that long), TCG otherwise; GUEST_VM_ACCEL=kvm|tcg skips the
# probe. The guest has GUEST_VM_CPUS processors, by default as
# many as the host has up to 4: more virtual processors than the host's
# leave the guest's kernel spinning on locks that a descheduled one holds.
#
# usage: tools/wine-session.sh BUILD_DIR tools/guest-vm.sh [--prepare] BUILD_DIR NATIVE_BUILD_DIR
# (the session boots the build's Wine prefix, copied once for the guest).
# --prepare: only the packages, the kernel, the initramfs and the prefix's
# copy (the one step that must not run beside the tests that change the
# prefix); the run prepares what is missing itself.
# Prints one "ok: " or "FAIL: " line per check and the times of each stage;
# exits 1 when a check failed.
set -u
prepare_only=0
[ "${1:-}" = --prepare ] && { prepare_only=1; shift; }
build=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
cache="$build/guest-vm"
ram_mib=${GUEST_VM_RAM_MIB:-1536}
width=${GUEST_VM_WIDTH:-640} height=${GUEST_VM_HEIGHT:-480}
boot_limit=${GUEST_VM_BOOT_SECONDS:-280}
probe_limit=${GUEST_VM_PROBE_SECONDS:-10}
host_cpus=$(nproc 2>/dev/null || echo 1)
guest_cpus=${GUEST_VM_CPUS:-$((host_cpus < 4 ? host_cpus : 4))}
peek="$native/deskring-peek"
check_png="$src/tests/e2e/paint_check.py"
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }
t_start=$(date +%s%N)
elapsed() { echo "$(( ($(date +%s%N) - t_start) / 1000000 )) ms"; }

for f in "$build/deskring.exe" "$build/tests/paint_window.exe" "$peek"; do
  [ -e "$f" ] || die "$f not built"
done
"$src/tools/install-deps.sh" qemu-system-x86 busybox-static || die "could not install qemu-system-x86, busybox-static"

# ---- kernel, modules and initramfs, built once into the cache
modules="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p overlay"
make_initramfs() {
  local tmp="$cache/tmp" pkg kver
  rm -rf "$tmp"; mkdir -p "$tmp/deb" "$tmp/root"
  pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -n 1)
  [ -n "$pkg" ] || { echo "guest-vm: no kernel package behind linux-image-amd64" >&2; return 1; }
  # apt's download user must be able to write there.
  chmod 0777 "$tmp/deb"
  (cd "$tmp/deb" && apt-get download -qq "$pkg" busybox-static) || return 1
  dpkg-deb -x "$tmp/deb/$pkg"_*.deb "$tmp/kernel" || return 1
  dpkg-deb -x "$tmp/deb"/busybox-static_*.deb "$tmp/busybox" || return 1
  kver=${pkg#linux-image-}
  cp "$tmp/kernel/boot/vmlinuz-$kver" "$cache/vmlinuz" || return 1
  local r="$tmp/root" m f
  mkdir -p "$r/bin" "$r/modules" "$r/proc" "$r/sys" "$r/dev" "$r/host" "$r/rw" "$r/new"
  cp "$tmp/busybox/bin/busybox" "$r/bin/busybox"
  for m in $modules; do
    f=$(find "$tmp/kernel/lib/modules/$kver" -name "$m.ko*" | head -n 1)
    [ -n "$f" ] || { echo "guest-vm: module $m not in $pkg" >&2; return 1; }
    cp "$f" "$r/modules/"
  done
  cat >"$r/init" <<EOF
#!/bin/busybox sh
# The guest's first process: the host's root over 9p, read-only, under a
# writable layer in RAM; then the inside script, then power off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $modules; do insmod /modules/\$m.ko* || echo "guest-vm: insmod \$m failed"; done
echo "guest-vm: kernel up"
grep -q deskring.probe /proc/cmdline && { echo "guest-vm: probe ok"; poweroff -f; }
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288,cache=loose hostroot /host || echo "guest-vm: no host root"
mount -t tmpfs -o size=50% rw /rw; mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work root /new || echo "guest-vm: no overlay"
mount -t proc proc /new/proc; mount -t sysfs sys /new/sys; mount -t devtmpfs dev /new/dev
mkdir -p /new/dev/shm /new/dev/pts; mount -t tmpfs shm /new/dev/shm; mount -t devpts pts /new/dev/pts
# /tmp stays the host's (a checkout may live there), but without the host's
# X displays and Wine servers: the guest starts its own.
rm -rf /new/tmp/.X11-unix /new/tmp/.X*-lock /new/tmp/.wine-*
mkdir -p /new/xchg; mount -t 9p -o trans=virtio,version=9p2000.L,cache=none xchg /new/xchg || echo "guest-vm: no exchange folder"
set -- \$(cat /proc/cmdline)
for a; do case \$a in deskring.run=*) run=\${a#*=} ;; deskring.args=*) args=\$(echo \${a#*=} | tr , ' ') ;; esac; done
chroot /new /bin/bash \$run \$args
sync; poweroff -f
EOF
  chmod +x "$r/init"
  (cd "$r" && find . | "$r/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1 >"$cache/initramfs.gz.new") || return 1
  mv "$cache/initramfs.gz.new" "$cache/initramfs.gz"
  echo "$pkg" >"$cache/kernel-package"
  rm -rf "$tmp"
}
mkdir -p "$cache"
if [ ! -s "$cache/initramfs.gz" ] || [ ! -s "$cache/vmlinuz" ] || [ "$cache/initramfs.gz" -ot "$0" ]; then
  make_initramfs || die "could not build the kernel and initramfs"
fi
echo "guest-vm: kernel $(cat "$cache/kernel-package"), initramfs ready ($(elapsed))"
# The guest's Wine prefix: a copy of the build's, booted by the Wine session
# this runs in, taken once and kept (the host's tests change theirs as they run).
if [ ! -f "$cache/wineprefix/system.reg" ]; then
  [ -d "${WINEPREFIX:-}" ] || die "no booted Wine prefix (run inside tools/wine-session.sh)"
  # A prefix booted a moment ago has its registry on disk only once the
  # wineserver has saved it (about 30 s after the last change).
  for _ in $(seq 1 900); do
    [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/user.reg" ] && break
    sleep 0.1
  done
  [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/user.reg" ] ||
    die "the Wine prefix $WINEPREFIX has no saved registry after 90 s"
  rm -rf "$cache/wineprefix.new"
  cp -a "$WINEPREFIX" "$cache/wineprefix.new" && mv "$cache/wineprefix.new" "$cache/wineprefix" ||
    die "could not copy the Wine prefix"
fi
[ "$prepare_only" = 1 ] && { echo "guest-vm: prepared in $cache ($(elapsed))"; exit 0; }

# ---- the machine
run=$(mktemp -d)
# GUEST_VM_RAM_DIR: where the RAM file lies (a hugetlbfs mount for 2 MiB host
# pages, with enough of them reserved: /proc/sys/vm/nr_hugepages).
ram=${GUEST_VM_RAM_DIR:-/dev/shm}/deskring-guest-vm-$$.ram
qemu_pid=""
reader=""
cleanup() {
  local p
  for p in $reader $qemu_pid; do
    kill "$p" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null
  done
  rm -rf "$run" "$ram"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$run/xchg"

# qemu_start ACCEL CONSOLE [APPEND...]: the machine in the background; $qemu_pid.
qemu_start() {
  local accel=$1 console=$2; shift 2
  # TCG (QEMU 7.2) faults Wine's user-mode iretq as a supervisor access when
  # SMAP is on: the emulated processor goes without it.
  local cpu=max,smap=off
  [ "$accel" = kvm ] && cpu=host
  rm -f "$ram"
  qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -smp "$guest_cpus" -m "${ram_mib}M" \
    -object "memory-backend-file,id=ram,size=${ram_mib}M,mem-path=$ram,share=on" \
    -machine pc,memory-backend=ram \
    -kernel "$cache/vmlinuz" -initrd "$cache/initramfs.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 $*" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$run/xchg,mount_tag=xchg,security_model=none" \
    -display none -monitor none -serial "file:$console" -no-reboot -nodefaults </dev/null >"$console.qemu" 2>&1 &
  qemu_pid=$!
}
# console_wait FILE PATTERN SECONDS: 0 when the line came, 1 when QEMU ended first, 2 on time-out.
console_wait() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -a -q -e "$2" "$1" 2>/dev/null && return 0
    kill -0 "$qemu_pid" 2>/dev/null || { grep -a -q -e "$2" "$1" 2>/dev/null && return 0; return 1; }
    sleep 0.1
  done
  return 2
}

accel=${GUEST_VM_ACCEL:-}
if [ -z "$accel" ]; then
  accel=tcg
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    qemu_start kvm "$run/probe.log" deskring.probe
    if console_wait "$run/probe.log" "guest-vm: probe ok" "$probe_limit"; then accel=kvm; fi
    kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null; qemu_pid=""
    [ "$accel" = kvm ] || echo "guest-vm: KVM did not boot the kernel in $probe_limit s ($(tail -c 200 "$run/probe.log.qemu" | tr '\n' ' ')): TCG"
  fi
fi
echo "guest-vm: accelerator $accel, $guest_cpus processors ($(elapsed))"

gpeek() { "$peek" --guest-ram "$ram" --machine pc --ram-size "${ram_mib}M" "$@"; }
t_boot=$(date +%s%N)
qemu_start "$accel" "$run/console.log" \
  "deskring.run=$src/tools/guest-vm-inside.sh" "deskring.args=$build,$cache/wineprefix,/xchg,$width,$height"
console_wait "$run/console.log" "guest-vm: ready 1" "$boot_limit"
rc=$?
if [ $rc != 0 ]; then
  echo "--- guest console"; tail -n 40 "$run/console.log"; cat "$run/console.log.qemu"
  for f in "$run"/xchg/*; do echo "--- $f"; tail -n 20 "$f"; done
  die "the guest's producer was not ready ($([ $rc = 2 ] && echo "time-out, ${boot_limit} s" || echo "QEMU ended"))"
fi
grep -a "guest-vm:" "$run/console.log" | tr -d '\r'
pass "guest up, producer ready after $(( ($(date +%s%N) - t_boot) / 1000000 )) ms ($accel)"

# ---- attach alone (the search over all guest RAM), then snap
t0=$(date +%s%N)
if gpeek status --interval-ms 1 >"$run/status.out" 2>"$run/err"; then
  pass "status --guest-ram: found the region in $(( ($(date +%s%N) - t0) / 1000000 )) ms ($(grep -E '^(width|height|fps)=' "$run/status.out" | tr '\n' ' '))"
else
  fail "status --guest-ram: $(cat "$run/err")"
fi
t0=$(date +%s%N)
if gpeek snap "$run/g.png" --timeout-ms 30000 >"$run/snap.out" 2>"$run/err"; then
  t1=$(date +%s%N)
  res=$(python3 "$check_png" "$run/g.png" "$width" "$height" pattern)
  case $res in match*) pass "snap --guest-ram: $res ($(( (t1 - t0) / 1000000 )) ms with the search)" ;; *) fail "snap --guest-ram: $res" ;; esac
else
  fail "snap --guest-ram: $(cat "$run/err")"
fi

# ---- stream
gpeek stream --count 10 --stats --timeout-ms 30000 >/dev/null 2>"$run/stats" || fail "stream --guest-ram: $(tail -n 3 "$run/stats")"
nums=$(sed -n 's/^frame_number=\([0-9]*\).*/\1/p' "$run/stats" | tr '\n' ' ')
if [ "$(echo $nums | wc -w)" = 10 ] && echo $nums | tr ' ' '\n' | sort -n -c -u 2>/dev/null; then
  pass "stream --guest-ram: 10 frames, numbers increasing ($nums)"
else fail "stream --guest-ram: frames $nums $(tail -n 3 "$run/stats")"; fi

# ---- restart in the guest: a reader holding its handle follows
export DESKRING_LIBRARY="$native/libdeskring_consumer.so" PYTHONPATH="$src/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
/usr/bin/python3 "$src/tests/e2e/guest_follow.py" "$ram" "$boot_limit" 0.5 pc "$((ram_mib << 20))" \
  >"$run/reader.out" 2>&1 &
reader=$!
for _ in $(seq 300); do grep -q "reader: ready" "$run/reader.out" && break; sleep 0.1; done
sleep 1
t0=$(date +%s%N)
touch "$run/xchg/restart"
if console_wait "$run/console.log" "guest-vm: ready 2" "$boot_limit"; then
  pass "restart in the guest: new producer ready after $(( ($(date +%s%N) - t0) / 1000000 )) ms"
  wait "$reader"; reader=""
  grep -q "reader: followed" "$run/reader.out" && pass "restart: $(grep 'reader: frames' "$run/reader.out")" ||
    fail "restart: $(cat "$run/reader.out")"
  if gpeek snap "$run/g2.png" --timeout-ms 30000 >/dev/null 2>"$run/err"; then
    res=$(python3 "$check_png" "$run/g2.png" "$width" "$height" solid 2080c0)
    case $res in match*) pass "snap after the restart: $res" ;; *) fail "snap after the restart: $res" ;; esac
  else fail "snap after the restart: $(cat "$run/err")"; fi
else
  fail "restart in the guest: no second producer: $(tail -n 5 "$run/console.log" | tr -d '\r')"
fi
touch "$run/xchg/done"
console_wait "$run/console.log" "guest-vm: powering off" 30 >/dev/null
echo "guest-vm: total $(elapsed)"
if [ "$failures" != 0 ]; then
  # What the guest itself logged: its X server, producers and window.
  for f in "$run"/xchg/*; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  echo "$failures check(s) failed"; exit 1
fi
echo "all checks passed"
