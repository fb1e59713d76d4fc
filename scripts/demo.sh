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
