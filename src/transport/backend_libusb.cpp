// The backend over libusb-1.0: one libusb context per session, transfers
// and events as libusb has them. Time-outs of submitted transfers are
// libusb's own, in real time.
#include <thread>

#include "transport/backend.h"
#include "transport/usb_ll.h"

namespace vx::transport {
namespace {

class SteadyTime final : public TimeSource {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  // The predicate form of the wait re-checks done after each wake-up, so a spurious one does not
  // end it early. At the deadline done is asked once more, and a condition that became true by
  // then still returns true. done runs with lock held.
  bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, time_point deadline,
                  const std::function<bool()> &done) override {
    return cv.wait_until(lock, deadline, done);
  }
};

class LibusbHandle final : public Handle {
 public:
  explicit LibusbHandle(libusb_device_handle *devh) : devh_(devh) {}
  ~LibusbHandle() override { libusb_close(devh_); }

  libusb_device_handle *devh() const { return devh_; }
  int set_configuration(int configuration) override { return libusb_set_configuration(devh_, configuration); }
  int claim_interface(int number) override {
    // The result is ignored because platforms without kernel driver detaching answer with an error
    // here; the claim below decides. Where it is supported, libusb also gives the interface back
    // to the kernel driver on release.
    libusb_set_auto_detach_kernel_driver(devh_, 1);
    return libusb_claim_interface(devh_, number);
  }
  void release_interface(int number) override { libusb_release_interface(devh_, number); }
  int clear_halt(uint8_t endpoint) override { return libusb_clear_halt(devh_, endpoint); }

 private:
  libusb_device_handle *const devh_;
};

class LibusbTransfer final : public Transfer {
 public:
  explicit LibusbTransfer(libusb_transfer *t) : t_(t) {}
  // libusb reads the transfer's device handle here: a transfer is freed
  // before its handle is closed.
  ~LibusbTransfer() override { libusb_free_transfer(t_); }

  // Each call fills the libusb transfer anew from the request fields, so a finished transfer can
  // be resubmitted with changed ones. The cast is unchecked: handle must be one that this backend
  // opened.
  int submit() override {
    libusb_device_handle *devh = static_cast<LibusbHandle *>(handle)->devh();
    // For a control transfer libusb takes the length from the setup packet, so length and endpoint
    // are not used and the packet must be in the buffer beforehand. A wLength of 64 makes a
    // transfer of 8 + 64 = 72 bytes.
    if (type == Type::Control)
      libusb_fill_control_transfer(t_, devh, buffer, on_done, this, timeout_ms);
    else
      libusb_fill_bulk_transfer(t_, devh, endpoint, buffer, length, on_done, this, timeout_ms);
    // The slot travels in libusb's stream id, where libusb's own log shows it.
    if (slot >= 0) libusb_transfer_set_stream_id(t_, static_cast<uint32_t>(slot));
    return libusb_submit_transfer(t_);
  }
  // This only requests the cancellation. The end still arrives through on_done while events are
  // handled, so the transfer and its buffer must live until then.
  int cancel() override { return libusb_cancel_transfer(t_); }

 private:
  // libusb's user_data holds this object, while the user_data of Transfer stays free for the
  // transport. The results are copied first because the callback reads them from there.
  static void LIBUSB_CALL on_done(libusb_transfer *t) {
    auto *self = static_cast<LibusbTransfer *>(t->user_data);
    self->status = t->status;
    self->actual_length = t->actual_length;
    self->callback(*self);  // may free the transfer: nothing of it is read after
  }

  libusb_transfer *const t_;
};

class LibusbList final : public DeviceList {
 public:
  explicit LibusbList(libusb_context *ctx) : count_(libusb_get_device_list(ctx, &list_)) {
    for (ssize_t i = 0; i < count_; ++i) {
      libusb_device *d = list_[i];
      BusEntry e;
      // Zeroed so that an unreadable device shows vendor and product 0. It is still listed,
      // because open uses the position in entries as the position in list_.
      libusb_device_descriptor desc{};
      e.readable = libusb_get_device_descriptor(d, &desc) == 0;
      e.vid = desc.idVendor;
      e.pid = desc.idProduct;
      e.bus = libusb_get_bus_number(d);
      e.port = libusb_get_port_number(d);
      e.addr = libusb_get_device_address(d);
      e.speed = libusb_get_device_speed(d);
      entries.push_back(e);
    }
  }
  ~LibusbList() override {
    // The 1 also drops the list's reference on each device. An open handle keeps its own
    // reference, so it may outlive the list.
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
  }
  ssize_t count() const { return count_; }

  int open(std::size_t index, std::unique_ptr<Handle> &out) override {
    libusb_device_handle *devh = nullptr;
    if (const int r = libusb_open(list_[index], &devh); r < 0) return r;
    out = std::make_unique<LibusbHandle>(devh);
    return 0;
  }

 private:
  // Must stay declared before count_: members are initialised in this order, and the call that
  // initialises count_ writes list_. The other way round, the null here would overwrite the
  // fetched pointer. After a failed enumeration it stays null and count_ holds the negative error.
  libusb_device **list_ = nullptr;
  ssize_t count_;
};

class LibusbSession final : public Session {
 public:
  explicit LibusbSession(libusb_context *ctx) : ctx_(ctx) {}
  // Handles and lists of this context must be gone before this runs.
  ~LibusbSession() override { libusb_exit(ctx_); }

  int list(std::unique_ptr<DeviceList> &out) override {
    auto l = std::make_unique<LibusbList>(ctx_);
    if (l->count() < 0) return static_cast<int>(l->count());
    out = std::move(l);
    return 0;
  }
  int handle_events(std::chrono::milliseconds wait, int *completed) override {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    // Splits the wait into whole seconds and the remainder: 1500 ms is 1500000 us, giving 1 s and
    // 500000 us. A wait of 0 handles what is pending without blocking.
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return libusb_handle_events_timeout_completed(ctx_, &tv, completed);
  }
  void interrupt() override { libusb_interrupt_event_handler(ctx_); }

 private:
  libusb_context *const ctx_;
};

class LibusbBackend final : public Backend {
 public:
  const vexil_ll_ops_t *table() const override { return &ll_op_usb; }
  int make_session(int log_level, std::unique_ptr<Session> &out) override {
    libusb_context *ctx = nullptr;
    if (const int r = libusb_init(&ctx); r < 0) return r;
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, log_level);
    out = std::make_unique<LibusbSession>(ctx);
    return 0;
  }
  std::unique_ptr<Transfer> alloc_transfer() override {
    // The 0 is the number of isochronous packets, which control and bulk transfers do not have.
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (t == nullptr) return nullptr;
    return std::make_unique<LibusbTransfer>(t);
  }
};

}  // namespace

// Built on first use. The constructor of Backend calls this for its default clock, so the clock
// exists before any backend does, whatever the order of static initialisation.
TimeSource &steady_time() {
  static SteadyTime t;
  return t;
}

Backend &libusb_backend() {
  static LibusbBackend b;
  return b;
}

}  // namespace vx::transport
