/*
 * Identifies each delivered frame by its content, then checks its bytes, its order and its
 * description. add() stops at the first failure and records it through problem(). last_ holds the
 * index of the last frame whose bytes all matched, which find_index() uses as its first guess.
 */
#include "frame_checker.h"

#include "guest_report.h"
#include "vcam/stream_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vexil::guest {
namespace {

constexpr std::size_t kProbeBytes = 16;
constexpr uint64_t kMaxSearches = 8;

bool starts_like(uint16_t index, std::span<const uint8_t> frame) {
  std::array<uint8_t, kProbeBytes> head{};
  vcam::fill_frame_bytes(index, 0, head);
  return std::memcmp(head.data(), frame.data(), head.size()) == 0;
}

}  // namespace

std::optional<uint16_t> FrameChecker::find_index(std::span<const uint8_t> frame) const {
  if (frame.size() < kProbeBytes) return std::nullopt;
  if (last_) {
    // The cast wraps the index, so 65535 is followed by 0.
    const auto next = static_cast<uint16_t>(*last_ + 1);
    if (starts_like(next, frame)) return next;
  }
  // A full search costs 65536 probes; a badly broken stream gets a few.
  if (bad_ >= kMaxSearches) return std::nullopt;
  // The counter is wider than the index because a 16-bit one could never exceed 0xFFFF and end the
  // loop.
  for (uint32_t i = 0; i <= 0xFFFF; ++i) {
    if (starts_like(static_cast<uint16_t>(i), frame)) return static_cast<uint16_t>(i);
  }
  return std::nullopt;
}

bool FrameChecker::problem(const std::string& what) {
  // Only the first problem's text is kept; later ones are just counted.
  if (bad_++ == 0) first_problem_ = format("frame %llu: %s", static_cast<unsigned long long>(frames_), what.c_str());
  return false;
}

bool FrameChecker::add(std::span<const uint8_t> frame, const vexil_frame_info_t& info) {
  ++frames_;
  frame = frame.first(std::min<std::size_t>(frame.size(), frame_length_));
  const auto index = find_index(frame);
  if (!index) return problem("content matches no frame the camera generates");
  if (const auto at = vcam::first_frame_mismatch(*index, frame)) {
    return problem(format("frame index %u differs from byte %zu on", *index, *at));
  }
  const bool follows = gaps_allowed_ || !last_ || *index == static_cast<uint16_t>(*last_ + 1);
  const uint16_t previous = last_.value_or(0);
  // Updated before the order is judged, so one gap is reported once and the next frame is compared
  // with this one.
  last_ = index;
  if (!follows) return problem(format("frame index %u after %u", *index, previous));
  // Every chip driver describes its frames.
  if (info.frame_size != frame_length_ || info.frame_idx != *index) {
    return problem(format("described as %u bytes, index %u (content: %u bytes, index %u)", info.frame_size,
                          info.frame_idx, frame_length_, *index));
  }
  return true;
}

}  // namespace vexil::guest
