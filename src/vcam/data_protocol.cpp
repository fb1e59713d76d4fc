#include "vcam/data_protocol.h"

#include <algorithm>

namespace vexil::vcam {

std::size_t UnsupportedDataProtocol::handle(const SetupPacket& setup, std::span<uint8_t> data,
                                            CommandStatus& status, CameraModel&) {
  status.fail("data protocol not supported");
  // The whole data stage is taken (or zero-filled) so that the host reaches
  // the status request and sees the reason.
  if (setup.device_to_host()) std::fill(data.begin(), data.end(), uint8_t{0});
  return data.size();
}

}  // namespace vexil::vcam
