// A time source that moves only when the test says so, for the transport's
// time-outs and pauses: a test of a 30-second bound advances 30 seconds
// instead of waiting them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "transport/backend.h"

namespace vx::test {

class ManualClock final : public vx::transport::TimeSource {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    moved_.notify_all();
  }

  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mutex_);
    const time_point until = now_ + d;
    moved_.wait(lock, [&] { return now_ >= until; });
  }
  // The waiter's condition variable is not told when the clock moves, so
  // the clock is looked at every millisecond of real time.
  bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, time_point deadline,
                  const std::function<bool()> &done) override {
    while (!done()) {
      if (now() >= deadline) return done();
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  time_point now_ = std::chrono::steady_clock::now();  // guarded by mutex_
};

// Puts `clock` under a backend's transport for the scope.
class UseClock {
 public:
  UseClock(vx::transport::Backend &b, vx::transport::TimeSource &clock) : b_(b) { b_.set_time_source(&clock); }
  ~UseClock() { b_.set_time_source(nullptr); }
  UseClock(const UseClock &) = delete;
  UseClock &operator=(const UseClock &) = delete;

 private:
  vx::transport::Backend &b_;
};

}  // namespace vx::test
