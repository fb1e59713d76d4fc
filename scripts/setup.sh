#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and
# non-interactive; does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libusb-1.0-0-dev libzip-dev libpng-dev
  libzstd-dev  # compression of recorded frames
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # setup:extra-packages (modules add theirs below this line)
  python3  # end-to-end check of the frame CLI
  python3-numpy  # the Python binding's numpy path
  libcli11-dev  # the command-line tool's argument parsing
  # packages: cpack's Debian generator (dpkg-shlibdeps, file), pip install of the binding offline in a venv
  dpkg-dev file python3-venv python3-setuptools python3-wheel
  # vexil view: its HTTP server, three.js for the point cloud, and the browser of its test
  libcpp-httplib-dev libjs-three chromium
  # guest stage (tests/guest/run.sh): QEMU, the initramfs tools, usbredir
  qemu-system-x86 busybox-static cpio xz-utils libusbredirparser-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
