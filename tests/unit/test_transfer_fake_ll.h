// A transport table that hands every command straight to a virtual camera,
// as the USB backend puts it on the wire: the control transfer (setup
// packet 0x22 / 0xA2, request, value, index 0, length), then the status
// request 0xB0 that acknowledges it. The camera is the handle's priv.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "vcam/camera.h"
#include "vexil.h"

namespace transfer_test {

using vexil::vcam::Camera;
using vexil::vcam::Outcome;

// Passes commands and status polls to the Camera behind a handle, so code written against the
// operations table runs without USB. fake_exe_cmd and fake_check_last_cmd both go through control,
// which builds the setup packet, and fake_dev_reset chains the two. The status check has to come
// right after the command it asks about, since it fails unless the block names that command. The
// other entries are stubs without state.
inline Camera &camera_of(vexil_ll_t *ll) { return *static_cast<Camera *>(ll->priv); }

inline vexil::vcam::TransferResult control(vexil_ll_t *ll, bool out, uint8_t req, uint16_t val,
                                           std::vector<uint8_t> &data) {
  const auto len = static_cast<uint16_t>(data.size());
  // Value and length go out low byte first: a length of 300 (0x012C) becomes 0x2C, 0x01.
  const std::array<uint8_t, 8> setup = {static_cast<uint8_t>(out ? 0x22 : 0xA2),
                                        req,
                                        static_cast<uint8_t>(val),
                                        static_cast<uint8_t>(val >> 8),
                                        0,
                                        0,
                                        static_cast<uint8_t>(len),
                                        static_cast<uint8_t>(len >> 8)};
  return camera_of(ll).control(setup, data);
}

inline uint8_t fake_exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf,
                            int len, int) {
  // The length field has 16 bits, so 65536 would be cut to 0 in control; it is refused here
  // instead.
  if (ll == nullptr || ll->priv == nullptr || len < 0 || len > 0xFFFF || (len > 0 && buf == nullptr))
    return 0;
  std::vector<uint8_t> data(static_cast<std::size_t>(len));
  if (dir_out && len > 0) std::memcpy(data.data(), buf, data.size());
  const auto r = control(ll, dir_out != 0, req, val, data);
  if (!dir_out) std::memcpy(buf, data.data(), std::min(r.length, data.size()));
  // A short transfer counts as a failure even when its outcome is Ok.
  return r.outcome == Outcome::Ok && r.length == data.size() ? 1 : 0;
}

inline uint8_t fake_check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val) {
  if (ll == nullptr || ll->priv == nullptr) return 0;
  for (int tries = 0; tries < 100000; ++tries) {
    std::vector<uint8_t> block(63);
    const auto r = control(ll, false, 0xB0, 0, block);
    if (r.outcome != Outcome::Ok || r.length != 63 || block[1] != req || block[2] != val) return 0;
    // 0xFE means still busy: ask again at once, without sleeping. The loop's bound turns endless
    // busy answers into a failure.
    if (block[0] == 0xFE) continue;
    return block[0] != 0xFF ? 1 : 0;
  }
  return 0;
}

inline uint8_t fake_dev_reset(vexil_ll_t *ll, uint8_t target) {
  // The target travels as a 32-bit word, low byte first.
  uint8_t arg[4] = {target, 0, 0, 0};
  return fake_exe_cmd(ll, 1, 0xC0, 0, arg, 4, 1000) && fake_check_last_cmd(ll, 0xC0, 0);
}

inline uint8_t fake_init() { return 1; }
inline void fake_uninit() {}
inline void fake_debug(int) {}
inline vexil_ll_t *fake_open(vexil_ll_t *ll) { return ll; }
inline void fake_close(vexil_ll_t *) {}
inline int fake_list(vexil_ll_t *, int) { return 0; }
inline void fake_abort(vexil_ll_t *) {}
inline uint8_t fake_cap_start(vexil_ll_t *, uint32_t, vexil_ll_cap_cb_t, void *) { return 0; }
inline uint8_t fake_cap_stop(vexil_ll_t *) { return 0; }
inline uint8_t fake_reg(vexil_ll_t *, uint8_t, uint32_t, void *, uint16_t) { return 0; }
inline uint8_t fake_param(vexil_ll_t *, vexil_wire_param_t *, int) { return 0; }

// The entries are matched by position, so their order must follow vexil_ll_ops_t. fake_open,
// fake_reg and fake_param each fill two neighbouring slots.
inline const vexil_ll_ops_t kCameraOps = {
    fake_init,         fake_uninit,  fake_debug,     fake_open,     fake_open,    fake_close,
    fake_list,         fake_exe_cmd, fake_check_last_cmd, fake_abort, fake_cap_start, fake_cap_stop,
    fake_dev_reset,    fake_reg,     fake_reg,       fake_param,    fake_param};

}  // namespace transfer_test
