// The backend over the in-process virtual cameras: it plays the host
// controller. A session keeps the submitted transfers of its handles in
// submission order and completes them inside handle_events, on the thread
// the transport handles events on, from the camera model's answers;
// time-outs run on the backend's time source.
#include <algorithm>
#include <deque>
#include <span>
#include <vector>

#include "platform/byte_order.h"
#include "transport/backend.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"
#include "transport/vcam_bus.h"

namespace vx::transport {
namespace {

using vexil::vcam::Outcome;
using vx::vcam_ll::AttachedCamera;
using Clock = std::chrono::steady_clock;

// How often a session looks at its cameras when nothing wakes it: a camera
// that left the bus or halted its endpoint does not signal. The same bound
// lets a time source that is moved by hand be seen promptly.
constexpr auto kLookInterval = std::chrono::milliseconds(10);

int error_of(Outcome o) {
  switch (o) {
    case Outcome::Ok: return LIBUSB_SUCCESS;
    case Outcome::Stall: return LIBUSB_ERROR_PIPE;
    case Outcome::NoAnswer: return LIBUSB_ERROR_TIMEOUT;
    case Outcome::Gone: return LIBUSB_ERROR_NO_DEVICE;
  }
  return LIBUSB_ERROR_OTHER;
}

class VcamSession;

class VcamHandle final : public Handle {
 public:
  VcamHandle(VcamSession &session, std::shared_ptr<AttachedCamera> camera)
      : session_(session), camera_(std::move(camera)), generation_(camera_->device->generation()) {}
  ~VcamHandle() override {
    std::lock_guard lock(vx::vcam_ll::bus_mutex());
    if (camera_->claimed_by == this) camera_->claimed_by = nullptr;
  }

  // The camera as this handle opened it is still on the bus.
  bool present() const {
    return camera_->attached.load() && camera_->device->attached() && camera_->device->generation() == generation_;
  }
  vexil::vcam::Device &device() const { return *camera_->device; }
  VcamSession &session() const { return session_; }

  int set_configuration(int configuration) override {
    if (!present()) return LIBUSB_ERROR_NO_DEVICE;
    uint8_t setup[8] = {0x00, LIBUSB_REQUEST_SET_CONFIGURATION, 0, 0, 0, 0, 0, 0};
    vx::le::put16(&setup[2], static_cast<uint16_t>(configuration));
    return error_of(device().control(std::span<const uint8_t, 8>(setup), {}).outcome);
  }
  // One handle at a time holds a camera's interface.
  int claim_interface(int number) override {
    std::lock_guard lock(vx::vcam_ll::bus_mutex());
    if (!present()) return LIBUSB_ERROR_NO_DEVICE;
    if (!device().interface_claimable(number)) return LIBUSB_ERROR_NOT_FOUND;
    // A claim by a handle of an earlier enumeration died with it.
    if (camera_->claimed_by != nullptr && camera_->claimed_by != this &&
        camera_->claimed_generation == device().generation())
      return LIBUSB_ERROR_BUSY;
    camera_->claimed_by = this;
    camera_->claimed_generation = generation_;
    return LIBUSB_SUCCESS;
  }
  void release_interface(int) override {
    std::lock_guard lock(vx::vcam_ll::bus_mutex());
    if (camera_->claimed_by == this) camera_->claimed_by = nullptr;
  }
  int clear_halt(uint8_t endpoint) override {
    if (!present()) return LIBUSB_ERROR_NO_DEVICE;
    device().clear_halt(endpoint);
    return LIBUSB_SUCCESS;
  }

 private:
  VcamSession &session_;
  const std::shared_ptr<AttachedCamera> camera_;
  const uint32_t generation_;
};

class VcamTransfer final : public Transfer {
 public:
  ~VcamTransfer() override;
  int submit() override;
  int cancel() override;

  VcamHandle &target() const { return *static_cast<VcamHandle *>(handle); }

  // Guarded by that session's mutex:
  bool queued = false;      // submitted, not yet handed to its callback
  bool cancelling = false;
  bool finished = false;
  bool asked = false;       // a control transfer was put to the camera (once)
  TimeSource::time_point deadline;
};

class VcamSession final : public Session {
 public:
  VcamSession() = default;
  ~VcamSession() override {
    // Transfers still queued are the transport's abandoned ones; they are
    // never completed now.
    std::lock_guard lock(mutex_);
    for (VcamTransfer *t : queue_) t->queued = false;
    queue_.clear();
  }

  int list(std::unique_ptr<DeviceList> &out) override;

