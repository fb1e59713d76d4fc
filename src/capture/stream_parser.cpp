#include "capture/stream_parser.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/clock.h"

namespace vx::capture {

namespace {

// Operation names the log lines carry: fixed texts that log readers match.
constexpr const char *kFeedName = "vx_stream_feed_input";
constexpr const char *kSyncName = "_sync_stream_hdr";
constexpr const char *kAddDataName = "_fr_node_add_data";
constexpr const char *kRefreshName = "_fr_list_refresh";
constexpr const char *kDiscardName = "_discard_cur_frame";

// Lies outside the 16-bit index range, so it cannot be mistaken for a real packet or frame index.
constexpr int32_t kUnknown = -1;

int as_int(std::size_t n) { return static_cast<int>(n); }

// Free nodes kept on each side (feeder and readers): enough for a full
// ready list, as many frames out with a reader, the frame in assembly and
// one completing. Beyond that a node goes back to the heap.
uint32_t pool_limit(uint32_t max_frames) {
  return max_frames > (UINT32_MAX - 2) / 2 ? UINT32_MAX : 2 * max_frames + 2;
}

}  // namespace

StreamParser::StreamParser(const vx_stream_cfg_t &cfg) : cfg_(cfg) {
  max_frames_now_ = cfg.max_frames;
  stamp_start_time();
}

void StreamParser::set_cfg(const vx_stream_cfg_t &cfg) {
  std::unique_lock lock(lock_);
  cfg_ = cfg;
  max_frames_now_ = cfg.max_frames;
}

void FrameLease::release() {
  if (owner_ != nullptr && !held_.empty()) owner_->give_back(held_);
}

void StreamParser::give_back(FrameList &nodes) {
  FrameList excess;
  std::unique_lock lock(lock_);
  free_.splice_back(nodes);
  excess = excess_free();
  lock.unlock();
}

FrameList StreamParser::excess_free() {
  const uint32_t limit = pool_limit(cfg_.max_frames);
  return free_.size() > limit ? free_.take_front(free_.size() - limit) : FrameList{};
}

void StreamParser::trim_spares() {
  const uint32_t limit = pool_limit(max_frames_now_.load(std::memory_order_relaxed));
  if (spares_.size() > limit) spares_.take_front(spares_.size() - limit);
}

// A node for a new frame: a spare one when there is one (no lock), else a
// new block.
FrameNodePtr StreamParser::next_node(const vx_raw_frinfo_t &info, uint32_t frlen) {
  return reuse_frame_node(spares_.pop_front(), info, frlen);
}

vx_stream_cfg_t StreamParser::cfg() const {
  std::shared_lock lock(lock_);
  return cfg_;
}

vx_stream_state_t StreamParser::state() const {
  std::shared_lock lock(lock_);
  return stats_;
}

BrokenCounts StreamParser::broken_counts() const {
  std::shared_lock lock(lock_);
  return broken_;
}

// Runs in the constructor or under the write lock. In reset() it must follow the zeroing of
// stats_, which would wipe the time.
void StreamParser::stamp_start_time() {
  vx_timeval now{};
  vx_gettimeofday(&now, nullptr);
  stats_.start_time_sec = static_cast<uint32_t>(now.tv_sec);
  stats_.start_time_usec = static_cast<uint32_t>(now.tv_usec);
}

void StreamParser::reset() {
  {
    std::unique_lock lock(lock_);
    stats_ = vx_stream_state_t{};
    broken_ = BrokenCounts{};
    stamp_start_time();
    spares_.splice_back(ready_);
    spares_.splice_back(free_);
    ready_now_ = 0;
  }
  hdr_held_ = 0;
  if (building_) spares_.push_back(std::move(building_));
  spares_.splice_back(completed_);
  trim_spares();
  prev_sidx_ = kUnknown;
  last_assembled_fridx_ = kUnknown;
}

bool StreamParser::feed(std::span<const uint8_t> bytes) { return feed(bytes, FrameStamp{}); }

bool StreamParser::feed(std::span<const uint8_t> bytes, const FrameStamp &stamp) {
  stamp_ = stamp;
  trace_ = vx::log::enabled(VEXIL_LOG_TRC);
  if (trace_) VX_TRC("[%s] %d raw bytes\n", kFeedName, as_int(bytes.size()));
  Input in{bytes.data(), bytes.data() + bytes.size()};
  while (in.left() > 0) {
    if (header_complete()) {
      if (!discarding_ && !pkt_done_) {
        take_payload(in);
      } else {
        next_packet(in);
      }
    } else if (hdr_held_ > 0 && !pkt_done_) {
      complete_header(in);
    } else {
      restart_search(in);
    }
  }
  return ready_frames() != 0;
}

// Inside a packet: the payload goes to the frames.
void StreamParser::take_payload(Input &in) {
  const std::size_t n = std::min<std::size_t>(hdr_.len - consumed_, in.left());
  const uint8_t *bytes = in.pos;
  in.pos += n;
  consumed_ += static_cast<uint32_t>(n);
  const bool complete = consumed_ == hdr_.len;
  const bool summed = hdr_.has_data_csum();
  // The bytes go into the frames and into the sum in one pass; the last
  // piece of a checksummed packet is taken back if the sum fails. Frames
  // completed by earlier pieces were published with them, so completed_
  // holds only this piece's.
  Undo undo;
  if (summed && complete) undo = {building_.get(), building_ ? building_->filled : 0, frame_pos_};
  const std::size_t placed = add_data(bytes, n, summed ? &sum_ : nullptr);
  if (summed && complete) {
    if (trace_) VX_TRC("[%s] check data checksum: sidx=%d\n", kFeedName, hdr_.sidx);
    if (sum_.value() != hdr_.data_csum) {
      take_back(undo);
      VX_DBG("[%s] discard frame: verify data checksum failed: sidx=%d\n", kFeedName, hdr_.sidx);
      discard_current_frame(Broken::checksum);
      discarding_ = true;
      pkt_done_ = true;
      consumed_ = 0;
      sum_.clear();
      return;
    }
  }
  if (complete) {
    pkt_done_ = true;
    consumed_ = 0;
    sum_.clear();
  }
  if (trace_) VX_TRC("[%s] Add %d bytes to frlist\n", kFeedName, as_int(n));
  if (placed < n && hdr_.frlen != 0) {
    VX_ERR("[%s] malloc failed: %d bytes\n", kAddDataName, as_int(frame_node_block_size(hdr_.frlen)));
    abandon_frame(Broken::length);
  }
  // A lowered max_frames drops frames at the next piece, as it always did.
  if (!completed_.empty() || ready_frames() > max_frames_now_.load(std::memory_order_relaxed)) publish();
}

// Undoes a piece: the frame that was in progress gets its earlier length
// back, frames the piece began or completed go back to the spares.
void StreamParser::take_back(const Undo &undo) {
  FrameNodePtr original;
  if (undo.building != nullptr) original = completed_.empty() ? std::move(building_) : completed_.pop_front();
  if (building_) spares_.push_back(std::move(building_));
  spares_.splice_back(completed_);
  if (original) {
    original->filled = undo.filled;
    building_ = std::move(original);
  }
  frame_pos_ = undo.frame_pos;
}

// The held header's packet is over (or being skipped): look for the next.
void StreamParser::next_packet(Input &in) {
  prev_sidx_ = hdr_.sidx;
  prev_fridx_ = hdr_.fridx;
  // With frlen 100 and len 400 the packet carries 4 frames, so the next frame start is expected 4
  // indices on. A frame as long as the payload or longer counts as 1.
  frames_per_packet_ = hdr_.frlen != 0 && hdr_.frlen < hdr_.len ? hdr_.len / hdr_.frlen : 1;
  // When a packet is skipped midway, its header stays held, which brings later feeds back here
  // until another header turns up.
  if (pkt_done_) {
    pkt_done_ = false;
    hdr_held_ = 0;
  }
  search_header(in);
}

// A header began at the end of an earlier feed.
void StreamParser::complete_header(Input &in) {
  const std::size_t take = std::min(kStreamHeaderSize - hdr_held_, in.left());
  std::memcpy(hdr_bytes_.data() + hdr_held_, in.pos, take);
  if (hdr_held_ + take < kStreamHeaderSize) {
    hdr_held_ += take;
    in.pos += take;
    return;
  }
  if (!stream_header_valid(hdr_bytes_)) {
    // The copied bytes stay in the input and are searched again.
    hdr_held_ = 0;
    // The chain of packets is broken here, so the next header must not be compared with the old
    // indices.
    forget_previous_packet();
    search_header(in);
    return;
  }
  hdr_held_ = kStreamHeaderSize;
  in.pos += take;
  accept_header();
  if (trace_) {
    VX_TRC("[%s] HDR found: idx/len=%d/%d(frlen:%d,fridx=%d,frfmt=%d)\n", kSyncName, hdr_.sidx,
           static_cast<int>(hdr_.len), static_cast<int>(hdr_.frlen), hdr_.fridx, hdr_.frfmt);
  }
  check_new_packet();
}

void StreamParser::restart_search(Input &in) {
  hdr_held_ = 0;
  pkt_done_ = false;
  forget_previous_packet();
  search_header(in);
}

void StreamParser::search_header(Input &in) {
  const uint8_t *const from = in.pos;
  const uint8_t *const end = in.end;
  if (from == end) return;
  const uint8_t *const last = end - 1;  // a magic pair needs the byte after it
  bool pair_seen = false;
  for (const uint8_t *p = from; p < last; ++p) {
    p = static_cast<const uint8_t *>(std::memchr(p, kStreamMagic0, static_cast<std::size_t>(last - p)));
    if (p == nullptr) break;
    if (p[1] != kStreamMagic1) continue;
    pair_seen = true;
    const auto available = static_cast<std::size_t>(end - p);
    if (available < kStreamHeaderSize) {
      hold_partial_header(p, available);
      in.pos = end;
      return;
    }
    const StreamHeaderBytes candidate(p, kStreamHeaderSize);
    // Payload can contain the magic pair by chance; the search goes on from the next byte.
    if (!stream_header_valid(candidate)) continue;
    std::memcpy(hdr_bytes_.data(), p, kStreamHeaderSize);
    hdr_held_ = kStreamHeaderSize;
    accept_header();
    const auto skipped = static_cast<std::size_t>(p - from);
    if (trace_) {
      VX_TRC("[%s] HDR found: idx/len=%d/%d (frlen:%d,fridx=%d,frfmt=%d)\n", kSyncName, hdr_.sidx,
             static_cast<int>(hdr_.len), static_cast<int>(hdr_.frlen), hdr_.fridx, hdr_.frfmt);
      if (skipped > 0) VX_TRC("[%s] sync hdr: skip %d bytes\n", kSyncName, as_int(skipped));
    }
    add_discarded_bytes(skipped);
    in.pos = p + kStreamHeaderSize;
    check_new_packet();
    return;
  }
  in.pos = end;
  // The last byte may be the first half of a magic pair cut by the end of this feed, so it is held
  // and judged with the bytes that follow.
  if (*last == kStreamMagic0) {
    hold_partial_header(last, 1);
    return;
  }
  const auto searched = static_cast<std::size_t>(end - from);
  if (!pair_seen && header_complete()) {
    // Still inside the payload of a packet being skipped: the bytes count as
    // passed over on the way to that packet's header.
    if (searched > kStreamHeaderSize) {
      // 1000 bytes searched add 964 to bytes_discarded; 36 or fewer add nothing.
      const std::size_t skipped = searched - kStreamHeaderSize;
      if (trace_) VX_TRC("[%s] sync hdr: skip %d bytes\n", kSyncName, as_int(skipped));
      add_discarded_bytes(skipped);
    }
    check_new_packet();
    return;
  }
  if (discarding_) {
    VX_DBG("[%s] not find hdr: skip %d bytes\n", kSyncName, as_int(searched));
    return;
  }
  VX_DBG("[%s] discard frame: stream hdr verify failed\n", kSyncName);
  discarding_ = true;
  discard_current_frame(Broken::checksum);
}

void StreamParser::hold_partial_header(const uint8_t *bytes, std::size_t n) {
  std::memcpy(hdr_bytes_.data(), bytes, n);
  hdr_held_ = n;
  if (trace_) VX_TRC("[%s] partial stream hdr found: %d bytes, need more bytes.\n", kSyncName, as_int(n));
}

void StreamParser::accept_header() {
  hdr_ = decode_stream_header(hdr_bytes_);
  consumed_ = 0;
  sum_.clear();
  frame_pos_ = 0;
}

void StreamParser::forget_previous_packet() {
  prev_sidx_ = kUnknown;
  prev_fridx_ = kUnknown;
  frames_per_packet_ = 1;
}

void StreamParser::check_new_packet() {
  if (discarding_) {
    // Packets from the middle of a frame are useless while skipping, because the beginning of
    // their frame is gone.
    if (!hdr_.starts_frame()) return;
    discarding_ = false;
    // Packets were passed over on purpose, so a jump in the packet index is no new fault.
    prev_sidx_ = kUnknown;
  }
  if (hdr_.starts_frame()) {
    if (building_) {
      VX_DBG("[%s] discard frame: frame bound met, prev not complete\n", kSyncName);
      discard_current_frame(Broken::gap);
      prev_sidx_ = kUnknown;
    } else if (stats_.frames_assembled > 0 && prev_fridx_ != kUnknown) {  // only the feeder writes it
      // The cast wraps like the header field: after frame 65535 with one frame per packet, 0 is
      // expected. A mismatch is only logged here; count_lost_frames() does the counting.
      const auto expected = static_cast<uint16_t>(static_cast<uint32_t>(prev_fridx_) + frames_per_packet_);
      if (hdr_.fridx != expected) {
        VX_DBG("[%s] missing frame: jumpping frame idx (prev=%d, cur=%d)\n", kSyncName, expected, hdr_.fridx);
      }
    }
  } else if (prev_fridx_ != kUnknown && prev_fridx_ != hdr_.fridx) {
    VX_DBG("[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n", kSyncName, prev_fridx_, hdr_.fridx);
    discard_current_frame(Broken::gap);
    prev_sidx_ = kUnknown;
  } else if (prev_sidx_ != kUnknown && hdr_.sidx != static_cast<uint16_t>(prev_sidx_ + 1)) {
    VX_DBG("[%s] discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n", kSyncName, prev_sidx_, hdr_.sidx);
    // Packet 9 after packet 7 means that 8 is missing, and the frame cannot be completed without
    // it. The cast in the condition lets 0 follow 65535 without a fault.
    discarding_ = true;
    discard_current_frame(Broken::gap);
  }
  // Checked before any payload is taken, so a bad length never reaches the allocation in
  // add_data().
  if (!discarding_ && hdr_.len > 0 && (hdr_.frlen == 0 || hdr_.frlen > kMaxAssembledFrameLength)) {
    VX_DBG("[%s] discard frame: frame length not supported (frlen=%d)\n", kSyncName, static_cast<int>(hdr_.frlen));
    abandon_frame(Broken::length);
  }
}

// Copies payload bytes (adding them to `sum` on the way, when given): first
// to the frame in progress, then to new frames of the current header's
// length. Returns the bytes placed, fewer than `n` when no node could be
// had; the rest is still summed.
std::size_t StreamParser::add_data(const uint8_t *bytes, std::size_t n, PayloadSum *sum) {
  std::size_t placed = 0;
  while (placed < n) {
    if (!building_) {
      if (hdr_.frlen == 0) break;  // refused at the header already
      vx_raw_frinfo_t info = hdr_.frame_info;
      info.fridx = static_cast<uint16_t>(hdr_.fridx + frame_pos_);
      building_ = next_node(info, hdr_.frlen);
      if (!building_) break;
    }
    FrameNode &frame = *building_;
    const std::size_t k = std::min<std::size_t>(frame.capacity - frame.filled, n - placed);
    if (sum != nullptr)
      sum->copy_add(frame.data() + frame.filled, bytes + placed, k);
    else
      std::memcpy(frame.data() + frame.filled, bytes + placed, k);
    frame.filled += static_cast<uint32_t>(k);
    placed += k;
    if (frame.full()) {
      frame.stamp = stamp_;
      completed_.push_back(std::move(building_));
      ++frame_pos_;
    }
  }
  if (sum != nullptr && placed < n) sum->add(bytes + placed, n - placed);
  return placed;
}

// Moves completed frames to the ready list and drops the oldest ready
// frames beyond max_frames.
void StreamParser::publish() {
  FrameList dropped;
  uint32_t dropped_total = 0;
  {
    std::unique_lock lock(lock_);
    const auto completed = static_cast<uint32_t>(completed_.size());
    count_lost_frames(completed_);
    stats_.frames_assembled += completed;
    stats_.frames_queued += completed;
    stats_.frames_ready += completed;
    if (tap_ != nullptr) {
      for (const FrameNode *f = completed_.front(); f != nullptr; f = f->next)
        tap_->on_frame(f->info, std::span<const uint8_t>(f->data(), f->filled), stats_);
    }
    ready_.splice_back(completed_);
    // Nodes that readers gave back serve the next frames.
    spares_.splice_back(free_);
    if (stats_.frames_ready <= cfg_.max_frames) {
      ready_now_.store(stats_.frames_ready, std::memory_order_release);
      lock.unlock();
      trim_spares();
      return;
    }
    const uint32_t excess = stats_.frames_ready - cfg_.max_frames;
    dropped = ready_.take_front(excess);
    for (const FrameNode *f = dropped.front(); f != nullptr; f = f->next) stats_.bytes_discarded += f->info.frlen;
    stats_.frames_dropped += excess;
    stats_.frames_ready -= excess;
    ready_now_.store(stats_.frames_ready, std::memory_order_release);
    dropped_total = stats_.frames_dropped;
  }
  VX_DBG("[%s] discard frames: frame buffer is full (%d/%d)\n", kRefreshName, as_int(dropped.size()),
         static_cast<int>(dropped_total));
  for (const FrameNode *f = dropped.front(); f != nullptr; f = f->next) {
    VX_DBG("[%s] discard frame: idx = %d\n", kRefreshName, f->info.fridx);
  }
  spares_.splice_back(dropped);
  trim_spares();
}

// Whatever the fault, a lost frame leaves a gap in the indices of the frames
// that did arrive. A jump of half the index range or more is a restart of
// the camera's count rather than a loss. Runs under the write lock.
void StreamParser::count_lost_frames(const FrameList &frames) {
  for (const FrameNode *f = frames.front(); f != nullptr; f = f->next) {
    if (last_assembled_fridx_ != kUnknown) {
      // Index 13 after 10 gives a gap of 2, and 0 after 65535 gives 0. Index 0 after 500 gives
      // 65035, and a repeated index gives 65535; both are over the limit and add nothing.
      const auto gap = static_cast<uint16_t>(f->info.fridx - static_cast<uint32_t>(last_assembled_fridx_) - 1u);
      if (gap < 0x8000u) stats_.frames_lost += gap;
    }
    last_assembled_fridx_ = f->info.fridx;
  }
}

// Drops the incomplete frame in progress, if any. Returns whether one was.
bool StreamParser::discard_current_frame(Broken why) {
  if (!building_) return false;
  {
    std::unique_lock lock(lock_);
    stats_.bytes_discarded += building_->filled;
    count_broken(why);
  }
  VX_DBG("[%s] discard frame: idx = %d\n", kDiscardName, building_->info.fridx);
  spares_.push_back(std::move(building_));
  return true;
}

// A frame the parser cannot hold costs that frame: it is counted as broken
// and everything up to the next frame-start packet is skipped.
void StreamParser::abandon_frame(Broken why) {
  if (!discard_current_frame(why)) {
    std::unique_lock lock(lock_);
    count_broken(why);
  }
  discarding_ = true;
  // Gives up the header as well, so the next turn of feed() starts a fresh search instead of
  // taking this packet's payload.
  hdr_held_ = 0;
}

void StreamParser::count_broken(Broken why) {
  // The total and its part change under one lock, which keeps frames_broken equal to the sum of
  // the three counts.
  ++stats_.frames_broken;
  switch (why) {
    case Broken::checksum: ++broken_.checksum; break;
    case Broken::gap: ++broken_.gap; break;
    case Broken::length: ++broken_.length; break;
  }
}

void StreamParser::add_discarded_bytes(std::size_t n) {
  if (n == 0) return;
  std::unique_lock lock(lock_);
  stats_.bytes_discarded += static_cast<uint32_t>(n);
}

int StreamParser::fetch(uint8_t *buf, uint32_t buf_len, int frames, vx_raw_frinfo_t *info, bool peek,
                        FrameStamp *stamp) {
  if (frames <= 0) return 0;
  const auto copy_out = [&](const FrameNode *f, uint32_t k) {
    if (info != nullptr) *info = f->info;
    if (stamp != nullptr) *stamp = f->stamp;
    if (buf == nullptr) return;
    uint32_t space = buf_len;
    for (uint32_t i = 0; i < k && space > 0; ++i, f = f->next) {
      const uint32_t n = std::min(f->filled, space);
      std::memcpy(buf, f->data(), n);
      buf += n;
      space -= n;
    }
  };
  if (peek) {
    std::shared_lock lock(lock_);
    const uint32_t k = std::min(static_cast<uint32_t>(frames), stats_.frames_ready);
    if (k == 0 || buf == nullptr) return static_cast<int>(k);
    copy_out(ready_.front(), k);
    return static_cast<int>(k);
  }
  FrameList taken;
  {
    std::unique_lock lock(lock_);
    const uint32_t k = std::min(static_cast<uint32_t>(frames), stats_.frames_ready);
    if (k == 0) return 0;
    taken = ready_.take_front(k);
    stats_.frames_ready -= k;
    ready_now_.store(stats_.frames_ready, std::memory_order_release);
  }
  // The frames are ours now: copy them without holding up the feeder.
  copy_out(taken.front(), static_cast<uint32_t>(taken.size()));
  const auto n = static_cast<int>(taken.size());
  give_back(taken);
  return n;
}

int StreamParser::take(FrameLease &lease, uint32_t tag, int budget, bool &got) {
  got = false;
  lease.owner_ = this;
  FrameList excess;
  int taken = 0;
  std::unique_lock lock(lock_);
  free_.splice_back(lease.held_);
  while (taken < budget && !ready_.empty()) {
    const uint32_t front_tag = ready_.front()->stamp.tag;
    if (front_tag > tag) break;
    FrameNodePtr node = ready_.pop_front();
    --stats_.frames_ready;
    ++taken;
    if (front_tag == tag) {
      lease.held_.push_back(std::move(node));
      got = true;
      break;
    }
    free_.push_back(std::move(node));
  }
  ready_now_.store(stats_.frames_ready, std::memory_order_release);
  excess = excess_free();
  lock.unlock();
  return taken;
}

}  // namespace vx::capture
