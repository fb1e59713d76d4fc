#!/usr/bin/env bash
# The real-kernel stage: boots Debian's generic kernel under QEMU (software
# emulation, no KVM) with the virtual camera attached through usbredir, runs
# the guest programs against the guest kernel's USB stack (xHCI, then EHCI)
# and reports what they found. The guest mounts the host's root read-only
# over 9p, so it runs the binaries of the build folder as they are.
#
#   tests/guest/run.sh [--build DIR] [--controllers "xhci ehci"] [--camera SETTING]
#                      [--fault NAME] [--expect-failure] [--no-uevent-relay]
#                      [--timeout SECONDS] [-v]
#
#   --camera SETTING   the virtual camera to serve (default "content=pattern": the checks
#                      compare frames byte for byte with the counter pattern; docs/virtual-camera.md)
#   --build DIR        build folder (default: build-guest in the source tree);
#                      configured and built here when needed. The kernel and
#                      the initramfs are cached in DIR/guest.
#   --fault NAME       make the server misbehave (see vexil-usbredir-server
#                      --fault); with --expect-failure the stage passes only
#                      if the guest test catches it.
#   --no-uevent-relay  run the guest without the stand-in for udevd, as on a
#                      system where none runs (containers): the library must
#                      still find a camera that re-enumerates.
#   --timeout SECONDS  bound of one boot (default 450).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${VEXIL_GUEST_BUILD:-$ROOT/build-guest}
CONTROLLERS="xhci ehci"
CAMERA=${VEXIL_GUEST_CAMERA:-content=pattern}
FAULT=""
EXPECT_FAILURE=0
BOOT_TIMEOUT=450
VERBOSE=0
UEVENT_RELAY=1

while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --controllers) CONTROLLERS=$2; shift 2 ;;
    --camera) CAMERA=$2; shift 2 ;;
    --fault) FAULT=$2; shift 2 ;;
    --expect-failure) EXPECT_FAILURE=1; shift ;;
    --no-uevent-relay) UEVENT_RELAY=0; shift ;;
    --timeout) BOOT_TIMEOUT=$2; shift 2 ;;
    -v) VERBOSE=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--controllers LIST] [--camera SETTING] [--fault NAME] [--expect-failure] [--no-uevent-relay] [--timeout S] [-v]" >&2
       exit 2 ;;
  esac
done
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
CACHE=$BUILD/guest
RUN=$CACHE/run.$$
mkdir -p "$CACHE" "$RUN"
# A Unix socket's path is limited to 107 bytes: the sockets live in a short
# private folder of their own, whatever the depth of the build folder.
SOCKETS=$(mktemp -d "${TMPDIR:-/tmp}/vexil-guest.XXXXXX")

say() { echo "guest stage: $*"; }
die() { echo "guest stage: FAILED: $*" >&2; exit 1; }

# ---------------------------------------------------------------- cleanup
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
  rm -rf "$SOCKETS"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- packages
PACKAGES=(qemu-system-x86 busybox-static cpio xz-utils libusbredirparser-dev libusb-1.0-0-dev
          pkg-config cmake g++)
ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null 2>&1 ||
    { "${sudo[@]}" apt-get update -qq >/dev/null 2>&1 &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null; } ||
    die "cannot install ${missing[*]}"
}
ensure_packages

# ---------------------------------------------------------------- build
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  say "configuring $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$RUN/configure.log" 2>&1 ||
    { tail -20 "$RUN/configure.log"; die "cmake configure failed"; }
fi
TARGETS=(vexil-guest-probe vexil-guest-uevent-relay)
AVAILABLE=$(cmake --build "$BUILD" --target help 2>/dev/null || true)
# "... name" (Makefiles) or "name: phony" (Ninja)
has_target() { grep -qE "^(\.\.\. )?$1(:|\$)" <<<"$AVAILABLE"; }
if ! has_target vexil-usbredir-server; then
  say "skipped: no virtual camera model to serve in src/vcam"
  rm -rf "$RUN"
  exit 0
fi
TARGETS+=(vexil-usbredir-server)
for t in vexil-guest-test vexil_cli; do
  if has_target "$t"; then TARGETS+=("$t"); fi
