/*
 * Produces the camera's bulk stream on demand, with the caller supplying the time. After start,
 * read hands out the bytes of one pending packet; once it is used up, begin_frames opens the next
 * frame when due and build_packet cuts the next packet from it. Faults are taken from the plan as
 * frames begin and act on the frame, its packets or the whole stream. next_ready follows the same
 * conditions as read, so a change to one usually concerns the other.
 */
#include "vcam/stream_source.h"

#include <algorithm>

#include "vcam/stream_format.h"

namespace vexil::vcam {

StreamSource::StreamSource(const CameraOptions& o)
    : format_(o.format),
      width_(o.width),
      height_(o.height),
      generated_frame_length_(o.frame_length()),
      payload_length_(o.payload_length),
      frames_per_packet_(o.frames_per_packet),
      checksum_(o.payload_checksum),
      unpaced_(o.unpaced),
      fps_(std::max<uint32_t>(1, o.frame_rate)) {}

// Begins a new run of frames. Packet and frame indexes carry on from the previous run, as does a
// halt; power_on_reset is what clears them.
void StreamSource::start(Clock::time_point now, const ParameterStore& params) {
  running_ = true;
  // A silence without end lasts until the host starts over; a timed one
  // runs its course.
  if (silent_until_ == Clock::time_point::max()) silent_until_ = {};
  // The fault plan is asked by this number, so its frames count from the latest start.
  ordinal_ = 0;
  next_frame_at_ = now;
  set_frame_rate(params.frame_rate());
  drop_pending_packet();
  frame_active_ = false;
  drop_remaining_ = 0;
  calibration_mode_ = params.mode() == kModeDataUpload;
  // An empty package counts as already sent, so an upload without data sends nothing. Since this
  // is decided here, the package must be set before start.
  calibration_sent_ = calibration_.empty();
}

void StreamSource::stop() {
  running_ = false;
  frame_active_ = false;
  drop_pending_packet();
}

void StreamSource::power_on_reset() {
  stop();
  halted_ = false;
  next_sidx_ = 0;
  next_fridx_ = 0;
  drop_remaining_ = 0;
}

// At least 1, because frame_period divides by it.
void StreamSource::set_frame_rate(uint32_t fps) { fps_ = std::max<uint32_t>(1, fps); }

void StreamSource::set_calibration_package(std::vector<uint8_t> package) {
  calibration_ = std::move(package);
}

void StreamSource::silence_until(Clock::time_point until) {
  silent_until_ = until;
  drop_pending_packet();
}

void StreamSource::drop_pending_packet() {
  pending_.clear();
  pending_pos_ = 0;
  pending_frames_done_ = 0;
  pending_disconnect_.reset();
}

Clock::duration StreamSource::frame_period() const {
  // At 30 frames per second this is 33,333,333 ns, the fraction being cut off.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000) /
                                                     fps_);
}

// Returns bytes from at most one packet per call. A buffer smaller than the packet gets part of
// it, and later calls continue from pending_pos_.
StreamSource::ReadResult StreamSource::read(Clock::time_point now, std::span<uint8_t> buf,
                                            FaultPlan& plan, const ParameterStore& params) {
  ReadResult r;
  if (!running_) return r;
  if (halted_) {
    r.outcome = Outcome::Stall;
    return r;
  }
  // A packet already begun is finished before silence or frame timing is looked at.
  if (pending_pos_ >= pending_.size()) {
    if (now < silent_until_) return r;
    // Goes round again when build_packet dropped its packet, moving on to the next packet or,
    // after the last one, to the next frame if that is due.
    for (;;) {
      if (!in_frame()) {
        // The calibration package goes out once per start.
        if (calibration_mode_ && calibration_sent_) return r;
        if (!unpaced_ && now < next_frame_at_) return r;
        bool blocked = false;
        begin_frames(now, plan, params, blocked);
        if (blocked) {
          if (halted_) r.outcome = Outcome::Stall;
          return r;
        }
      }
      if (build_packet(plan)) break;
    }
  }
  const std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, buf.begin());
  pending_pos_ += n;
  counters_.bytes_sent += n;
  r.length = n;
  // Packets and frames are counted, and a disconnect reported, once the last byte has been taken.
  // The values must be read before drop_pending_packet clears them.
  if (pending_pos_ == pending_.size()) {
    ++counters_.packets_sent;
    counters_.frames_sent += pending_frames_done_;
    r.disconnect = pending_disconnect_;
    drop_pending_packet();
  }
  return r;
}

