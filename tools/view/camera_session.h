// The viewer's camera: one thread owns the open device. It captures, keeps
// only the newest frame, decodes it into what the page shows, and runs the
// control requests of the HTTP handlers between frames, so no library call
// on the device ever runs on two threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../depth_image.h"
#include "vexil.h"

namespace vexil_cli::view {

// What the handlers answer: an HTTP status and a plain-text reason.
struct Outcome {
  int status = 200;
  std::string message;
};

// One decoded frame, shared read-only by every page that asks for it.
struct Decoded : DepthImage {
  uint64_t seq = 0;           // counts the frames the viewer decoded, from 1
  vexil_frame_info_t info{};  // the driver's description
  std::vector<uint8_t> raw;
  std::vector<uint8_t> colorbar;  // kColorbarSteps RGB colours from range_min to range_max
  std::string message;        // the binary frame message of the page
  std::chrono::steady_clock::time_point taken_at{};  // when the library handed the frame out
};

inline constexpr int kColorbarSteps = 256;

// A decimal integer within [lo, hi], all of `text`.
bool parse_integer(const std::string &text, long long lo, long long hi, long long &out);

// Controls whose effect depends on the camera's driver.
struct Capabilities {
  bool filters = false;  // the driver takes filter settings
};

class CameraSession {
 public:
  // Takes over an open device; starts capture on the session's thread.
  explicit CameraSession(vexil_dev_t &dev);
  ~CameraSession();
  CameraSession(const CameraSession &) = delete;
  CameraSession &operator=(const CameraSession &) = delete;

  // The newest frame unless it is frame `after`, waiting up to `timeout`
  // for another; null when none came (or the session stops).
  std::shared_ptr<const Decoded> next_frame(uint64_t after, std::chrono::milliseconds timeout);
  std::shared_ptr<const Decoded> latest();

  // The state record of the page, as JSON.
  std::string state_json();

  // Changes a control (name and value as the page sends them).
  Outcome set(const std::string &name, const std::string &value);

  // Ends the thread and stops capture; the caller closes the device.
  void stop();

 private:
  struct FilterState {
    bool on = false;
    long long value = 0;
  };

  void run();
  void poll_frames();
  void decode(std::vector<uint8_t> raw, const vexil_frame_info_t &info);
  void read_parameters();
  void update_health(std::chrono::steady_clock::time_point now);
  Outcome post(std::function<Outcome()> task);
  Outcome apply(const std::string &name, const std::string &value);
  Outcome set_param(uint32_t id, int bytes, long long value, const char *what);
  Outcome set_filter(const std::string &name, const std::string &value);
  Outcome set_capture(const std::string &value);
  Outcome set_range(const std::string &value);

  vexil_dev_t &dev_;
  Capabilities caps_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::deque<std::packaged_task<Outcome()>> tasks_;

  std::mutex frame_mu_;
  std::condition_variable frame_cv_;
  std::shared_ptr<const Decoded> latest_;

  // State shown on the page, guarded by state_mu_; written by the thread.
  std::mutex state_mu_;
  bool capturing_ = false;
  bool lens_from_driver_ = true;
  float range_min_ = 0.0f, range_max_ = 4.0f;
  long long intg_time_ = -1, frame_rate_ = -1;
  std::vector<double> temperatures_;  // degrees Celsius
  vx_stream_state_t stream_{};
  vexil_cap_health_t health_{};  // the library's own record of the capture
  bool have_health_ = false;
  double fps_ = 0;
  uint64_t frames_taken_ = 0, frames_skipped_ = 0, frames_decoded_ = 0;
  double decode_ms_ = 0;
  std::string last_error_;
  std::vector<std::pair<std::string, FilterState>> filters_;

  // The thread's own.
  std::vector<uint8_t> buffer_;
  std::chrono::steady_clock::time_point rate_since_{}, params_at_{}, health_at_{};
  uint64_t rate_frames_ = 0;
};

}  // namespace vexil_cli::view
