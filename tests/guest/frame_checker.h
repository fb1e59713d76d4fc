// Checks frames as the library delivers them against the content the
// virtual camera generates: every byte, the frame index following on, and
// the library's frame information.
#pragma once

#include "vexil.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vexil::guest {

class FrameChecker {
 public:
  // With `gaps_allowed`, frames the library dropped because the reader fell
  // behind are no fault; the frames that do come must still be whole.
  explicit FrameChecker(uint32_t frame_length, bool gaps_allowed = false)
      : frame_length_(frame_length), gaps_allowed_(gaps_allowed) {}

  // Checks one frame; false when something does not hold.
  bool add(std::span<const uint8_t> frame, const vexil_frame_info_t& info);
  // The next frame may follow a gap (a new capture after a fault).
  void allow_gap() { last_.reset(); }

  uint64_t frames() const { return frames_; }
  uint64_t bad() const { return bad_; }
  const std::string& first_problem() const { return first_problem_; }

 private:
  std::optional<uint16_t> find_index(std::span<const uint8_t> frame) const;
  bool problem(const std::string& what);

  uint32_t frame_length_;
  bool gaps_allowed_;
  std::optional<uint16_t> last_;
  uint64_t frames_ = 0;
  uint64_t bad_ = 0;
  std::string first_problem_;
};

}  // namespace vexil::guest
