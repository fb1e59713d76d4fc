// Frames taken from a virtual camera through the capture engine's callbacks,
// checked byte for byte against the camera's generated content.
#pragma once

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "vcam/stream_format.h"
#include "vexil.h"

namespace vx::test {

// What the callbacks saw. They run on the collecting thread, inside
// vexil_cap_wait.
class FrameCollector {
 public:
  FrameCollector() { current() = this; }
  ~FrameCollector() { current() = nullptr; }
  FrameCollector(const FrameCollector &) = delete;
  FrameCollector &operator=(const FrameCollector &) = delete;

  // Sets both callbacks of `dev` to this collector's.
  static void attach(vexil_dev_t *dev) {
    vexil_cap_set_callback_on_frame_ready(dev, on_frame);
    vexil_cap_set_callback_on_error(dev, on_error);
  }

  // Runs the callbacks until `frames` more frames came, capture stopped, or
  // `limit` passed. True when capture stopped.
  bool collect(vexil_dev_t *dev, int frames, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const int target = this->frames() + frames;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (this->frames() < target && std::chrono::steady_clock::now() < end)
      if (vexil_cap_wait(dev, 50)) return true;
    return false;
  }

  void clear() {
    indices_.clear();
    errors_.clear();
    mismatches_ = 0;
    stats_at_ = 0;
  }
  // Keeps the parser statistics of the moment the `count`th frame is
  // handed out; frames queued after it are no concern of the run.
  void keep_stats_at(int count) { stats_at_ = count; }
  const vx_stream_state_t &kept_stats() const { return kept_stats_; }
  int frames() const { return static_cast<int>(indices_.size()); }
  int mismatches() const { return mismatches_; }
  const std::vector<int> &errors() const { return errors_; }
  bool saw_error(int code) const { return std::find(errors_.begin(), errors_.end(), code) != errors_.end(); }
  // Frames missing between the first and the last one seen; a repeated
  // index is no loss.
  int lost() const {
    int lost = 0;
    for (std::size_t i = 1; i < indices_.size(); ++i) {
      const auto step = static_cast<uint16_t>(indices_[i] - indices_[i - 1]);
      if (step > 1) lost += step - 1;
    }
    return lost;
  }

 private:
  static FrameCollector *&current() {
    static FrameCollector *c = nullptr;
    return c;
  }
  static void on_frame(vexil_dev_t *dev, vexil_frame_t *frame) {
    FrameCollector &self = *current();
    const vexil_frame_info_t &info = frame->frame_info;
    if (vexil::vcam::first_frame_mismatch(info.frame_idx, std::span(frame->frame_data, info.frame_size)))
      ++self.mismatches_;
    self.indices_.push_back(info.frame_idx);
    if (self.frames() == self.stats_at_) vexil_cap_get_stream_state(dev, &self.kept_stats_);
  }
  static uint8_t on_error(vexil_dev_t *, int code, int) {
    current()->errors_.push_back(code);
    return 1;
  }

  std::vector<uint16_t> indices_;
  std::vector<int> errors_;
  int mismatches_ = 0;
  int stats_at_ = 0;
  vx_stream_state_t kept_stats_{};
};

}  // namespace vx::test
