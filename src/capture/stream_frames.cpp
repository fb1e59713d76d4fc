#include "capture/stream_frames.h"

#include <new>
#include <utility>

namespace vx::capture {

// The node was built by placement new in a larger raw block, so destruction and release are
// separate steps that mirror make_frame_node().
void FrameNodeDeleter::operator()(FrameNode *node) const {
  node->~FrameNode();
  ::operator delete(static_cast<void *>(node));
}

FrameNodePtr make_frame_node(const vx_raw_frinfo_t &info, uint32_t capacity) {
  void *block = ::operator new(frame_node_block_size(capacity), std::nothrow);
  if (block == nullptr) return nullptr;
  auto *node = new (block) FrameNode;
  node->info = info;
  node->capacity = capacity;
  node->room = capacity;
  return FrameNodePtr(node);
}

FrameNodePtr reuse_frame_node(FrameNodePtr node, const vx_raw_frinfo_t &info, uint32_t capacity) {
  if (!node || node->room < capacity) {
    node.reset();  // the old block goes before the new one is asked for
    return make_frame_node(info, capacity);
  }
  node->next = nullptr;
  node->info = info;
  node->filled = 0;
  node->capacity = capacity;
  node->stamp = FrameStamp{};
  return node;
}

FrameList::FrameList(FrameList &&other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FrameList &FrameList::operator=(FrameList &&other) noexcept {
  if (this != &other) {
    clear();
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void FrameList::push_back(FrameNodePtr node) {
  FrameNode *n = node.release();
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  ++size_;
}

FrameNodePtr FrameList::pop_front() {
  if (head_ == nullptr) return nullptr;
  FrameNodePtr node(std::exchange(head_, head_->next));
  node->next = nullptr;
  if (head_ == nullptr) tail_ = nullptr;
  --size_;
  return node;
}

void FrameList::splice_back(FrameList &other) {
  if (other.empty()) return;
  if (tail_ != nullptr) {
    tail_->next = other.head_;
  } else {
    head_ = other.head_;
  }
  tail_ = other.tail_;
  size_ += other.size_;
  other.head_ = other.tail_ = nullptr;
  other.size_ = 0;
}

FrameList FrameList::take_front(std::size_t n) {
  FrameList out;
  if (n == 0 || empty()) return out;
  if (n >= size_) {
    out.splice_back(*this);
    return out;
  }
  FrameNode *last = head_;
  for (std::size_t i = 1; i < n; ++i) last = last->next;
  out.head_ = head_;
  out.tail_ = last;
  out.size_ = n;
  // Taking 2 of A, B, C leaves last at B: C becomes the head, and B's link is cut so that the two
  // lists never share a node.
  head_ = last->next;
  last->next = nullptr;
  size_ -= n;
  return out;
}

void FrameList::clear() {
  // Iterative: a list may hold many thousands of small frames.
  while (head_ != nullptr) {
    FrameNodePtr node(std::exchange(head_, head_->next));
  }
  tail_ = nullptr;
  size_ = 0;
}

}  // namespace vx::capture
