/*
 * Builds one Camera for each entry of the parsed setting, in the same order. make_devices reuses
 * make_cameras and passes ownership on as Device pointers.
 */
#include "vcam/camera.h"
#include "vcam/setting.h"

namespace vexil::vcam {

std::vector<std::unique_ptr<Camera>> make_cameras(std::string_view setting) {
  std::vector<std::unique_ptr<Camera>> cameras;
  for (CameraOptions& o : parse_camera_setting(setting))
    cameras.push_back(std::make_unique<Camera>(std::move(o)));
  return cameras;
}

std::vector<std::unique_ptr<Device>> make_devices(std::string_view setting) {
  std::vector<std::unique_ptr<Device>> devices;
  for (auto& camera : make_cameras(setting)) devices.push_back(std::move(camera));
  return devices;
}

}  // namespace vexil::vcam