done
cmake --build "$BUILD" -j6 --target "${TARGETS[@]}" >"$RUN/build.log" 2>&1 ||
  { tail -30 "$RUN/build.log"; die "building the guest stage failed"; }
SERVER=$BUILD/tests/guest/vexil-usbredir-server
PROBE=$BUILD/tests/guest/vexil-guest-probe
RELAY=$BUILD/tests/guest/vexil-guest-uevent-relay
GUEST_TEST=$BUILD/tests/guest/vexil-guest-test
CLI=$BUILD/tools/vexil
if [ ! -x "$SERVER" ] || [ ! -x "$PROBE" ]; then die "guest stage binaries missing in $BUILD/tests/guest"; fi

# ---------------------------------------------------------------- kernel
# The generic flavour: the cloud kernel is built without USB support.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9].*-amd64$/ {print $2; exit}'
}
KPKG=$(kernel_package || true)
if [ -z "$KPKG" ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  KPKG=$(kernel_package || true)
fi
if [ -z "$KPKG" ]; then
  # No package lists: fall back on a kernel cached by an earlier run.
  KPKG=$(ls -d "$CACHE"/kernel/linux-image-*-amd64 2>/dev/null | tail -1 | xargs -r basename)
  [ -n "$KPKG" ] || die "cannot find the linux-image-<abi>-amd64 package (apt-cache depends linux-image-amd64)"
fi
KVER=${KPKG#linux-image-}
KDIR=$CACHE/kernel/$KPKG

if [ ! -s "$KDIR/vmlinux" ] || [ ! -s "$KDIR/modules/order" ]; then
  say "fetching $KPKG"
  rm -rf "$KDIR" "$CACHE/dl"
  mkdir -p "$CACHE/dl" "$KDIR/modules"
  (cd "$CACHE/dl" && apt-get download -qq "$KPKG" >/dev/null 2>&1) ||
    (apt-get update -qq >/dev/null 2>&1 && cd "$CACHE/dl" && apt-get download -qq "$KPKG" >/dev/null 2>&1) ||
    die "apt-get download $KPKG failed"
  DEB=$(ls "$CACHE"/dl/"${KPKG}"_*.deb 2>/dev/null | head -1)
  [ -n "$DEB" ] || die "apt-get download $KPKG left no package"
  dpkg-deb -x "$DEB" "$CACHE/dl/root" || die "cannot unpack $DEB"
  MODROOT=$CACHE/dl/root/lib/modules/$KVER
  [ -d "$MODROOT" ] || MODROOT=$CACHE/dl/root/usr/lib/modules/$KVER
  [ -d "$MODROOT" ] || die "$DEB has no modules for $KVER"

  # An uncompressed vmlinux boots through PVH: TCG would spend seconds
  # decompressing a bzImage.
  VMLINUZ=$CACHE/dl/root/boot/vmlinuz-$KVER
  [ -s "$VMLINUZ" ] || die "$DEB has no boot/vmlinuz-$KVER"
  off=$(LC_ALL=C grep -obUa $'\xfd7zXZ' "$VMLINUZ" | head -1 | cut -d: -f1)
  [ -n "$off" ] || die "no xz payload in $VMLINUZ"
  tail -c +$((off + 1)) "$VMLINUZ" | xz -dc --single-stream >"$KDIR/vmlinux" 2>/dev/null || true
  [ "$(head -c4 "$KDIR/vmlinux" | od -An -c | tr -d ' ')" = "177ELF" ] ||
    die "cannot extract vmlinux from $VMLINUZ"

  # The USB host controllers and 9p over virtio, with what they depend on,
  # in load order (read from each module's own "depends=").
  declare -A MODPATH=()
  while IFS= read -r f; do
    n=$(basename "$f"); n=${n%%.ko*}; MODPATH[${n//-/_}]=$f
  done < <(find "$MODROOT/kernel" -name '*.ko*')
  declare -A LOADED=()
  ORDER=()
  add_module() {
    local name=${1//-/_} f dep
    [ -n "${LOADED[$name]:-}" ] && return 0
    LOADED[$name]=1
    f=${MODPATH[$name]:-}
    if [ -z "$f" ]; then
      grep -q "/${1}.ko\|/${name}.ko" "$MODROOT/modules.builtin" 2>/dev/null && return 0
      die "kernel module $1 not in $KPKG"
    fi
    case $f in *.xz) xz -dc "$f" >"$KDIR/modules/$name.ko" ;; *.zst) zstd -qdc "$f" >"$KDIR/modules/$name.ko" ;;
               *) cp "$f" "$KDIR/modules/$name.ko" ;; esac
    for dep in $(tr '\0' '\n' <"$KDIR/modules/$name.ko" | grep -a '^depends=' | cut -d= -f2 | tr ',' ' '); do
      add_module "$dep"
    done
    ORDER+=("$name")
  }
  for m in xhci_pci ehci_pci 9p 9pnet_virtio virtio_pci; do add_module "$m"; done
  for m in "${ORDER[@]}"; do
    case $m in usbcore) echo "$m.ko autosuspend=-1" ;; *) echo "$m.ko" ;; esac
  done >"$KDIR/modules/order"
  rm -rf "$CACHE/dl"
