// Fast paths of the depth pipeline for the configuration the driver runs by
// default: four DCS in the default readout with sine modulation, then DRNU
// from distance images (or none), temperature terms and the offset. Each one
// produces exactly the bytes and state of the scalar code it replaces, and
// declines (returns false) for any state it does not cover.
#pragma once

#include <cstdint>
#include <span>

#include "depth/depth.h"

namespace vx::depth {

// True while `s` must run the scalar code only: VEXIL_DEPTH_REFERENCE=1 in
// the environment (read once per process) or the state's own switch.
bool reference_only(const DepthState &s);

// run_variant for the four-DCS default-readout sine variant.
bool fast_variant(DepthState &s, Variant v, Kind kind, std::span<const uint16_t> samples, uint16_t **out,
                  int &count);

// The corrections after the calculation: DRNU mode 2 or the temperature
// compensation alone, then the offset, on `image` in place.
bool fast_corrections(DepthState &s, std::span<uint16_t> image, int rows, int columns, uint32_t khz);

}  // namespace vx::depth
