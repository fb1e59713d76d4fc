// Cuts the camera's continuous byte stream into frames: finds and verifies
// packet headers, reassembles frames from payloads, keeps a bounded list of
// complete frames and hands them out. Recovers from lost or damaged data by
// discarding the frame it hit and waiting for the next frame start.
//
// Threads: one thread feeds (the USB event thread). Fetching and reading
// the statistics may happen on any thread at the same time; they and the
// feeder's changes to the ready list meet under `lock_`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>

#include "capture/stream_frames.h"
#include "capture/stream_header.h"
#include "vexil.h"

namespace vx::capture {

// Largest frame the parser assembles. A header may announce up to
// kMaxAnnouncedFrameLength bytes; the largest real frame is 614400 bytes, and
// a damaged header must not make the parser reserve that much.
inline constexpr uint32_t kMaxAssembledFrameLength = 16u << 20;

// Broken frames by what broke them; their sum is frames_broken.
struct BrokenCounts {
  uint32_t checksum = 0;  // a header or payload checksum failed
  uint32_t gap = 0;       // packets were missing: index jumps, a frame start inside a frame
  uint32_t length = 0;    // a frame length the parser cannot assemble (or no memory for it)
};

// Sees every frame the moment the parser publishes it, on the feeding
// thread, with the statistics that count it. Must return quickly and never
// block: it runs inside the feed.
class FrameTap {
 public:
  virtual void on_frame(const vx_raw_frinfo_t &info, std::span<const uint8_t> bytes,
                        const vx_stream_state_t &stats) = 0;

 protected:
  ~FrameTap() = default;
};

class StreamParser {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StreamParser(const vx_stream_cfg_t &cfg);

  void set_cfg(const vx_stream_cfg_t &cfg);
  vx_stream_cfg_t cfg() const;

  // Statistics zeroed, held header and all frames released. A discarding
  // state in force lasts until the next frame-start packet.
  void reset();

  // Consumes the bytes. Returns true when at least one frame is ready.
  bool feed(std::span<const uint8_t> bytes);
  // The same; frames completed by these bytes carry `stamp`.
  bool feed(std::span<const uint8_t> bytes, const FrameStamp &stamp);

  // Takes (or with `peek` looks at) up to `frames` ready frames, oldest
  // first, packing their bytes into `buf` (may be null) as far as they fit;
  // `info` (may be null) receives the first frame's information. Returns the
  // number of frames taken or looked at.
  // `stamp` (may be null) receives the first frame's stamp.
  int fetch(uint8_t *buf, uint32_t buf_len, int frames, vx_raw_frinfo_t *info, bool peek,
            FrameStamp *stamp = nullptr);

  vx_stream_state_t state() const;
  BrokenCounts broken_counts() const;

  // Belongs to the feeding side like feed(); null removes the tap.
  void set_tap(FrameTap *tap) { tap_ = tap; }

 private:
  struct Input {
    const uint8_t *pos;
    const uint8_t *end;
    std::size_t left() const { return static_cast<std::size_t>(end - pos); }
  };

  bool header_complete() const { return hdr_held_ == kStreamHeaderSize; }

  void take_payload(Input &in);
  void next_packet(Input &in);
  void complete_header(Input &in);
  void restart_search(Input &in);
  void search_header(Input &in);
  void hold_partial_header(const uint8_t *bytes, std::size_t n);
  void accept_header();
  void check_new_packet();
  void forget_previous_packet();

  void add_data(const uint8_t *bytes, std::size_t n);
  void publish();
  void count_lost_frames(const FrameList &frames);
  enum class Broken { checksum, gap, length };
  bool discard_current_frame(Broken why);
  void abandon_frame(Broken why);
  void count_broken(Broken why);  // under the write lock
  void add_discarded_bytes(std::size_t n);
  void stamp_start_time();

  mutable std::shared_mutex lock_;
  vx_stream_cfg_t cfg_;       // guarded by lock_
  FrameList ready_;           // guarded by lock_; complete frames, oldest first
  vx_stream_state_t stats_{};  // guarded by lock_; written by the feeder only, except frames_ready
  BrokenCounts broken_{};      // guarded by lock_; written by the feeder only

  // Everything below belongs to the feeding thread.
  std::array<uint8_t, kStreamHeaderSize> hdr_bytes_{};
  std::size_t hdr_held_ = 0;  // header bytes held, 0 to 36
  StreamHeader hdr_;          // decoded hdr_bytes_, once complete and accepted
  bool discarding_ = false;   // skip everything until a frame-start packet
  bool pkt_done_ = false;     // the current packet's payload is complete
  uint32_t consumed_ = 0;     // payload bytes taken of the current packet
  PayloadSum sum_;            // of the current packet's payload
  uint32_t frame_pos_ = 0;    // frames completed within the current packet
  int32_t prev_sidx_ = -1;    // previous packet's index, -1 when unknown
  int32_t prev_fridx_ = -1;   // previous packet's frame index, -1 when unknown
  uint32_t frames_per_packet_ = 1;
  int32_t last_assembled_fridx_ = -1;  // frame index of the newest assembled frame, -1 when none
  FrameNodePtr building_;     // newest frame in progress, incomplete
  FrameList completed_;       // completed since the last publish
  bool trace_ = false;        // trace lines enabled for the current feed
  FrameTap *tap_ = nullptr;
  FrameStamp stamp_{};        // of the bytes being fed
};

}  // namespace vx::capture