Clock::time_point StreamSource::next_ready(Clock::time_point now) const {
  // The maximum time point means that waiting alone will not bring data.
  if (!running_) return Clock::time_point::max();
  // A halted stream counts as ready because read has a stall to report.
  if (halted_ || pending_pos_ < pending_.size() || in_frame()) return now;
  if (silent_until_ > now) return silent_until_;
  if (calibration_mode_ && calibration_sent_) return Clock::time_point::max();
  if (unpaced_) return now;
  return next_frame_at_;
}

// Opens the next frame, or group of frames sharing one packet, and settles everything its packets
// have in common. `blocked` is set when a stall, a silence or the end of the source leaves nothing
// to send.
void StreamSource::begin_frames(Clock::time_point now, FaultPlan& plan,
                                const ParameterStore& params, bool& blocked) {
  const uint32_t k = calibration_mode_ ? 1 : frames_per_packet_;
  const Clock::time_point due = next_frame_at_;
  std::vector<Fault> fired;
  // Each frame of a group is looked up, so a fault meant for any of them hits their shared packet.
  for (uint32_t j = 0; j < k; ++j) {
    auto f = plan.take_for_frame(ordinal_ + j);
    fired.insert(fired.end(), f.begin(), f.end());
  }
  ordinal_ += k;
  // The next time is counted from the planned one, so small delays do not add up, but never lies
  // in the past, so a late reader gets no burst. With a 100 ms period and a frame due at 0,
  // reading at 30 ms plans 100 ms; reading at 250 ms plans 250 ms.
  if (!unpaced_) next_frame_at_ = std::max(next_frame_at_ + frame_period() * k, now);

  frame_faults_ = {};
  bool repeat = false;
  uint32_t drop = 0;
  for (const Fault& f : fired) {
    switch (f.kind) {
      case FaultKind::Stall:
        halt();
        blocked = true;
        break;
      case FaultKind::Silence:
        // An endless silence uses the maximum time point, the value that start looks for when it
        // lifts one.
        silence_until(f.count == kForever ? Clock::time_point::max() : now + f.duration);
        blocked = true;
        break;
      case FaultKind::CorruptHeader: frame_faults_.corrupt_header = true; break;
      case FaultKind::CorruptPayload: frame_faults_.corrupt_payload = true; break;
      case FaultKind::DropPackets: drop += f.count; break;
      case FaultKind::RepeatIndex: repeat = true; break;
      case FaultKind::Disconnect: frame_faults_.disconnect = f; break;
      default: break;
    }
  }
  if (blocked) return;

  std::optional<FrameSource::Replayed> replayed;
  // With single frames, after frame 7 the next index is 8; stepping back sends 7 again, and 8
  // follows.
  if (repeat) --next_fridx_;
  frame_index_ = next_fridx_;
  next_fridx_ = static_cast<uint16_t>(next_fridx_ + k);
  frame_active_ = true;
  frame_offset_ = 0;
  packet_in_frame_ = 0;
  group_frames_ = k;
  if (calibration_mode_) {
    // Set as the frame begins. The rest of its packets still go out, because read tests this flag
    // between frames.
    calibration_sent_ = true;
    frame_length_ = static_cast<uint32_t>(calibration_.size());
    frame_format_ = kFormatCalibration;
    frame_width_ = 0;
    frame_height_ = 0;
  } else if (source_ != nullptr) {
    rendered_.clear();
    for (uint32_t j = 0; j < k; ++j) {
      const FrameSource::Shape s =
          source_->next_frame(now, static_cast<uint16_t>(frame_index_ + j), one_frame_);
      // The end of the source becomes a silence that lasts until the next start.
      if (s.ended) {
        frame_active_ = false;
        silence_until(Clock::time_point::max());
        blocked = true;
        return;
      }
      rendered_.insert(rendered_.end(), one_frame_.begin(), one_frame_.end());
      frame_format_ = s.format;
      frame_width_ = s.width;
      frame_height_ = s.height;
      replayed = s.replayed;
    }
    unit_length_ = static_cast<uint32_t>(one_frame_.size());
    frame_length_ = static_cast<uint32_t>(rendered_.size());
  } else {
    unit_length_ = generated_frame_length_;
    frame_length_ = generated_frame_length_ * k;
    frame_format_ = format_;
    frame_width_ = width_;
    frame_height_ = height_;
  }
  // Read once per frame, so all packets of a frame carry the same temperatures.
  temp_sensor_ = params.sensor_temperature();
  temp_ib_ = params.illumination_temperature();
  frame_reserved_ = 0;
  // Recorded values replace the ones set above, so this must follow them. The recorded interval is
  // added to `due`, the time before it was advanced by the regular period.
  if (replayed) {
    frame_index_ = replayed->index;
    next_fridx_ = static_cast<uint16_t>(replayed->index + 1);
    temp_sensor_ = replayed->temp_sensor;
    temp_ib_ = replayed->temp_ib;
    frame_reserved_ = replayed->reserved;
    if (!unpaced_) next_frame_at_ = std::max(due + replayed->until_next, now);
  }

  // Division rounding up: 153600 bytes in payloads of 65536 need 3 packets. A group always travels
  // as one.
  const uint32_t packets =
      k > 1 ? 1 : (frame_length_ + payload_length_ - 1) / payload_length_;
  // Dropping starts at the second packet if there is one, so the start of the frame still goes
  // out.
  drop_from_packet_ = packets > 1 ? 1 : 0;
  drop_count_ = drop;
}

