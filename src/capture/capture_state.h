// Per-device capture bookkeeping, shared between the USB event thread
// (on_capture_event) and application threads (the vexil_cap_* calls).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vexil.h"

namespace vx::capture {

struct FetchRequest;

struct CaptureState {
  vx_stream_state_t stat_snapshot{};  // event thread only
  vexil_frame_info_t frame_info{};    // latest frame handed out (application threads)
  uint32_t start_arg = 0;
  std::atomic<uint32_t> cap_stopped{1};
  std::atomic<uint32_t> timeout_count{0};
  std::atomic<uint32_t> broken_reported{0};
  std::atomic<int32_t> pending_err{0};
  std::atomic<uint8_t> stop_by_cb{0};
  std::atomic<int32_t> err_detail{0};
  std::atomic<vexil_on_frame_ready_t> on_frame_ready{nullptr};
  std::atomic<vexil_on_error_t> on_error{nullptr};
  std::mutex mutex;          // orders the wake-ups of waiting application threads
  std::condition_variable cv;
  FetchRequest *fetch_req = nullptr;  // the polling call in progress (one poller at a time)
};

}  // namespace vx::capture