  int handle_events(std::chrono::milliseconds wait, int *completed) override {
    TimeSource &time = vcam_backend().time();
    std::unique_lock lock(mutex_);
    const TimeSource::time_point until = time.now() + wait;
    for (;;) {
      settle(time.now());
      if (deliver(lock)) return 0;
      if (interrupted_) {
        interrupted_ = false;
        return 0;
      }
      if (completed != nullptr && std::atomic_ref<int>(*completed).load() != 0) return 0;
      const TimeSource::time_point now = time.now();
      if (now >= until) return 0;
      wake_.wait_for(lock, pause(now, until));
    }
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    wake_.notify_all();
  }

  int submit(VcamTransfer &t) {
    std::lock_guard lock(mutex_);
    if (t.queued) return LIBUSB_ERROR_BUSY;
    if (!t.target().present()) return LIBUSB_ERROR_NO_DEVICE;
    t.queued = true;
    t.cancelling = t.finished = t.asked = false;
    t.actual_length = 0;
    t.deadline = t.timeout_ms == 0 ? TimeSource::time_point::max()
                                   : vcam_backend().time().now() + std::chrono::milliseconds(t.timeout_ms);
    queue_.push_back(&t);
    wake_.notify_all();
    return LIBUSB_SUCCESS;
  }
  int cancel(VcamTransfer &t) {
    std::lock_guard lock(mutex_);
    if (!t.queued || t.finished) return LIBUSB_ERROR_NOT_FOUND;
    t.cancelling = true;
    wake_.notify_all();
    return LIBUSB_SUCCESS;
  }
  void forget(VcamTransfer &t) {
    std::lock_guard lock(mutex_);
    if (t.queued) queue_.erase(std::remove(queue_.begin(), queue_.end(), &t), queue_.end());
  }

 private:
  static void finish(VcamTransfer &t, libusb_transfer_status status, int actual) {
    t.finished = true;
    t.status = status;
    t.actual_length = actual;
  }

  // Needs mutex_. One control transfer: the camera answers at once, or
  // never (it NAKs until the time-out or a cancellation ends the transfer).
  static void settle_control(VcamTransfer &t) {
    if (t.asked) return;
    t.asked = true;
    std::span<const uint8_t, 8> setup(t.buffer, 8);
    const int len = std::max(t.length - 8, 0);
    const vexil::vcam::TransferResult r =
        t.target().device().control(setup, std::span<uint8_t>(t.buffer + 8, static_cast<std::size_t>(len)));
    switch (r.outcome) {
      case Outcome::Ok:
        finish(t, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(std::min<std::size_t>(r.length, len)));
        break;
      case Outcome::Stall: finish(t, LIBUSB_TRANSFER_STALL, 0); break;
      case Outcome::Gone: finish(t, LIBUSB_TRANSFER_NO_DEVICE, 0); break;
      case Outcome::NoAnswer: break;
    }
  }

  // Needs mutex_. Settles every queued transfer that can be settled now.
  void settle(TimeSource::time_point now) {
    looked_.clear();
    for (VcamTransfer *tp : queue_) {
      VcamTransfer &t = *tp;
      if (t.finished) continue;
      if (t.cancelling) {
        finish(t, LIBUSB_TRANSFER_CANCELLED, t.actual_length);
        continue;
      }
      Look &look = look_at(t.target());
      if (!look.present) {
        finish(t, LIBUSB_TRANSFER_NO_DEVICE, t.actual_length);
        continue;
      }
      if (t.type == Transfer::Type::Control) {
        settle_control(t);
      } else if (!look.bulk_served) {
        // As on a host controller, a handle's bulk transfers are served in
        // order: per look, the camera answers the oldest one only, and
        // later ones wait behind it.
        look.bulk_served = true;
        // One device write ends a transfer: it fills it or comes short.
        const vexil::vcam::TransferResult r =
            t.target().device().bulk_in(std::span<uint8_t>(t.buffer, static_cast<std::size_t>(t.length)));
        switch (r.outcome) {
          case Outcome::Ok:
            if (r.length > 0) {
              finish(t, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(std::min<std::size_t>(r.length, t.length)));
              continue;
            }
            break;
          case Outcome::NoAnswer: break;
          case Outcome::Stall: finish(t, LIBUSB_TRANSFER_STALL, t.actual_length); continue;
          case Outcome::Gone: finish(t, LIBUSB_TRANSFER_NO_DEVICE, t.actual_length); continue;
        }
      }
      if (!t.finished && now >= t.deadline) finish(t, LIBUSB_TRANSFER_TIMED_OUT, t.actual_length);
    }
  }

