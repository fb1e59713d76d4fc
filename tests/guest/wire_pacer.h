// Holds bulk data to a wire rate, as the bus of a real high-speed device
// does: every byte occupies the wire for 1/rate seconds, and a transfer may
// only move once the wire is free again. A rate of 0 means "as fast as the
// host takes it".
#pragma once

#include <chrono>
#include <cstddef>

namespace vexil::guest {

class WirePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // About the payload rate of USB 2.0 bulk IN at 480 Mbit/s.
  static constexpr double kHighSpeedBytesPerSecond = 40e6;

  explicit WirePacer(double bytes_per_second) : rate_(bytes_per_second) {}

  void set_rate(double bytes_per_second) {
    rate_ = bytes_per_second;
    busy_until_ = Clock::time_point{};
  }
  double rate() const { return rate_; }

  // True when the wire can carry more data at `now`. A little backlog is
  // allowed so that the server wakes up once per burst rather than once per
  // packet; the long-run rate stays exact.
  bool free_at(Clock::time_point now) const {
    return rate_ <= 0 || busy_until_ <= now + kBacklog;
  }
  Clock::time_point free_from() const { return busy_until_ - kBacklog; }

  // Accounts `bytes` that left the device at `now`.
  void carried(std::size_t bytes, Clock::time_point now) {
    if (rate_ <= 0) return;
    if (busy_until_ < now) busy_until_ = now;
    busy_until_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
  }

 private:
  static constexpr std::chrono::milliseconds kBacklog{2};

  double rate_;
  Clock::time_point busy_until_{};
};

}  // namespace vexil::guest
