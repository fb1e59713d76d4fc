// Cuts the camera's continuous byte stream into frames: finds and verifies
// packet headers, reassembles frames from payloads, keeps a bounded list of
// complete frames and hands them out. Recovers from lost or damaged data by
// discarding the frame it hit and waiting for the next frame start.
//
// Frames are assembled straight into nodes of a pool that the parser keeps:
// a node whose frame was handed out or dropped holds a later frame, so a
// steady stream allocates nothing. The payload checksum is summed in the
// same pass that copies the payload into the node.
//
// Threads: one thread feeds (the USB event thread). Fetching and reading
// the statistics may happen on any thread at the same time; they and the
// feeder's changes to the ready list meet under `lock_`, which the feeder
// takes once per piece that completes frames (and on faults), not per piece.
#pragma once

#include <array>
#include <atomic>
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

class StreamParser;

// A ready frame taken out of the parser to be read where it lies. Its node
// goes back to the parser's pool when the lease is released, destroyed or
// given to the next take; the parser must outlive it. One thread at a time.
class FrameLease {
 public:
  FrameLease() = default;
  FrameLease(const FrameLease &) = delete;
  FrameLease &operator=(const FrameLease &) = delete;
  ~FrameLease() { release(); }

  // The frame held, or null.
  const FrameNode *frame() const { return held_.front(); }
  void release();

 private:
  friend class StreamParser;
  StreamParser *owner_ = nullptr;
  FrameList held_;
};

// The counters only the feeder changes. The feeding thread may read them
// without the lock.
struct FeedCounts {
  uint32_t assembled = 0;
  uint32_t broken = 0;
  uint32_t lost = 0;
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

  // Takes the oldest ready frame whose stamp tag is `tag` into `lease`,
  // giving back what the lease held, all under one lock. Older frames of a
  // lower tag are taken on the way and given back unread; a frame of a
  // higher tag stays, with everything after it. At most `budget` frames
  // are taken in all. Returns the frames taken; `got` tells whether the
  // last of them is in the lease.
  int take(FrameLease &lease, uint32_t tag, int budget, bool &got);

  // Frames in the ready list now, without the lock.
  uint32_t ready_frames() const { return ready_now_.load(std::memory_order_acquire); }

  vx_stream_state_t state() const;
  BrokenCounts broken_counts() const;
  // For the feeding thread only (it alone writes these).
  FeedCounts feed_counts() const {
    return FeedCounts{stats_.frames_assembled, stats_.frames_broken, stats_.frames_lost};
  }

  // Belongs to the feeding side like feed(); null removes the tap.
  void set_tap(FrameTap *tap) { tap_ = tap; }

 private:
  friend class FrameLease;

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

  // What a checksummed packet's last piece changed, to undo it when the
  // sum fails: that piece then counts as never added.
  struct Undo {
    const FrameNode *building = nullptr;
    uint32_t filled = 0;
    uint32_t frame_pos = 0;
  };
  std::size_t add_data(const uint8_t *bytes, std::size_t n, PayloadSum *sum);
  void take_back(const Undo &undo);
  FrameNodePtr next_node(const vx_raw_frinfo_t &info, uint32_t frlen);
  void give_back(FrameList &nodes);
  void trim_spares();
  FrameList excess_free();  // under the lock: the given-back nodes beyond the pool's bound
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
  FrameList free_;             // guarded by lock_; nodes given back by readers
  // stats_.frames_ready and cfg_.max_frames, written under lock_ and read
  // without it.
  std::atomic<uint32_t> ready_now_{0};
  std::atomic<uint32_t> max_frames_now_{0};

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
  FrameList spares_;          // free nodes for the next frames
  bool trace_ = false;        // trace lines enabled for the current feed
  FrameTap *tap_ = nullptr;
  FrameStamp stamp_{};        // of the bytes being fed
};

}  // namespace vx::capture
