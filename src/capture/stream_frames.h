// Frame nodes of the stream parser and the lists that hold them. A node is
// one allocation: its bookkeeping followed by room for the frame's bytes.
// Lists link nodes through the nodes themselves, so frames move between
// lists without copying or allocating, and a node whose frame was handed out
// is used again for a later frame that fits its room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vexil.h"

namespace vx::capture {

// What the feeder tells of the bytes it feeds, kept with each frame they
// complete: when the transfer that brought the frame's last byte was handed
// to the parser (the feeder's clock) and a tag of the feeder's choosing.
// Zero for a feeder that gives none.
struct FrameStamp {
  std::chrono::steady_clock::time_point arrival{};
  uint32_t tag = 0;
};

struct FrameNode {
  FrameNode *next = nullptr;  // link within the list that owns the node
  vx_raw_frinfo_t info{};
  uint32_t filled = 0;
  uint32_t capacity = 0;  // bytes of the frame being held
  uint32_t room = 0;      // data bytes the block has, at least `capacity`
  FrameStamp stamp{};

  uint8_t *data() { return reinterpret_cast<uint8_t *>(this) + sizeof(FrameNode); }
  const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(this) + sizeof(FrameNode); }
  bool full() const { return filled == capacity; }
};

struct FrameNodeDeleter {
  void operator()(FrameNode *node) const;
};
using FrameNodePtr = std::unique_ptr<FrameNode, FrameNodeDeleter>;

// Bytes of the single block holding a node of `capacity` data bytes.
constexpr std::size_t frame_node_block_size(uint32_t capacity) { return sizeof(FrameNode) + capacity; }

// A node with room for `capacity` bytes, or null when memory is short.
FrameNodePtr make_frame_node(const vx_raw_frinfo_t &info, uint32_t capacity);

// Makes `node` (may be null) an empty node for a frame of `capacity` bytes:
// it is kept when its room suffices, else replaced by a new one. Null when
// memory is short.
FrameNodePtr reuse_frame_node(FrameNodePtr node, const vx_raw_frinfo_t &info, uint32_t capacity);

// First-in first-out list that owns its nodes.
class FrameList {
 public:
  FrameList() = default;
  FrameList(const FrameList &) = delete;
  FrameList &operator=(const FrameList &) = delete;
  FrameList(FrameList &&other) noexcept;
  FrameList &operator=(FrameList &&other) noexcept;
  ~FrameList() { clear(); }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  const FrameNode *front() const { return head_; }

  void push_back(FrameNodePtr node);
  // Detaches the first node; null when the list is empty.
  FrameNodePtr pop_front();
  // Moves every node of `other` to the end of this list.
  void splice_back(FrameList &other);
  // Detaches the first `n` nodes (all, when fewer) as a list of their own.
  FrameList take_front(std::size_t n);
  void clear();

 private:
  FrameNode *head_ = nullptr;
  FrameNode *tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vx::capture
