// The command channel: one control transfer per command on the handle's
// backend, and the slots of the USB table that run the shared command
// sequences on it.
#include "transport/usb_cmd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/log.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"

namespace vx::usb {
namespace {

// The waiting thread looks for the completion for about one second,
// whatever the transfer's own time-out; a cancelled transfer then gets as
// long again to come back before it is abandoned.
constexpr std::chrono::milliseconds kCompletionWait{1000};
constexpr std::chrono::milliseconds kCancelGrace{1000};

const char *const kExeName = "usb_ll_exe_cmd";

const wire::ChannelNames kNames = {
    .exe = kExeName,
    .status_exe = "usb_ll_check_last_cmd",
    .check = "usb_ll_check_last_cmd",
    .reg_write = "usb_ll_reg_write",
    .reg_read = "usb_ll_reg_read",
    .param_get = "usb_ll_param_get",
};

// How long one event wait of a command lasts: the command looks at its
// deadline on the transport's clock, and at who handles events, between
// waits.
constexpr std::chrono::milliseconds kWaitSlice{10};

using transport::TimeSource;

void on_cmd_finish(transport::Transfer &t) {
  auto *ex = static_cast<CommandExchange *>(t.user_data);
  VX_TRC("[%s] tx actual_len = %d, status  = %d\n", "_usb_ll_on_cmd_finish", t.actual_length,
         static_cast<int>(t.status));
  std::unique_lock lock(ex->mutex);
  if (ex->abandoned) {
    lock.unlock();
    // Nobody waits any more; freeing the transfer inside its callback is allowed.
    const std::unique_ptr<CommandExchange> owned(ex);
    return;
  }
  ex->done = true;
  std::atomic_ref<int>(ex->completed).store(1, std::memory_order_release);
  ex->finished.notify_one();
}

bool completed(CommandExchange &ex) {
  return std::atomic_ref<int>(ex.completed).load(std::memory_order_acquire) != 0;
}

int result_of(const transport::Transfer &t) {
  switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED: return t.actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_IO;
  }
  VX_WRN("[%s] unrecognised status code %d", kExeName, static_cast<int>(t.status));
  return -99;
}

// The device's kept exchange, or a new one when another command holds it.
std::unique_ptr<CommandExchange> take_exchange(UsbPriv &p) {
  std::unique_ptr<CommandExchange> ex;
  {
    const std::lock_guard lock(p.cmd_mutex);
    ex = std::move(p.cmd_spare);
  }
  if (!ex) {
    ex.reset(new (std::nothrow) CommandExchange);
    if (ex && !(ex->xfer = p.backend.alloc_transfer())) ex.reset();
  }
  return ex;
}

// Waits until the transfer completed or `wait` passed since `start` on the
// transport's clock. While nobody else handles the session's events (the
// event thread waits between captures) this thread handles them itself;
// otherwise the event thread completes the transfer and wakes it.
bool wait_completed(UsbPriv &p, CommandExchange &ex, TimeSource::time_point start, std::chrono::milliseconds wait) {
  TimeSource &time = p.time();
  const TimeSource::time_point deadline = start + wait;
  TimeSource::time_point now = start;
  for (;;) {
    if (completed(ex)) {
      // The completion routine may have run on another thread: once it let
      // go of the exchange, the exchange can be used again.
      const std::lock_guard sync(ex.mutex);
      return true;
    }
    if (now >= deadline) return false;
    const auto slice =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
                 kWaitSlice);
    bool handled = false;
    {
      const std::lock_guard events(p.events_mutex);
      if (!p.ring_owned.load()) handled = p.ctx->handle_events(slice, &ex.completed) >= 0;
    }
    // Completed by this thread's own event handling: the routine ran here.
    if (handled && completed(ex)) return true;
    if (!handled) {
      std::unique_lock lock(ex.mutex);
      ex.finished.wait_for(lock, slice, [&ex] { return ex.done; });
    }
    now = time.now();
  }
}

