// A scripted camera for the stand-in's own tests: every outcome a test needs
// (stall, silence, loss from the bus, queued packets) on demand, without the
// camera protocol of the real model.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "vcam/vcam_device.h"

namespace vexil::standin::test {

// Plays a USB camera whose behaviour the test sets while other threads may be using it. The
// scripting calls change the responder, the packet queue and the stalled and attached flags; the
// Device overrides answer from that state. One mutex guards all of it, and queueing packets or
// changing attachment also wakes threads in wait_activity().
class FakeCamera : public vcam::Device {
 public:
  using Responder = std::function<vcam::TransferResult(std::span<const uint8_t, 8>, std::span<uint8_t>)>;

  FakeCamera(uint8_t bus, uint8_t port, uint8_t address, vcam::Speed speed = vcam::Speed::High)
      : bus_(bus), port_(port), address_(address), speed_(speed) {}

  // --- scripting --------------------------------------------------------------
  void respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  void queue_packet(std::vector<uint8_t> packet) {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // `n` copies of `packet`, made available together.
  void queue_packets(int n, const std::vector<uint8_t> &packet) {
    std::lock_guard lock(mu_);
    // Queued under one lock, so a reader cannot see only some of the copies.
    for (int i = 0; i < n; ++i) packets_.push_back(packet);
    cv_.notify_all();
  }
  void set_stalled(bool stalled) {
    std::lock_guard lock(mu_);
    stalled_ = stalled;
  }
  bool stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  // Leaves the bus; coming back counts as a new enumeration.
  void set_attached(bool attached) {
    std::lock_guard lock(mu_);
    // Only a real return counts: attaching a camera that is already attached leaves the generation
    // as it was.
    if (attached && !attached_) ++generation_;
    attached_ = attached;
    cv_.notify_all();
  }

  // --- vcam::Device -------------------------------------------------------------
  uint8_t bus() const override { return bus_; }
  uint8_t port() const override { return port_; }
  uint8_t address() const override { return address_; }
  vcam::Speed speed() const override { return speed_; }
  bool attached() const override {
    std::lock_guard lock(mu_);
    return attached_;
  }
  uint32_t generation() const override {
    std::lock_guard lock(mu_);
    return generation_;
  }
  std::vector<uint8_t> device_descriptor() const override {
    // The 18-byte standard device descriptor; 16-bit fields such as the ids go low byte first.
    return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, uint8_t(vcam::kVendorId & 0xFF), uint8_t(vcam::kVendorId >> 8),
            uint8_t(vcam::kProductId & 0xFF), uint8_t(vcam::kProductId >> 8), 0x00, 0x01, 1, 2, 3, 1};
  }
  std::vector<uint8_t> config_descriptor() const override {
    // The total of 32 covers all that follows too: 9 + 9 + 7 + 7. It has to change with any
    // descriptor added here.
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 250,          // configuration 1, one interface
            9, 4, 0, 0, 2, 0xFF, 0, 0, 0,             // interface 0, two endpoints
            7, 5, 0x81, 2, 0x00, 0x02, 0,             // bulk IN 0x81, 512 bytes
            7, 5, 0x02, 2, 0x00, 0x02, 0};            // bulk OUT 0x02
  }
  std::vector<uint8_t> string_descriptor(uint8_t, uint16_t) const override { return {}; }
  bool interface_claimable(int interface_number) const override { return interface_number == 0; }

  vcam::TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (!attached_) return {vcam::Outcome::Gone, 0};
    // Runs with mu_ held, so a responder must not call back into this camera: the mutex is not
    // recursive and the thread would block itself.
    if (responder_) return responder_(setup, data);
    // Without a responder each request succeeds in full, and the data of an IN request stays as
    // the caller left it.
    return {vcam::Outcome::Ok, data.size()};
  }
  vcam::TransferResult bulk_in(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (!attached_) return {vcam::Outcome::Gone, 0};
    // Checked before the queue, so packets survive a stall and are delivered once it is cleared.
    if (stalled_) return {vcam::Outcome::Stall, 0};
    if (packets_.empty()) return {vcam::Outcome::Ok, 0};
    std::vector<uint8_t> &p = packets_.front();
    // A packet larger than the buffer is handed out in pieces: 1000 bytes read with room for 512
    // give 512, then 488.
    const std::size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.empty()) packets_.pop_front();
    return {vcam::Outcome::Ok, n};
  }
  vcam::Clock::time_point next_bulk_ready() const override {
    std::lock_guard lock(mu_);
    // No time is known for an empty queue, as only the test can fill it; max() says so.
    return packets_.empty() ? vcam::Clock::time_point::max() : vcam::Clock::now();
  }
  void clear_halt(uint8_t endpoint) override {
    std::lock_guard lock(mu_);
    if (endpoint == vcam::kBulkInEndpoint) stalled_ = false;
  }
  void wait_activity(vcam::Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    // There is no condition on the wait, so it may end before the deadline with nothing changed.
    // Callers look at the state again.
    cv_.wait_until(lock, deadline);
  }

 private:
  // Fixed at construction, and so read without the lock.
  const uint8_t bus_, port_, address_;
  const vcam::Speed speed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Responder responder_;                     // guarded by mu_
  std::deque<std::vector<uint8_t>> packets_;  // guarded by mu_
  bool stalled_ = false;                    // guarded by mu_
  bool attached_ = true;                    // guarded by mu_
  uint32_t generation_ = 0;                 // guarded by mu_
};

}  // namespace vexil::standin::test
