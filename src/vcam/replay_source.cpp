/*
 * Hands out recorded frames one call at a time. A cursor finds the next readable frame, whose
 * bytes go into the caller's buffer, while its size, format, index and temperatures are decoded
 * from low-byte-first words of its raw info. Each frame also carries the wait until its successor.
 */
#include "vcam/replay_source.h"

#include <chrono>

#include "recording/recording_file.h"

namespace vexil::vcam {

ReplaySource::ReplaySource(const CameraOptions& o)
    : rec_(o.replay), loop_(o.replay_loop), rate_(o.replay_rate), fallback_rate_(o.frame_rate) {}

// Time from recorded frame i to the one that follows it.
Clock::duration ReplaySource::gap_after(std::size_t i) const {
  using std::chrono::microseconds;
  if (rate_ != 0) return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate_;
  const std::size_t n = rec_->frame_count();
  if (i + 1 < n) {
    const uint64_t a = rec_->frame(i).time_us, b = rec_->frame(i + 1).time_us;
    // Equal or backward timestamps give no wait; the unsigned difference would otherwise wrap to a
    // huge one.
    return microseconds(b > a ? b - a : 0);
  }
  // Wrapping round: the recording's mean interval.
  if (n > 1) return microseconds(rec_->frame(n - 1).time_us - rec_->frame(0).time_us) / static_cast<long>(n - 1);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fallback_rate_;
}

FrameSource::Shape ReplaySource::next_frame(Clock::time_point, uint16_t, std::vector<uint8_t>& bytes) {
  Shape s;
  const std::size_t n = rec_->frame_count();
  // A frame that cannot be read (damaged compressed data) is left out.
  for (std::size_t tries = 0; tries < n; ++tries) {
    if (next_ >= n) {
      if (!loop_) break;
      next_ = 0;
    }
    // The cursor moves on before the read, so a damaged frame is not tried again at once. With at
    // most n tries, a looping recording without a readable frame still ends.
    const std::size_t i = next_++;
    if (!rec_->read_frame(i, bytes)) continue;
    const auto& raw = rec_->frame(i).raw_info;
    const auto u16 = [&](std::size_t at) { return static_cast<uint16_t>(raw[at] | raw[at + 1] << 8); };
    s.format = u16(6);
    s.width = u16(8);
    s.height = u16(10);
    Replayed r;
    r.index = u16(4);
    r.temp_sensor = static_cast<int16_t>(u16(12));
    r.temp_ib = static_cast<int16_t>(u16(14));
    r.reserved = static_cast<uint32_t>(u16(16)) | static_cast<uint32_t>(u16(18)) << 16;
    r.until_next = gap_after(i);
    s.replayed = r;
    return s;
  }
  bytes.clear();
  s.ended = true;
  return s;
}

}  // namespace vexil::vcam
