// The health of one device's capture: counters of what the stream and the
// ring went through, and what the last second looked like (frame rate,
// bytes, the age of the newest frame, and how long frames waited between
// their last byte arriving and the application taking them).
//
// Threads: the event thread reports transfers, application threads report
// the frames they take and read the record; one small lock guards it all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/stream_parser.h"
#include "vexil.h"

namespace vx::device {

class HealthMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // A new capture: everything starts over.
  void reset();
  // The parser is about to start over within the same capture (a restart
  // after a reconnection): its counts so far are kept here.
  void carry_over(const vx_stream_state_t &parser, const capture::BrokenCounts &broken);

  // One stream transfer came back with `status` and `bytes`; the parser has
  // assembled `assembled` frames since its last reset.
  void on_transfer(Clock::time_point now, int status, int bytes, uint32_t assembled);
  // The application took a frame that arrived at `arrival`.
  void on_delivered(Clock::time_point now, Clock::time_point arrival);

  // Fills the full record (the caller trims it to the application's size).
  void fill(vexil_cap_health_t &out, Clock::time_point now, const vx_stream_state_t &parser,
            const capture::BrokenCounts &broken) const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t value;
  };
  // Keeps a window's samples bounded in number, whatever the rate.
  static constexpr std::size_t kMaxSamples = 8192;
  // Oldest first, in a ring allocated at the first sample: a running
  // capture allocates nothing for its health.
  class Window {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const Sample &front() const { return ring_[head_]; }
    void push_back(const Sample &s);
    void pop_front();
    void clear() { head_ = size_ = 0; }
    template <class F>
    void for_each(F f) const {
      for (std::size_t i = 0; i < size_; ++i) f(ring_[(head_ + i) % kMaxSamples]);
    }

   private:
    std::unique_ptr<Sample[]> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };
  static void push(Window &window, Clock::time_point at, int64_t value);
  static void trim(Window &window, Clock::time_point now);

  mutable std::mutex mutex_;
  // All guarded by mutex_. The windows are trimmed to the last second when
  // written and when read, so reading needs the lock exclusively.
  mutable Window frames_;     // frames assembled per transfer
  mutable Window bytes_;      // bytes per transfer
  mutable Window latencies_;  // microseconds per frame taken
  uint64_t delivered_ = 0;
  uint32_t timeouts_ = 0, stalls_ = 0, errors_ = 0;
  uint32_t assembled_seen_ = 0;  // the parser's count at the last transfer
  bool have_newest_ = false;
  Clock::time_point newest_{};
  vx_stream_state_t base_{};          // parser counts of earlier connections of this capture
  capture::BrokenCounts base_broken_{};
};

}  // namespace vx::device