fi

INITRD=$KDIR/initramfs.cpio.gz
if [ ! -s "$INITRD" ] || [ "$ROOT/tests/guest/guest_init.sh" -nt "$INITRD" ] || [ /bin/busybox -nt "$INITRD" ]; then
  say "building the initramfs"
  IR=$RUN/initramfs
  mkdir -p "$IR"/{bin,dev,proc,sys,tmp,mnt/host,lib/modules}
  cp /bin/busybox "$IR/bin/busybox"
  for a in $("$IR/bin/busybox" --list); do [ "$a" = busybox ] || ln -sf busybox "$IR/bin/$a"; done
  cp "$KDIR"/modules/*.ko "$KDIR/modules/order" "$IR/lib/modules/"
  cp "$ROOT/tests/guest/guest_init.sh" "$IR/init"
  chmod +x "$IR/init"
  (cd "$IR" && find . | cpio -o -H newc --quiet | gzip -1) >"$INITRD.tmp" && mv "$INITRD.tmp" "$INITRD"
  rm -rf "$IR"
fi

# ---------------------------------------------------------------- one boot
# Writes the script the guest runs (in the host's root, chrooted).
write_session() {
  local controller=$1 session=$2
  {
    echo "#!/bin/sh"
    echo "cd /tmp"
    echo "rc=0"
    # No udevd in the guest: the relay announces devices as it would.
    if [ "$UEVENT_RELAY" = 1 ]; then echo "'$RELAY' & relay=\$!"; else echo "relay="; fi
    echo "echo \"VEXIL-GUEST: session $controller at \$(cut -d' ' -f1 /proc/uptime)s\""
    echo "timeout -k 5 90 '$PROBE' --suite $controller-probe --control /dev/ttyS1 --megabytes 16 || rc=1"
    if [ -x "$GUEST_TEST" ]; then
      echo "timeout -k 5 300 '$GUEST_TEST' --suite $controller --control /dev/ttyS1 --camera '$CAMERA' --cli '$CLI' || rc=1"
    fi
    echo "[ -z \"\$relay\" ] || kill \$relay"
    echo "exit \$rc"
  } >"$session"
  chmod +x "$session"
}

# The top folders below /tmp or /run that hold the tree, the build and this
# run: the guest mounts fresh /tmp and /run and must still see them.
kept_folders() {
  local p top out=()
  for p in "$ROOT" "$BUILD" "$RUN"; do
    case $p in
      /tmp/*|/run/*) top=$(echo "$p" | cut -d/ -f1-3); out+=("$top") ;;
    esac
  done
  local IFS=,
  echo "${out[*]:-none}"
}

FIGURES=()
boot() {
  local controller=$1 hc pipelining=()
  case $controller in
    xhci) hc="-device qemu-xhci,id=usbhc" ;;
    # QEMU's EHCI pipelines the pieces of a transfer (usbredir_server.cpp).
    ehci) hc="-device usb-ehci,id=usbhc"; pipelining=(--no-pipelining) ;;
    *) die "unknown controller $controller (xhci or ehci)" ;;
  esac
  local sock=$SOCKETS/$controller-redir.sock ctl=$SOCKETS/$controller-control.sock
  local console=$RUN/$controller-console.log serverlog=$RUN/$controller-server.log
  local session=$RUN/$controller-session.sh
  write_session "$controller" "$session"

  local server_args=(--socket "$sock" --control "$ctl" --camera "$CAMERA" --peer-timeout 60)
  server_args+=("${pipelining[@]}")
  [ -n "$FAULT" ] && server_args+=(--fault "$FAULT")
  [ "$VERBOSE" = 1 ] && server_args+=(-v)
  "$SERVER" "${server_args[@]}" >"$serverlog" 2>&1 &
  local server=$!
  PIDS+=("$server")
  for _ in $(seq 200); do [ -S "$sock" ] && [ -S "$ctl" ] && break; sleep 0.05; done
  [ -S "$sock" ] || { cat "$serverlog"; die "$controller: the usbredir server did not start"; }

  say "$controller: booting $KPKG"
  local t0=$SECONDS rc=0
  # shellcheck disable=SC2086
  timeout -k 5 "$BOOT_TIMEOUT" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu max -smp 2 -m 1024 \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$KDIR/vmlinux" -initrd "$INITRD" \
    -append "console=ttyS0 quiet panic=-1 vexil.session=$session vexil.keep=$(kept_folders)" \
    -chardev file,id=console,path="$console" -serial chardev:console \
    -chardev socket,id=control,path="$ctl" -serial chardev:control \
    $hc \
    -chardev socket,id=redir,path="$sock" -device usb-redir,chardev=redir,bus=usbhc.0 \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    >"$RUN/$controller-qemu.log" 2>&1 || rc=$?
  local took=$((SECONDS - t0))
  # The server ends when QEMU closes its socket; do not wait on a stuck one.
  for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  PIDS=("${PIDS[@]/$server}")

  [ "$VERBOSE" = 1 ] && { cat "$console"; cat "$serverlog"; }
  grep -a -E '^(PASS|FAIL|SKIP|NOTE) |^[a-z-]+: [0-9]+ passed' "$console" || true
  while IFS= read -r line; do FIGURES+=("$line"); done < <(grep -a '^FIGURE ' "$console" || true)

  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    say "$controller: the guest did not finish within $BOOT_TIMEOUT s; last console lines:"
    tail -15 "$console" | sed 's/^/    /'
    return 1
  fi
  if [ "$rc" != 0 ]; then
    say "$controller: qemu failed (exit $rc):"
    tail -15 "$RUN/$controller-qemu.log" | sed 's/^/    /'
    return 1
  fi
  # A program that died (a crash, a watchdog) leaves no summary line.
  local suite suites=("$controller-probe")
  [ -x "$GUEST_TEST" ] && suites+=("$controller")
  for suite in "${suites[@]}"; do
    if ! grep -aqE "^$suite: [0-9]+ passed" "$console"; then
      say "$controller: $suite ended without its summary; last console lines:"
      tail -15 "$console" | sed 's/^/    /'
    fi
  done
  if ! grep -aq '^VEXIL-GUEST-EXIT rc=0' "$console"; then
    if ! grep -aq '^VEXIL-GUEST-EXIT' "$console"; then
      say "$controller: the guest stopped before its session ended; last console lines:"
      tail -15 "$console" | sed 's/^/    /'
    fi
    say "$controller: server: $(tail -1 "$serverlog")"
    say "$controller: FAILED after ${took}s (logs in $RUN)"
    return 1
  fi
  say "$controller: passed in ${took}s"
}

failed=0
for c in $CONTROLLERS; do boot "$c" || failed=1; done

if [ ${#FIGURES[@]} -gt 0 ]; then
  say "figures:"
  printf '    %s\n' "${FIGURES[@]#FIGURE }"
fi

if [ "$EXPECT_FAILURE" = 1 ]; then
  [ "$failed" = 1 ] || die "the guest test passed although the device was faulty (--fault $FAULT)"
  say "the fault '$FAULT' was caught, as it must be"
  rm -rf "$RUN"
  exit 0
fi
[ "$failed" = 0 ] || die "see the lines above (logs in $RUN)"
rm -rf "$RUN"
say "passed"
