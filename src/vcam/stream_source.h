// The camera's side of bulk IN 0x81: frames cut into packets (or packed
// several to a packet), paced at the frame rate, with the stream faults
// applied. Not thread-safe: the camera calls it under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vcam/camera_options.h"
#include "vcam/faults.h"
#include "vcam/parameters.h"
#include "vcam/vcam_device.h"

namespace vexil::vcam {

struct StreamCounters {
  uint64_t frames_sent = 0;      // frames whose last byte went out
  uint64_t packets_sent = 0;     // packets whose last byte went out
  uint64_t packets_dropped = 0;  // packets skipped by a drop fault
  uint64_t bytes_sent = 0;
};

// Where frames come from when they are not the counter pattern: the sensor
// decides each frame's shape and content as the frame starts.
class FrameSource {
 public:
  // The header fields of a frame that is reproduced rather than made: the
  // stream sends them as they are instead of its own.
  struct Replayed {
    uint16_t index = 0;
    int16_t temp_sensor = 0;
    int16_t temp_ib = 0;
    uint32_t reserved = 0;
    Clock::duration until_next{};  // from this frame's start to the next one's
  };
  struct Shape {
    uint16_t format = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::optional<Replayed> replayed;
    bool ended = false;  // no frame any more: the stream falls silent
  };
  virtual ~FrameSource() = default;
  // Renders the frame with header index `index` into `bytes` (replacing
  // what it held) and tells its shape.
  virtual Shape next_frame(Clock::time_point now, uint16_t index, std::vector<uint8_t>& bytes) = 0;
};

class StreamSource {
 public:
  explicit StreamSource(const CameraOptions& options);

  // Capture start: frames from `now` on at the frame rate in `params`. In
  // data-upload mode the stored calibration package goes out as one frame.
  void start(Clock::time_point now, const ParameterStore& params);
  void stop();
  bool running() const { return running_; }
  // Camera restart: indexes and counters of the packet stream start over.
  void power_on_reset();

  void set_frame_rate(uint32_t fps);
  uint32_t frame_rate() const { return fps_; }
  // Frames from `source` instead of the pattern (null: the pattern).
  void set_frame_source(FrameSource* source) { source_ = source; }
  void set_calibration_package(std::vector<uint8_t> package);
  const std::vector<uint8_t>& calibration_package() const { return calibration_; }

  void halt() { halted_ = true; drop_pending_packet(); }
  void clear_halt() { halted_ = false; }
  bool halted() const { return halted_; }
  // Nothing is sent until `until`; Clock::time_point::max() lasts until
  // the next capture start.
  void silence_until(Clock::time_point until);
  void end_silence() { silent_until_ = {}; }

  struct ReadResult {
    Outcome outcome = Outcome::Ok;
    std::size_t length = 0;
    // A disconnection fault fired on the packet whose last byte was just sent.
    std::optional<Fault> disconnect;
  };
  ReadResult read(Clock::time_point now, std::span<uint8_t> buf, FaultPlan& plan,
                  const ParameterStore& params);
  Clock::time_point next_ready(Clock::time_point now) const;

  const StreamCounters& counters() const { return counters_; }
  uint64_t frames_begun() const { return ordinal_; }  // since capture start

 private:
  struct FrameFaults {
    bool corrupt_header = false;
    bool corrupt_payload = false;
    std::optional<Fault> disconnect;
  };

  void begin_frames(Clock::time_point now, FaultPlan& plan, const ParameterStore& params,
                    bool& stalled_or_silent);
  // Builds the next packet of the frame in progress into pending_; false
  // when a drop fault swallowed it.
  bool build_packet(FaultPlan& plan);
  void fill_payload(std::span<uint8_t> out, uint32_t frame_offset, uint32_t frames);
  void drop_pending_packet();
  bool in_frame() const { return frame_offset_ < frame_length_ && frame_active_; }
  Clock::duration frame_period() const;

  // Shape of the stream.
  uint16_t format_;
  uint16_t width_;
  uint16_t height_;
  uint32_t generated_frame_length_;
  uint32_t payload_length_;
  uint32_t frames_per_packet_;
  bool checksum_;
  bool unpaced_;
  uint32_t fps_ = 30;

  // Capture state.
  bool running_ = false;
  bool halted_ = false;
  bool calibration_mode_ = false;
  bool calibration_sent_ = false;
  Clock::time_point next_frame_at_{};
  Clock::time_point silent_until_{};
  uint64_t ordinal_ = 0;  // frames begun since capture start

  // Packet stream, kept across captures like the firmware's counters.
  uint16_t next_sidx_ = 0;
  uint16_t next_fridx_ = 0;
  uint32_t drop_remaining_ = 0;

  // The frame (or packed group of frames) being sent.
  bool frame_active_ = false;
  uint16_t frame_index_ = 0;
  uint16_t frame_format_ = 0;
  uint16_t frame_width_ = 0;
  uint16_t frame_height_ = 0;
  uint32_t frame_length_ = 0;   // bytes of the frame, or of the packed group
  uint32_t group_frames_ = 1;   // frames in the group
  uint32_t frame_offset_ = 0;   // bytes of it already packetised
  uint32_t packet_in_frame_ = 0;
  uint32_t drop_from_packet_ = 0;
  uint32_t drop_count_ = 0;     // armed for this frame, from drop_from_packet_
  int16_t temp_sensor_ = 0;
  int16_t temp_ib_ = 0;
  uint32_t frame_reserved_ = 0;
  FrameFaults frame_faults_;

  // The packet being handed out.
  std::vector<uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  uint32_t pending_frames_done_ = 0;  // frames completed by its last byte
  std::optional<Fault> pending_disconnect_;

  std::vector<uint8_t> calibration_;
  StreamCounters counters_;

  FrameSource* source_ = nullptr;
  std::vector<uint8_t> rendered_;  // the frame (or group) from source_ being sent
  std::vector<uint8_t> one_frame_;
  uint32_t unit_length_ = 0;       // bytes of one frame of the group
};

}  // namespace vexil::vcam