// Runs one control transfer. Returns the data bytes moved or a libusb
// error number, or nothing when the transfer could not even be started
// (the reason is logged).
std::optional<int> run_control(vexil_ll_t *ll, std::unique_ptr<CommandExchange> &ex, UsbPriv *&owner, bool out,
                               uint8_t req, uint16_t val, uint8_t *data, int len, int timeout_ms) {
  UsbPriv *p = open_priv_or_log(ll, kExeName);
  if (p == nullptr) return std::nullopt;
  // Its completion would come on this very thread, which is busy in a
  // callback: refused at once, as libusb refuses event handling there.
  if (on_event_thread(*p)) return LIBUSB_ERROR_BUSY;
  if (len < 0 || len > wire::kMaxDataStage || (len > 0 && data == nullptr)) {
    VX_ERR("[%s] exe usb cmd failed: %s\n", kExeName, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
    return std::nullopt;
  }
  if (!ex) {
    ex = take_exchange(*p);
    owner = p;
  }
  try {
    if (ex) ex->buffer.assign(static_cast<std::size_t>(wire::kSetupSize + len), 0);
  } catch (const std::bad_alloc &) {
    ex.reset();
  }
  if (!ex) {
    VX_ERR("[%s] no memory\n", kExeName);
    return std::nullopt;
  }
  ex->done = false;
  ex->completed = 0;
  uint8_t *buf = ex->buffer.data();
  wire::fill_setup(std::span<uint8_t, wire::kSetupSize>(buf, wire::kSetupSize), out, req, val,
                   static_cast<uint16_t>(len));
  if (out && len > 0) std::memcpy(buf + wire::kSetupSize, data, static_cast<std::size_t>(len));
  transport::Transfer &t = *ex->xfer;
  t.handle = p->devh.get();
  t.type = transport::Transfer::Type::Control;
  t.buffer = buf;
  t.length = wire::kSetupSize + len;
  t.timeout_ms = static_cast<unsigned>(std::max(timeout_ms, 0));
  t.callback = on_cmd_finish;
  t.user_data = ex.get();
  if (t.submit() < 0) {
    VX_ERR("[%s] libusb_submit_transfer failed\n", kExeName);
    return std::nullopt;
  }

  TimeSource &time = p->time();
  const bool timed_out = !wait_completed(*p, *ex, time.now(), kCompletionWait);
  if (timed_out) {
    VX_WRN("[%s] contrl trans timeout , cancel it\n", kExeName);
    t.cancel();
    if (!wait_completed(*p, *ex, time.now(), kCancelGrace)) {
      std::unique_lock lock(ex->mutex);
      if (!ex->done) {
        // libusb still holds the transfer: it must not be released under it.
        ex->abandoned = true;
        lock.unlock();
        (void)ex.release();  // now owned by on_cmd_finish
        VX_ERR("[%s] control transfer timeout !\n", kExeName);
        return LIBUSB_ERROR_TIMEOUT;
      }
    }
  }
  if (!out && len > 0) {
    const int got = std::clamp(t.actual_length, 0, len);
    std::memcpy(data, buf + wire::kSetupSize, static_cast<std::size_t>(got));
  }
  // Whatever the cancelled transfer reports, the command ran out of time.
  return timed_out ? LIBUSB_ERROR_TIMEOUT : result_of(t);
}

// Refuses a missing value buffer instead of reading or writing through it.
bool buffer_missing(const char *name, const void *buf, int count) {
  if (buf != nullptr || count <= 0) return false;
  VX_ERR("[%s] exe usb cmd failed: %s\n", name, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
  return true;
}

}  // namespace

UsbChannel::UsbChannel(vexil_ll_t *ll) : CommandChannel(kNames), ll_(ll) {}

UsbChannel::~UsbChannel() {
  if (!ex_ || priv_ == nullptr) return;
  const std::lock_guard lock(priv_->cmd_mutex);
  if (!priv_->cmd_spare) priv_->cmd_spare = std::move(ex_);
}

std::optional<int> UsbChannel::transfer(bool out, uint8_t req, uint16_t val, uint8_t *data, int len,
                                        int timeout_ms) {
  return run_control(ll_, ex_, priv_, out, req, val, data, len, timeout_ms);
}

std::chrono::steady_clock::time_point UsbChannel::now() const {
  const UsbPriv *p = ll_ != nullptr ? priv_of(ll_) : nullptr;
  return p != nullptr ? p->time().now() : std::chrono::steady_clock::now();
}

uint8_t acknowledged(vexil_ll_t *ll, uint8_t req, uint8_t val, std::chrono::milliseconds busy_limit) {
  return UsbChannel(ll).acknowledged(req, val, busy_limit);
}

uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len, int timeout_ms) {
  try {
    return UsbChannel(ll).exchange(dir_out != 0, req, val, buf, len, timeout_ms);
  } catch (...) {
    return 0;
  }
}

uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val) {
  try {
    return UsbChannel(ll).acknowledged(req, val);
  } catch (...) {
    return 0;
  }
}

uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  try {
    if (buffer_missing(kNames.reg_write, val_buf, reg_cnt)) return 0;
    return UsbChannel(ll).write_registers(target, reg_base, val_buf, reg_cnt);
  } catch (...) {
    return 0;
  }
}

uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  try {
    if (reg_cnt == 0) return 1;
    if (buffer_missing(kNames.reg_read, val_buf, reg_cnt)) return 0;
    return UsbChannel(ll).read_registers(target, reg_base, val_buf, reg_cnt);
  } catch (...) {
    return 0;
  }
}

uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  try {
    if (n < 0 || buffer_missing("usb_ll_param_set", params, n)) return 0;
    return UsbChannel(ll).write_params(params, n);
  } catch (...) {
    return 0;
  }
}

uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  try {
    if (n <= 0) return 1;
    if (buffer_missing(kNames.param_get, params, n)) return 0;
    return UsbChannel(ll).read_params(params, n);
  } catch (...) {
    return 0;
  }
}

}  // namespace vx::usb
