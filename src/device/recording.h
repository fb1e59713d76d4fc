// Recording of a capturing device: the parser's tap copies each published
// frame into a bounded queue on the USB event thread; the recording's own
// writer thread writes the queue to the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/stream_parser.h"
#include "recording/recording_file.h"
#include "vexil.h"

namespace vx::device {

struct DeviceState;

class Recorder final : public capture::FrameTap {
 public:
  // Frames the queue holds at most; a frame that finds it full is dropped.
  static constexpr std::size_t kQueueFrames = 32;

  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Opens the file, writes the device chunks and starts the writer thread.
  // `max_frames` 0: no limit.
  bool start(const std::string &path, bool compress, uint32_t max_frames, const rec::DeviceInfo &device,
             std::string &error);
  // Event thread: copies the frame into a free slot, or counts it dropped.
  void on_frame(const vx_raw_frinfo_t &info, std::span<const uint8_t> bytes, const vx_stream_state_t &stats) override;
  // Writes what is queued, the index and the trailer; joins the writer.
  // True when the file is whole.
  bool finish();
  vexil_rec_stats_t stats() const;

 private:
  struct Slot {
    rec::FrameMeta meta;
    std::vector<uint8_t> bytes;
  };
  void write_loop();

  rec::Writer writer_;
  std::chrono::steady_clock::time_point started_{};
  std::vector<std::unique_ptr<Slot>> slots_;

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<Slot *> free_;     // guarded by mutex_
  std::deque<Slot *> full_;      // guarded by mutex_, oldest first
  bool stopping_ = false;        // guarded by mutex_
  uint32_t limit_ = 0;           // frames to take at most; 0: no limit
  uint32_t taken_ = 0;           // guarded by mutex_: frames queued so far
  std::thread thread_;

  std::atomic<uint32_t> written_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint64_t> frame_bytes_{0};
  std::atomic<uint64_t> file_bytes_{0};
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> running_{false};
};

// Ends the device's recording, if any (close calls it). True when one
// ended with its file whole; `stats` (may be null) gets its final figures.
bool stop_recording(DeviceState &st, vexil_rec_stats_t *stats);

}  // namespace vx::device
