// Reconnecting after an unplug: a watcher thread owned by the device that,
// once capture lost the camera, looks for the same camera on the bus,
// reopens it, gives it back what the application wrote, and restarts
// capture. Off until the application turns it on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vx::device {

struct DeviceState;

class Reconnector {
 public:
  Reconnector() = default;
  ~Reconnector() { stop(); }
  Reconnector(const Reconnector &) = delete;
  Reconnector &operator=(const Reconnector &) = delete;

  // Watches for `st` with a wait of `wait` for each loss; starts the watcher
  // the first time. A zero wait stops and joins it.
  void configure(DeviceState &st, std::chrono::milliseconds wait);
  bool armed() const { return armed_.load(); }
  // Capture lost the camera: the watcher starts looking. Any thread; false
  // (nothing happens) when reconnecting is off.
  bool camera_lost();
  // Ends the watcher and joins it; an attempt in progress is abandoned and
  // its handles closed. Never from the watcher itself.
  void stop();
  // True while a watcher thread exists (for close and the tests).
  bool running() const { return running_.load(); }

 private:
  void run(DeviceState *st);
  void reconnect_once(DeviceState &st, std::chrono::milliseconds wait);
  bool stopping();
  // Waits until `deadline` on the device's clock or until stop.
  void pause_until(DeviceState &st, std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mutex_
  bool lost_ = false;  // guarded by mutex_
  std::atomic<bool> armed_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> wait_ms_{0};
  std::thread thread_;  // started and joined by the application's thread
};

}  // namespace vx::device
