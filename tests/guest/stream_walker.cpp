/*
 * Consumes a byte stream cut into pieces of any size by switching between two states: gathering a
 * header in buf_ and, while payload_left_ is non-zero, summing payload words. feed() drives both
 * and carries partial headers and words over to the next call, while take_header() checks a full
 * header and sets up the payload state. Faults do not stop the walk, and only the first is
 * described.
 */
#include "stream_walker.h"

#include "guest_report.h"

namespace vexil::guest {
namespace {

constexpr uint32_t kMaxPayload = 0xFFFFF;

// The cast on the top byte matters: as an int, 0x80 or more shifted by 24 would not fit.
uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void StreamWalker::fault(const std::string& what) {
  if (faults_++ == 0) first_fault_ = what;
}

void StreamWalker::feed(std::span<const uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (payload_left_ > 0) {
      const std::size_t n = std::min(payload_left_, bytes.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        word_[word_fill_++] = bytes[at + i];
        if (word_fill_ == 4) {
          payload_sum_ += le32(word_);
          word_fill_ = 0;
        }
      }
      at += n;
      offset_ += n;
      payload_left_ -= n;
      if (payload_left_ == 0) {
        word_fill_ = 0;  // a trailing partial word is not summed
        if (check_sum_ && payload_sum_ != expected_sum_) {
          fault(format("payload checksum of packet %llu", static_cast<unsigned long long>(packets_)));
        }
      }
      continue;
    }
    const std::size_t need = kHeaderSize - buf_.size();
    const std::size_t n = std::min(need, bytes.size() - at);
    buf_.insert(buf_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (buf_.size() == kHeaderSize && !take_header()) {
      // Out of step: slide one byte and look for the next header.
      buf_.erase(buf_.begin());
      ++offset_;
    }
  }
}

bool StreamWalker::take_header() {
  const uint8_t* h = buf_.data();
  uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < 34; ++i) {
    s1 = (s1 + h[i]) % 255;
    s2 = (s2 + s1) % 255;
  }
  const uint32_t len = le32(h + 4);
  if (h[0] != 0xFB || h[1] != 0x98 || h[34] != s1 || h[35] != s2 || len > kMaxPayload) {
    fault(format("bad packet header at stream offset %llu", static_cast<unsigned long long>(offset_)));
    return false;
  }
  const uint16_t index = static_cast<uint16_t>(h[2] | h[3] << 8);
  // The cast wraps the expected index, so 0 after 65535 is no gap.
  if (have_index_ && index != static_cast<uint16_t>(last_index_ + 1)) {
    fault(format("packet index %u after %u", index, last_index_));
  }
  have_index_ = true;
  // Taken over even after a gap, so one jump counts once.
  last_index_ = index;
  ++packets_;
  if (h[32] & 1) ++frames_started_;
  check_sum_ = (h[33] & 1) != 0;
  expected_sum_ = le32(h + 28);
  payload_sum_ = 0;
  word_fill_ = 0;
  payload_left_ = len;
  offset_ += kHeaderSize;
  buf_.clear();
  return true;
}

}  // namespace vexil::guest
