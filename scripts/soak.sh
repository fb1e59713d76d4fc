#!/usr/bin/env bash
# Long capture from an unpaced virtual camera under AddressSanitizer with
# leak detection. Two phases, each one `vexil capture`:
#   clean  no fault: any broken, dropped or missing frame fails;
#   faults frame faults fire on fixed frames: each may cost at most its own
#          frame, so the frames lost stay within the faults that fired.
# Both phases sample the resident memory every 10 s and fail when it grows
# past the tolerance after the warm-up, on a sanitizer report, or on a
# failing exit code. Not part of the test command; see docs/soak.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  cat <<'EOF'
usage: scripts/soak.sh [--seconds S] [--fault-seconds F] [--buffer N] [--build DIR] [--growth-kib K]
  --seconds S        length of the clean phase (default 600)
  --fault-seconds F  length of the fault phase (default 300; 0 skips it)
  --buffer N         frames the library's frame list holds (default 64)
  --build DIR        AddressSanitizer build folder (default build-soak)
  --growth-kib K     resident memory allowed above the warm-up's peak
                     (default 16384 and room for the frame list once full)
EOF
}

clean_s=600 fault_s=300 buffer=64 build=$root/build-soak growth_kib=
while (($#)); do
  case $1 in
    --seconds) clean_s=${2:?}; shift 2 ;;
    --fault-seconds) fault_s=${2:?}; shift 2 ;;
    --buffer) buffer=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --growth-kib) growth_kib=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ $build = /* ]] || build=$root/$build
# An unpaced camera fills the frame list whenever the host stalls the tool
# for longer than the list lasts; once full it may stay allocated.
frame_kib=600  # 320 x 240 x 8 bytes
: "${growth_kib:=$((16384 + buffer * frame_kib))}"
for n in "$clean_s" "$fault_s" "$buffer" "$growth_kib"; do
  [[ $n =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
done
((clean_s > 0)) || { echo "soak: --seconds must be at least 1" >&2; exit 2; }

sample_s=10
warmup_s=60  # frame buffers, the sanitizer's quarantine and the allocator settle

echo "=== soak: AddressSanitizer build in $build ==="
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIL_SANITIZE=address > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j "${VEXIL_SOAK_JOBS:-5}" --target vexil_cli > "$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log" >&2; exit 1; }
tool=$build/tools/vexil
run_dir=$build/soak-run
rm -rf "$run_dir"
mkdir -p "$run_dir"

export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=32:exitcode=23
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }

# run_phase NAME SECONDS SETTING: runs one capture; leaves its figures in
# the phase_* variables. Fails (returns 1) on what every phase checks.
run_phase() {
  local name=$1 seconds=$2 setting=$3
  local out=$run_dir/$name.out err=$run_dir/$name.err samples=$run_dir/$name.rss
  echo "=== soak: $name phase, $seconds s, VEXIL_VCAM=\"$setting\" ==="
  : > "$samples"
  (cd "$run_dir" && exec env VEXIL_VCAM="$setting" "$tool" --log "$name.log" capture --seconds "$seconds" --quiet \
      --buffer "$buffer" \
      > "$out" 2> "$err") &
  local pid=$! start=$SECONDS rss
  local base=0 peak=0 last=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep "$sample_s" &
    wait $! || true
    rss=$(rss_kib "$pid")
    [[ -n $rss ]] || break
    local t=$((SECONDS - start))
    echo "$t $rss" >> "$samples"
    printf 'soak: %-6s %5d s  rss %8d KiB\n' "$name" "$t" "$rss"
    if ((t <= warmup_s)); then
      ((rss > base)) && base=$rss
    else
      ((rss > peak)) && peak=$rss
    fi
    last=$rss
  done
  local rc=0
  wait "$pid" || rc=$?
  phase_summary=$(grep -E '^[0-9]+ frames in ' "$out" || true)
  local failed=0
  if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: ' "$err"; then
    echo "soak: $name: sanitizer report:" >&2
    sed -n '1,60p' "$err" >&2
    failed=1
  fi
  if ((rc != 0)); then
    echo "soak: $name: vexil capture exited $rc" >&2
    sed -n '1,20p' "$err" >&2
    failed=1
  fi
  if [[ -z $phase_summary ]]; then
    echo "soak: $name: no capture summary" >&2
    failed=1
  fi
  # Growth is judged only when the run outlasted the warm-up by a sample.
  if ((base > 0 && peak > 0 && peak > base + growth_kib)); then
    echo "soak: $name: resident memory grew from $base KiB (warm-up peak) to $peak KiB" >&2
    failed=1
  fi
  phase_frames=$(awk '{print $1}' <<< "$phase_summary")
  phase_broken=$(sed -nE 's/.*broken ([0-9]+).*/\1/p' <<< "$phase_summary")
  phase_dropped=$(sed -nE 's/.*dropped ([0-9]+).*/\1/p' <<< "$phase_summary")
  phase_lost=$(sed -nE 's/.*lost ([0-9]+).*/\1/p' <<< "$phase_summary")
  local counted=${phase_lost:+yes}
  phase_missing=$(sed -nE 's/.*missing ([0-9]+).*/\1/p' <<< "$phase_summary")
  : "${phase_frames:=0}" "${phase_broken:=0}" "${phase_dropped:=0}" "${phase_lost:=0}" "${phase_missing:=0}"
  # The library counts what it lost and dropped; the tool what never came.
  if [[ -n $counted ]] && ((phase_missing > phase_lost + phase_dropped)); then
    echo "soak: $name: $phase_missing frames missing, the library counted $phase_lost lost and $phase_dropped dropped" >&2
    failed=1
  fi
  echo "soak: $name: $phase_summary; rss warm-up peak $base KiB, later peak $peak KiB, last $last KiB"
  return $failed
}

# A camera of the TI chip: its driver describes every frame, so the tool
# sees each frame's index and counts the gaps.
status=0
if run_phase clean "$clean_s" "chip=T0,fast"; then
  if ((phase_broken + phase_dropped + phase_lost + phase_missing > 0)); then
    echo "soak: clean: frames lost without a fault" >&2
    status=1
  fi
else
  status=1
fi

if ((fault_s > 0)); then
  # Each fault fires on every Nth frame of the capture; the periods are
  # primes, so that two faults rarely meet on one frame.
  periods=(97 89 101 103)
  faults=("header" "payload" "drop" "silence:20ms")
  setting=chip=T0,fast
  for i in "${!faults[@]}"; do setting+=",fault=${faults[$i]}@every:${periods[$i]}"; done
  if run_phase faults "$fault_s" "$setting"; then
    # Frames the camera started up to the last one delivered: each fault
    # that fired among them may have lost its own frame, no more.
    sent=$((phase_frames + phase_missing))
    fired=0
    for p in "${periods[@]}"; do fired=$((fired + sent / p)); done
    echo "soak: faults: $sent frames sent, $fired faults fired, $phase_missing frames missing"
    if ((phase_dropped > 0)); then
      echo "soak: faults: $phase_dropped frames dropped for a full frame list" >&2
      status=1
    fi
    if ((phase_missing > fired || phase_missing == 0)); then
      echo "soak: faults: $phase_missing frames missing for $fired faults" >&2
      status=1
    fi
  else
    status=1
  fi
fi

((status == 0)) && echo "soak: passed" || echo "soak: FAILED (files in $run_dir)" >&2
exit $status
