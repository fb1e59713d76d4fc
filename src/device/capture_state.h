// Per-device capture bookkeeping, shared between the USB event thread
// (on_capture_event) and application threads (the vexil_cap_* calls).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vexil.h"

namespace vx::capture {

// The frames one polling call still waits for; lives on that call's stack.
struct FetchRequest {
  int requested = 0;                       // frames asked for
  int remaining = 0;                       // frames still to deliver
  uint8_t *pos = nullptr;                  // where the next frame goes; null: no buffer
  uint32_t space_left = 0;                 // bytes left from pos
  vexil_frame_info_t *first_info = nullptr;  // receives the first frame's description; may be null
};

struct CaptureState {
  vexil_frame_info_t frame_info{};    // latest frame handed out (application threads)
  uint32_t start_arg = 0;
  std::atomic<uint32_t> cap_stopped{1};
  std::atomic<uint32_t> timeout_count{0};
  std::atomic<uint32_t> broken_reported{0};
  std::atomic<int32_t> pending_err{0};
  std::atomic<uint8_t> stop_by_cb{0};
  // The stream ended without vexil_cap_stop: a ring fault, the time-out
  // limit or an interface reset. Cleared by the next start.
  std::atomic<uint8_t> stream_ended{0};
  std::atomic<int32_t> err_detail{0};
  // The camera left and the reconnect watcher looks for it: capture counts
  // as going on, waiters keep waiting. Cleared when it ends either way.
  std::atomic<uint8_t> reconnecting{0};
  // Connections of this open: 1 for the first, +1 per reconnection. Frames
  // carry the one they came on; a reconnection waits for the report below.
  std::atomic<uint32_t> connection{1};
  // The newest connection the application has been told of (its frames may
  // be handed out; older ones never again). Application threads only, and
  // the watcher before it publishes a reconnection.
  std::atomic<uint32_t> shown_connection{1};
  // A reconnection to report (its connection number), 0 when none.
  std::atomic<uint32_t> pending_reconnect{0};
  std::atomic<vexil_on_frame_ready_t> on_frame_ready{nullptr};
  std::atomic<vexil_on_error_t> on_error{nullptr};
  std::mutex mutex;          // orders the wake-ups of waiting application threads
  std::condition_variable cv;
  // Serialises the parser's input side: feeding on the event thread against
  // reset and reconfiguration on application threads (late completions of a
  // stopped ring may still arrive while the next capture starts).
  std::mutex feed_mutex;
  FetchRequest *fetch_req = nullptr;  // the polling call in progress (one poller at a time)
};

// Frames per second of the camera, read at each capture start; process-wide.
uint32_t frames_per_second();
void set_frames_per_second(uint32_t fps);

}  // namespace vx::capture
