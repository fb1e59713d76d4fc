#!/bin/sh
# /init of the guest stage's initramfs (busybox): loads the USB host
# controller and 9p modules, mounts the host's root read-only, and runs the
# session script named on the kernel command line (vexil.session=PATH) in
# it. Its exit code is reported as "VEXIL-GUEST-EXIT rc=N".
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "VEXIL-GUEST: kernel $(uname -r) up at $(cut -d' ' -f1 /proc/uptime)s"

while read -r module args; do
  # shellcheck disable=SC2086
  insmod "/lib/modules/$module" $args || echo "VEXIL-GUEST: insmod $module failed"
done < /lib/modules/order

finish() {
  echo "VEXIL-GUEST-EXIT rc=$1"
  poweroff -f
}

H=/mnt/host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 hostroot "$H" ||
  { echo "VEXIL-GUEST: cannot mount the host's root over 9p"; finish 90; }
for d in dev proc sys; do mount --bind "/$d" "$H/$d"; done
# The guest writes into fresh /tmp and /run, but the host folders the session
# needs may lie below them (a clone in /tmp): keep those (vexil.keep=A,B)
# visible through the new mounts.
mkdir -p /host-tmp /host-run
mount --bind "$H/tmp" /host-tmp
mount --bind "$H/run" /host-run
mount -t tmpfs tmpfs "$H/tmp"
mount -t tmpfs tmpfs "$H/run"
keep=$(sed -n 's/.*vexil\.keep=\([^ ]*\).*/\1/p' /proc/cmdline)
for p in $(echo "$keep" | tr ',' ' '); do
  case $p in
    /tmp/*) src=/host-tmp/${p#/tmp/} ;;
    /run/*) src=/host-run/${p#/run/} ;;
    *) continue ;;
  esac
  mkdir -p "$H$p" && mount --bind "$src" "$H$p" || echo "VEXIL-GUEST: cannot keep $p visible"
done

session=$(sed -n 's/.*vexil\.session=\([^ ]*\).*/\1/p' /proc/cmdline)
[ -n "$session" ] || { echo "VEXIL-GUEST: no vexil.session= on the command line"; finish 91; }
chroot "$H" /bin/sh "$session"
finish $?
