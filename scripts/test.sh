#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal optimised
# build, AddressSanitizer+UBSan, ThreadSanitizer, then the later stages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

jobs=$(nproc)
out=${VEXIL_BUILD_ROOT:-$root/build-ci}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Every build of the test command treats warnings as errors (users' builds
# only show them).
run_config() {
  local name=$1 sanitize=$2 type=${3:-RelWithDebInfo}
  echo "=== $name build ==="
  cmake -S . -B "$out/$name" -DCMAKE_BUILD_TYPE="$type" -DVEXIL_SANITIZE="$sanitize" -DVEXIL_WERROR=ON \
    > "$out/$name.configure.log"
  cmake --build "$out/$name" -j "$jobs"
  ctest --test-dir "$out/$name" -j "$jobs" --output-on-failure --timeout 600
}

mkdir -p "$out"
# ThreadSanitizer cannot map its shadow memory with the kernel's maximum
# address-space randomisation; lower it for the run when we may.
if [ -w /proc/sys/vm/mmap_rnd_bits ] && [ "$(cat /proc/sys/vm/mmap_rnd_bits)" -gt 28 ]; then
  echo 28 > /proc/sys/vm/mmap_rnd_bits || true
fi
# The optimised build is what a user builds (-O3 also finds warnings that
# the other optimisation levels miss); the sanitizer builds keep debug info.
run_config optimised "" Release
run_config asan address
run_config tsan thread

# test:stages (modules add their stages below this line)

# Stream parser fuzzing: libFuzzer needs clang, so the fuzz targets get a
# build of their own; seeds are small valid and damaged streams.
echo "=== fuzz stage ==="
fuzz_out=$out/fuzz
cmake -S . -B "$fuzz_out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVEXIL_WERROR=ON > "$out/fuzz.configure.log"
cmake --build "$fuzz_out" -j "$jobs" --target fuzz_stream fuzz_stream_seeds
rm -rf "$fuzz_out/stream-seeds"
mkdir -p "$fuzz_out/stream-seeds" "$fuzz_out/stream-corpus"
"$fuzz_out/fuzz/fuzz_stream_seeds" "$fuzz_out/stream-seeds"
"$fuzz_out/fuzz/fuzz_stream" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/stream-corpus" "$fuzz_out/stream-seeds"
# Depth pipelines on arbitrary geometry, switches, calibration window and samples.
cmake --build "$fuzz_out" -j "$jobs" --target fuzz_depth
mkdir -p "$fuzz_out/depth-corpus"
"$fuzz_out/fuzz/fuzz_depth" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/depth-corpus"
cmake --build "$fuzz_out" -j "$jobs" --target fuzz_depth_files
mkdir -p "$fuzz_out/depth-files-corpus"
"$fuzz_out/fuzz/fuzz_depth_files" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/depth-files-corpus"
cmake --build "$fuzz_out" -j "$jobs" --target fuzz_recording fuzz_recording_seeds
rm -rf "$fuzz_out/recording-seeds"
mkdir -p "$fuzz_out/recording-seeds" "$fuzz_out/recording-corpus"
"$fuzz_out/fuzz/fuzz_recording_seeds" "$fuzz_out/recording-seeds"
"$fuzz_out/fuzz/fuzz_recording" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/recording-corpus" "$fuzz_out/recording-seeds"
# DRNU parameter and per-step temperature files, from generated seeds.
cmake --build "$fuzz_out" -j "$jobs" --target fuzz_calib_params fuzz_calib_temperatures fuzz_calib_file_seeds
rm -rf "$fuzz_out/calib-param-seeds" "$fuzz_out/calib-temperature-seeds"
mkdir -p "$fuzz_out/calib-param-seeds" "$fuzz_out/calib-temperature-seeds" \
  "$fuzz_out/calib-param-corpus" "$fuzz_out/calib-temperature-corpus"
"$fuzz_out/fuzz/fuzz_calib_file_seeds" "$fuzz_out/calib-param-seeds" "$fuzz_out/calib-temperature-seeds"
"$fuzz_out/fuzz/fuzz_calib_params" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/calib-param-corpus" "$fuzz_out/calib-param-seeds"
"$fuzz_out/fuzz/fuzz_calib_temperatures" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/calib-temperature-corpus" "$fuzz_out/calib-temperature-seeds"
# Calibration packages (seeded with good and hostile ones) and lens files.
cmake --build "$fuzz_out" -j "$jobs" --target fuzz_calib_package fuzz_calib_seeds fuzz_lens_file
rm -rf "$fuzz_out/calib-seeds"
mkdir -p "$fuzz_out/calib-seeds" "$fuzz_out/calib-corpus" "$fuzz_out/lens-corpus"
"$fuzz_out/fuzz/fuzz_calib_seeds" "$fuzz_out/calib-seeds"
"$fuzz_out/fuzz/fuzz_calib_package" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/calib-corpus" "$fuzz_out/calib-seeds"
"$fuzz_out/fuzz/fuzz_lens_file" -max_total_time="${VEXIL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
  -artifact_prefix="$fuzz_out/" "$fuzz_out/lens-corpus"

# guest: the real Linux USB stack (xHCI and EHCI under QEMU) against the
# virtual camera served over usbredir; then the same with a corrupted answer,
# which the guest test must catch; then xHCI without the uevent relay.
echo "=== guest stage ==="
tests/guest/run.sh --build "$out/optimised"
tests/guest/run.sh --build "$out/optimised" --controllers xhci --fault corrupt-answer --expect-failure
# without udevd (as in containers) a camera that re-enumerates is still
# found, and an unplug during capture is still reported
tests/guest/run.sh --build "$out/optimised" --controllers xhci --no-uevent-relay

echo "all test stages passed"
