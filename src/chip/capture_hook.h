// One raw frame from a camera, taken through the capture engine. The engine
// lives above the chip layer, so it installs this hook at library start and
// the chip layer reaches it only through here.
#pragma once

#include <cstdint>
#include <span>

#include "vexil.h"

namespace vx::chip {

// Captures exactly one frame of `dev` into `samples` (never past it), leaving
// capture running only if it was running before. False when no frame came.
using CaptureOne = bool (*)(vexil_dev_t *dev, std::span<uint16_t> samples, vexil_frame_info_t &info);

void install_capture(CaptureOne hook);

}  // namespace vx::chip
