// The camera setting: the text of VEXIL_VCAM / VEXIL_STANDIN_VCAM that
// names the virtual cameras to build (syntax in docs/virtual-camera.md).
#pragma once

#include <string_view>
#include <vector>

#include "vcam/camera_options.h"

namespace vexil::vcam {

inline constexpr std::size_t kMaxCameras = 64;

// One CameraOptions per camera, in bus order, with bus, port and address
// assigned. Throws std::invalid_argument naming the bad token.
std::vector<CameraOptions> parse_camera_setting(std::string_view setting);

}  // namespace vexil::vcam
