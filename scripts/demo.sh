#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the vexil tool on
# virtual cameras (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target vexil_cli
export VEXIL_VCAM=${VEXIL_VCAM:-2}
vexil=build/tools/vexil
set -x
$vexil version
$vexil list
# demo:steps (later commands add their steps below this line)
# one camera in detail: identity, versions, parameters and sensor registers
$vexil info --device 1:2
$vexil param get 7 12
$vexil reg read 0x00 2
# frame files without a camera: a synthetic scene, then colour and points
$vexil frame synth build/demo-scene.vx --width 320 --height 240
$vexil frame info build/demo-scene.vx
$vexil frame convert build/demo-scene.vx build/demo-scene.png --range 0.5:4.5
$vexil frame convert build/demo-scene.vx build/demo-scene.ply
# data and firmware transfer: the firmware image out of the camera, and in
# again as a data image (each run of the tool starts a fresh virtual camera)
xfer=$(mktemp -d)
$vexil data upload --type 0 --out "$xfer/fw.bin"
$vexil data download "$xfer/fw.bin" --type 4 --version 0x200
rm -rf "$xfer"
# raw capture: 30 frames with their index, format and size, then rate and losses
VEXIL_VCAM="chip=T0" $vexil capture -n 30
# the Python binding (python/vexil, over ctypes): list, open, capture 5 frames
VEXIL_LIBRARY=build/libvexil.so.1 python3 examples/capture.py --vcam chip=T0 --frames 5
# depth that people can see: a virtual E1 camera looking at a box on the
# floor; at open the library fetches the camera's calibration from its flash
# (into the data folder), then frames decode into distances, gray and points
mkdir -p build/demo-depth
(cd build/demo-depth && VEXIL_VCAM="chip=E1,scene=box:2:0.5" ../tools/vexil depth -n 5 \
    --png ../demo-depth.png --gray ../demo-gray.png --ply ../demo-depth.ply)
# decoded distances against the scene's truth: no calibration, the factory
# calibration from the camera's flash, and that calibration 10 degrees warmer
$vexil accuracy -n 10
