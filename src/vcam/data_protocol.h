// Request 0xCC (data transfer and firmware upgrade) is served by a handler
// that the camera owns; the camera does the status bookkeeping around it.
#pragma once

#include <cstddef>
#include <span>

#include "vcam/setup_packet.h"
#include "vcam/status_block.h"

namespace vexil::vcam {

inline constexpr uint8_t kRequestData = 0xCC;

class CameraModel;

class DataProtocol {
 public:
  virtual ~DataProtocol() = default;

  // One 0xCC control transfer. Host-to-device: `data` holds what the host
  // sent; device-to-host: fill `data` (its size is wLength). Returns the
  // bytes moved (at most data.size()). `status` starts as success naming
  // (0xCC, wValue); fail it or make the camera busy through it.
  //
  // Runs under the camera's lock with the camera's model, so that a handler
  // can publish what it stored (parameters() with set_persistent for
  // calibration information and versions, set_calibration_package for the
  // data-upload frame). It must not call the Camera itself.
  virtual std::size_t handle(const SetupPacket& setup, std::span<uint8_t> data,
                             CommandStatus& status, CameraModel& camera) = 0;

  // The camera restarted (reset of target 0, or power returned after an
  // unplug): forget any exchange in progress.
  virtual void on_camera_reset() {}
};

// What a camera without the data protocol answers: every 0xCC command
// fails with "data protocol not supported".
class UnsupportedDataProtocol final : public DataProtocol {
 public:
  std::size_t handle(const SetupPacket& setup, std::span<uint8_t> data, CommandStatus& status,
                     CameraModel& camera) override;
};

}  // namespace vexil::vcam
