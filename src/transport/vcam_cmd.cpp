// The command channel of the virtual transport: class requests on endpoint
// 0 of the camera model, run by the command sequences the USB transport
// runs, with its bounds and messages.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "transport/vcam_ll.h"

namespace vx::vcam_ll {
namespace {

using vexil::vcam::Outcome;

// A command waits for its completion about this long, whatever its own
// time-out (the USB channel looks 100 times at 10 ms steps).
constexpr auto kCompletionWait = std::chrono::milliseconds(1000);

const char *const kExeName = "vcam_ll_exe_cmd";

const wire::ChannelNames kNames = {
    .exe = kExeName,
    .status_exe = kExeName,
    .check = "vcam_ll_check_last_cmd",
    .reg_write = "vcam_ll_reg_write",
    .reg_read = "vcam_ll_reg_read",
    .param_get = "vcam_ll_param_get",
};

// One control transfer to the camera model: the data bytes moved, or a
// libusb error number, as the USB transport's transfers end.
int control_transfer(Connection &c, bool dir_out, uint8_t req, uint16_t val, uint8_t *buf, int len, int timeout_ms) {
  // wLength is 16 bits: a longer data stage cannot be asked for.
  if (len < 0 || len > wire::kMaxDataStage || (len > 0 && buf == nullptr)) return LIBUSB_ERROR_INVALID_PARAM;
  uint8_t setup[wire::kSetupSize];
  wire::fill_setup(setup, dir_out, req, val, static_cast<uint16_t>(len));
  std::vector<uint8_t> data(static_cast<std::size_t>(len));
  if (dir_out && len > 0) std::memcpy(data.data(), buf, static_cast<std::size_t>(len));

  vexil::vcam::TransferResult r{Outcome::Gone, 0};
  if (c.present()) r = c.camera->device->control(std::span<const uint8_t, wire::kSetupSize>(setup), data);
  int status = LIBUSB_TRANSFER_COMPLETED;
  int result = 0;
  switch (r.outcome) {
    case Outcome::Ok:
      result = static_cast<int>(std::min<std::size_t>(r.length, data.size()));
      break;
    case Outcome::Stall:
      status = LIBUSB_TRANSFER_STALL;
      result = LIBUSB_ERROR_PIPE;
      break;
    case Outcome::Gone:
      status = LIBUSB_TRANSFER_NO_DEVICE;
      result = LIBUSB_ERROR_NO_DEVICE;
      break;
    case Outcome::NoAnswer: {
      // Unanswered, the transfer ends at its own time-out, or is cancelled
      // when the wait for its completion runs out first.
      const auto own = std::chrono::milliseconds(timeout_ms);
      if (timeout_ms > 0 && own <= kCompletionWait) {
        std::this_thread::sleep_for(own);
        status = LIBUSB_TRANSFER_TIMED_OUT;
      } else {
        std::this_thread::sleep_for(kCompletionWait);
        VX_WRN("[%s] contrl trans timeout , cancel it\n", "vcam_ll_exe_cmd");
        status = LIBUSB_TRANSFER_CANCELLED;
      }
      result = LIBUSB_ERROR_TIMEOUT;
      break;
    }
  }
  VX_TRC("[%s] tx actual_len = %d, status  = %d\n", "_vcam_ll_on_cmd_finish", result > 0 ? result : 0, status);
  if (!dir_out && result > 0) std::memcpy(buf, data.data(), static_cast<std::size_t>(result));
  return result;
}

// Arguments that no control transfer can carry, reported as the USB stack
// would refuse them.
uint8_t refuse_arguments() {
  VX_ERR("[%s] exe usb cmd failed: %s\n", kExeName, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
  return 0;
}

Connection *open_or_log(vexil_ll_t *ll) {
  Connection *c = connection_of(ll);
  if (c == nullptr) VX_ERR("[%s]  USB handler Is NULL!\r\n", kExeName);
  return c;
}

}  // namespace

VcamChannel::VcamChannel(Connection &c) : CommandChannel(kNames), c_(c) {}

std::optional<int> VcamChannel::transfer(bool out, uint8_t req, uint16_t val, uint8_t *data, int len,
                                         int timeout_ms) {
  return control_transfer(c_, out, req, val, data, len, timeout_ms);
}

uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len, int timeout_ms) {
  Connection *c = open_or_log(ll);
  return c != nullptr && VcamChannel(*c).exchange(dir_out != 0, req, val, buf, len, timeout_ms) ? 1 : 0;
}

uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val) {
  Connection *c = open_or_log(ll);
  return c != nullptr && VcamChannel(*c).acknowledged(req, val) ? 1 : 0;
}

uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  Connection *c = open_or_log(ll);
  if (c == nullptr) return 0;
  if (reg_cnt > 0 && val_buf == nullptr) return refuse_arguments();
  return VcamChannel(*c).write_registers(target, reg_base, val_buf, reg_cnt) ? 1 : 0;
}

uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  if (reg_cnt == 0) return 1;
  Connection *c = open_or_log(ll);
  if (c == nullptr) return 0;
  if (val_buf == nullptr) return refuse_arguments();
  return VcamChannel(*c).read_registers(target, reg_base, val_buf, reg_cnt) ? 1 : 0;
}

uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  Connection *c = open_or_log(ll);
  if (c == nullptr) return 0;
  // A negative count, one beyond a data stage or items missing: the
  // transfer refuses the length.
  return VcamChannel(*c).write_params(params, n) ? 1 : 0;
}

uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  if (n <= 0) return 1;
  Connection *c = open_or_log(ll);
  if (c == nullptr) return 0;
  if (params == nullptr) return refuse_arguments();
  return VcamChannel(*c).read_params(params, n) ? 1 : 0;
}

uint8_t reset_command(vexil_ll_t *ll, uint8_t target) {
  VX_TRC("[%s] rest device (target=%d)\n", "vcam_ll_dev_reset", target);
  Connection *c = open_or_log(ll);
  return c != nullptr && VcamChannel(*c).reset(target, true) ? 1 : 0;
}

void send_interface_reset(vexil_ll_t *ll) {
  // Not acknowledged: the camera drops off the bus.
  if (Connection *c = open_or_log(ll)) VcamChannel(*c).reset(3, false);
}

}  // namespace vx::vcam_ll
