// The commands a guest test sends over the control line while it runs:
// wire pacing, counters, and the camera's own runtime controls (faults,
// unplugging).
//
//   ping                 -> ok
//   pace MBPS            -> ok          (0: as fast as the host takes it)
//   stats                -> ok connects=N disconnects=N bulk_bytes=N ...
//   camera fault SPEC    -> ok          (arms a fault, syntax of the camera setting)
//   camera clear         -> ok          (disarms every fault)
//   camera unplug|replug -> ok
//   camera counters      -> ok frames=N packets=N bytes=N commands=N faults=N
//
// Every reply starts with "ok" or "error:".
#pragma once

#include "redir_device.h"
#include "vcam/camera.h"

#include <string>

namespace vexil::guest {

class ServerCommands {
 public:
  ServerCommands(vcam::Camera& camera, RedirDevice& device) : camera_(camera), device_(device) {}
  std::string run(const std::string& line);

 private:
  std::string camera_command(const std::string& args);

  vcam::Camera& camera_;
  RedirDevice& device_;
};

}  // namespace vexil::guest