bool StreamSource::build_packet(FaultPlan& plan) {
  const bool packed = group_frames_ > 1;
  const uint32_t len = packed ? frame_length_ : std::min(payload_length_, frame_length_ - frame_offset_);
  const bool first = packet_in_frame_ == 0;

  StreamHeader h;
  // Dropped packets use up an index too, which leaves a visible gap in the sequence.
  h.sidx = next_sidx_++;
  h.len = len;
  h.frlen = packed ? unit_length_ : frame_length_;
  h.fridx = frame_index_;
  h.frfmt = frame_format_;
  h.width = frame_width_;
  h.height = frame_height_;
  h.temp_sensor = temp_sensor_;
  h.temp_ib = temp_ib_;
  h.reserved = frame_reserved_;
  h.flags = first ? kFlagFrameStart : 0;

  // The count may exceed what is left of this frame; the remainder then carries over to later
  // frames.
  if (drop_count_ > 0 && packet_in_frame_ == drop_from_packet_) {
    drop_remaining_ += drop_count_;
    drop_count_ = 0;
  }
  const uint32_t offset = frame_offset_;
  frame_offset_ += len;
  ++packet_in_frame_;
  // Done before the drop check, so that a frame whose last packet is dropped still ends.
  if (frame_offset_ >= frame_length_) frame_active_ = false;
  const uint32_t frames_done = packed ? group_frames_ : (frame_active_ ? 0 : 1);

  if (drop_remaining_ > 0) {
    --drop_remaining_;
    ++counters_.packets_dropped;
    return false;
  }

  pending_.resize(kStreamHeaderSize + len);
  pending_pos_ = 0;
  const std::span<uint8_t> payload(pending_.data() + kStreamHeaderSize, len);
  fill_payload(payload, offset, packed ? group_frames_ : 1);

  const bool corrupt_payload = first && frame_faults_.corrupt_payload;
  // Payload corruption switches the checksum on even when the option is off, so that the damage
  // can be detected.
  if (checksum_ || corrupt_payload) {
    h.csum_flags = kCsumPayloadValid;
    h.data_csum = payload_word_sum(payload);
  }
  // The flip comes after the sum so that the two disagree. With 10 bytes the position is drawn
  // below 8; under 4 bytes there is no whole word and nothing is changed.
  if (corrupt_payload && len >= 4) {
    // Only bytes inside whole words take part in the sum.
    const uint64_t at = plan.random_below(len / 4 * 4);
    payload[at] ^= static_cast<uint8_t>(1u << plan.random_below(8));
  }
  const auto header = encode_header(h);
  std::copy(header.begin(), header.end(), pending_.begin());
  // Flipping one bit after encoding makes decode_header refuse the packet, whichever byte is hit.
  if (first && frame_faults_.corrupt_header) {
    pending_[plan.random_below(kStreamHeaderSize)] ^= static_cast<uint8_t>(1u << plan.random_below(8));
  }
  pending_frames_done_ = frames_done;
  if (first) pending_disconnect_ = frame_faults_.disconnect;
  return true;
}

void StreamSource::fill_payload(std::span<uint8_t> out, uint32_t frame_offset, uint32_t frames) {
  if (calibration_mode_ || source_ != nullptr) {
    const std::vector<uint8_t>& from = calibration_mode_ ? calibration_ : rendered_;
    std::copy_n(from.begin() + frame_offset, out.size(), out.begin());
    return;
  }
  if (frames == 1) {
    fill_frame_bytes(frame_index_, frame_offset, out);
    return;
  }
  // Each frame of a group is generated from its own index, starting at its offset 0.
  for (uint32_t j = 0; j < frames; ++j) {
    fill_frame_bytes(static_cast<uint16_t>(frame_index_ + j), 0,
                     out.subspan(static_cast<std::size_t>(j) * generated_frame_length_,
                                 generated_frame_length_));
  }
}

}  // namespace vexil::vcam
