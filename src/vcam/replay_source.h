// The frames of a replay camera: the recorded ones, frame-exact, at the
// recorded pace or at a fixed rate, once or over and over.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "vcam/camera_options.h"
#include "vcam/stream_source.h"

namespace vexil::vcam {

class ReplaySource final : public FrameSource {
 public:
  explicit ReplaySource(const CameraOptions& options);
  Shape next_frame(Clock::time_point now, uint16_t index, std::vector<uint8_t>& bytes) override;
  std::size_t next() const { return next_; }

 private:
  Clock::duration gap_after(std::size_t i) const;

  std::shared_ptr<const vx::rec::Reader> rec_;
  bool loop_;
  uint32_t rate_;
  uint32_t fallback_rate_;
  std::size_t next_ = 0;  // the recorded frame sent next
};

}  // namespace vexil::vcam
