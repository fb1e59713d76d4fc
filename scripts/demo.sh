#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the vexil tool on
# virtual cameras (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target vexil_cli
export VEXIL_VCAM=${VEXIL_VCAM:-2}
# The tool works in build/demo: opening an EPC camera fetches its
# calibration into the data folder, the working folder by default.
mkdir -p build/demo
cd build/demo
vexil=../tools/vexil
set -x
$vexil version
$vexil list
# demo:steps (later commands add their steps below this line)
# one camera in detail: identity, versions, parameters and sensor registers
$vexil info --device 1:2
$vexil param get 7 12
$vexil reg read 0x00 2
# frame files without a camera: a synthetic scene, then colour and points
$vexil frame synth ../demo-scene.vx --width 320 --height 240
$vexil frame info ../demo-scene.vx
$vexil frame convert ../demo-scene.vx ../demo-scene.png --range 0.5:4.5
$vexil frame convert ../demo-scene.vx ../demo-scene.ply
# data and firmware transfer: the firmware image out of the camera, and in
# again as a data image (each run of the tool starts a fresh virtual camera)
xfer=$(mktemp -d)
$vexil data upload --type 0 --out "$xfer/fw.bin"
$vexil data download "$xfer/fw.bin" --type 4 --version 0x200
rm -rf "$xfer"
# raw capture: 30 frames with their index, format and size, then rate and losses
VEXIL_VCAM="chip=T0" $vexil capture -n 30
# the Python binding (python/vexil, over ctypes): list, open, capture 5 frames
VEXIL_LIBRARY=../libvexil.so.1 python3 ../../examples/capture.py --vcam chip=T0 --frames 5
# depth that people can see: a virtual E1 camera looking at a box on the
# floor; its calibration is fetched from its flash into the data folder
# (opening does that too when the files are missing), then frames decode
# into distances, gray and points
(export VEXIL_VCAM="chip=E1,scene=box:2:0.5" && $vexil calib fetch --force &&
  $vexil depth -n 5 --png ../demo-depth.png --gray ../demo-gray.png --ply ../demo-depth.ply)
# the same from Python: Device.depth(), gray() and points() (numpy arrays when numpy is installed)
VEXIL_LIBRARY=../libvexil.so.1 python3 ../../examples/depth.py --vcam chip=E1,scene=box:2:0.5
# decoded distances against the scene's truth: no calibration, the factory
# calibration from the camera's flash, that calibration 10 degrees warmer,
# and the variant calibrated at 36 MHz
$vexil accuracy -n 10