  // Needs mutex_ (held by `lock`, released around each callback). Hands
  // every finished transfer to its callback, in submission order. True when
  // there was one.
  bool deliver(std::unique_lock<std::mutex> &lock) {
    std::vector<VcamTransfer *> done;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!(*it)->finished) {
        ++it;
        continue;
      }
      (*it)->queued = false;
      done.push_back(*it);
      it = queue_.erase(it);
    }
    for (VcamTransfer *t : done) {
      lock.unlock();
      t->callback(*t);  // may resubmit or free the transfer
      lock.lock();
    }
    return !done.empty();
  }

  // Needs mutex_. How long to sleep before looking again (real time).
  Clock::duration pause(TimeSource::time_point now, TimeSource::time_point until) const {
    Clock::duration p = kLookInterval;
    p = std::min(p, until - now);
    for (const VcamTransfer *t : queue_) {
      if (t->deadline != TimeSource::time_point::max()) p = std::min(p, t->deadline - now);
      if (t->type == Transfer::Type::Bulk) {
        // The camera's readiness is in real time.
        const Clock::duration ready = t->target().device().next_bulk_ready() - Clock::now();
        p = std::min(p, std::max(ready, Clock::duration(std::chrono::milliseconds(1))));
      }
    }
    return std::max(p, Clock::duration::zero());
  }

  // One look at a handle's camera: whether it is on the bus is asked once
  // per look, not once per queued transfer (each question locks the camera
  // model, and a capture keeps a ring of transfers queued).
  struct Look {
    const VcamHandle *handle;
    bool present;
    bool bulk_served;
  };
  // Needs mutex_.
  Look &look_at(const VcamHandle &h) {
    for (Look &l : looked_)
      if (l.handle == &h) return l;
    return looked_.emplace_back(Look{&h, h.present(), false});
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<VcamTransfer *> queue_;  // guarded by mutex_
  std::vector<Look> looked_;          // guarded by mutex_: the handles of the current look
  bool interrupted_ = false;          // guarded by mutex_
};

// A transfer is freed before its handle (and the handle's session) is.
VcamTransfer::~VcamTransfer() {
  if (handle != nullptr) target().session().forget(*this);
}
int VcamTransfer::submit() { return target().session().submit(*this); }
int VcamTransfer::cancel() { return target().session().cancel(*this); }

// The virtual bus as a host enumerates it: the cameras on it now.
class VcamList final : public DeviceList {
 public:
  explicit VcamList(VcamSession &session) : session_(session) {
    for (auto &c : vx::vcam_ll::attached_cameras()) {
      const vexil::vcam::Device &d = *c->device;
      if (!d.attached()) continue;
      BusEntry e;
      const std::vector<uint8_t> desc = d.device_descriptor();
      e.readable = desc.size() >= LIBUSB_DT_DEVICE_SIZE;
      if (e.readable) {
        e.vid = vx::le::get16(&desc[8]);
        e.pid = vx::le::get16(&desc[10]);
      }
      e.bus = d.bus();
      e.port = d.port();
      e.addr = d.address();
      e.speed = static_cast<int>(d.speed());
      entries.push_back(e);
      cameras_.push_back(std::move(c));
    }
  }
  int open(std::size_t index, std::unique_ptr<Handle> &out) override {
    const std::shared_ptr<AttachedCamera> &c = cameras_.at(index);
    if (!c->attached.load() || !c->device->attached()) return LIBUSB_ERROR_NO_DEVICE;
    out = std::make_unique<VcamHandle>(session_, c);
    return LIBUSB_SUCCESS;
  }

 private:
  VcamSession &session_;
  std::vector<std::shared_ptr<AttachedCamera>> cameras_;
};

int VcamSession::list(std::unique_ptr<DeviceList> &out) {
  out = std::make_unique<VcamList>(*this);
  return 0;
}

class VcamBackend final : public Backend {
 public:
  const vexil_ll_ops_t *table() const override { return &ll_op_vcam; }
  int make_session(int, std::unique_ptr<Session> &out) override {
    out = std::make_unique<VcamSession>();
    return 0;
  }
  std::unique_ptr<Transfer> alloc_transfer() override { return std::make_unique<VcamTransfer>(); }
};

}  // namespace

Backend &vcam_backend() {
  static VcamBackend b;
  return b;
}

}  // namespace vx::transport

namespace vx::vcam_ll {

vexil::vcam::Device *device_of(const vexil_ll_t *ll) {
  if (ll == nullptr || ll->ops != &ll_op_vcam) return nullptr;
  const vx::usb::UsbPriv *p = vx::usb::open_priv_of(ll);
  if (p == nullptr) return nullptr;
  auto *h = dynamic_cast<const vx::transport::VcamHandle *>(p->devh.get());
  return h != nullptr ? &h->device() : nullptr;
}

}  // namespace vx::vcam_ll
