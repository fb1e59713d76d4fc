#include "capture/stream_header.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

namespace vx::capture {

namespace {

uint32_t sum_le32_words(const uint8_t *p, std::size_t words) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < words; ++i) sum += vx::le::get32(p + 4 * i);
  return sum;
}

// How far ahead of the copy the source is asked for. A transfer buffer is
// usually no longer in the cache when its frame bytes are copied out, and
// the processor's own prefetcher does not run far enough ahead to keep the
// memory busy: asking for the bytes 8 KiB ahead (about one memory latency
// at full bandwidth) makes the copy about a third faster. A request past the
// end of the buffer is only a hint; it never faults, so the address is made
// as a number rather than as a pointer past the buffer.
constexpr std::uintptr_t kPrefetchAhead = 8192;
constexpr std::size_t kLineWords = 16;  // 64-byte cache lines

inline void prefetch_ahead(const uint8_t *p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(p) + kPrefetchAhead));
#else
  (void)p;
#endif
}

uint32_t copy_sum_words(uint8_t *__restrict dst, const uint8_t *__restrict src, std::size_t words) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, src + 4 * i, 4);
    std::memcpy(dst + 4 * i, &w, 4);
    sum += w;
  }
  return sum;
}

uint32_t copy_sum_lines(uint8_t *__restrict dst, const uint8_t *__restrict src, std::size_t words) {
  uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + kLineWords <= words; i += kLineWords) {
    prefetch_ahead(src + 4 * i);
    sum += copy_sum_words(dst + 4 * i, src + 4 * i, kLineWords);
  }
  return sum + copy_sum_words(dst + 4 * i, src + 4 * i, words - i);
}

// The copy and the sum share each load, so the bytes are read once.
uint32_t copy_sum_le32_words(uint8_t *__restrict dst, const uint8_t *__restrict src, std::size_t words) {
  if constexpr (std::endian::native == std::endian::little) {
    return copy_sum_lines(dst, src, words);
  } else {
    std::memcpy(dst, src, 4 * words);
    return sum_le32_words(src, words);
  }
}

constexpr std::size_t kChecksummedBytes = 34;

}  // namespace

uint16_t stream_header_checksum(StreamHeaderBytes bytes) {
  // Reducing once at the end gives the same residues as reducing per byte:
  // both sums stay far below 2^32 for 34 bytes.
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  for (std::size_t i = 0; i < kChecksummedBytes; ++i) {
    s1 += bytes[i];
    s2 += s1;
  }
  return static_cast<uint16_t>((s1 % 255) | ((s2 % 255) << 8));
}

bool stream_header_valid(StreamHeaderBytes bytes) {
  if (bytes[0] != kStreamMagic0 || bytes[1] != kStreamMagic1) return false;
  if (stream_header_checksum(bytes) != vx::le::get16(&bytes[34])) return false;
  // The limits are inclusive. A matching checksum alone does not bound the lengths, which later
  // steer how much payload is taken.
  return vx::le::get32(&bytes[4]) <= kMaxPacketPayload && vx::le::get32(&bytes[8]) <= kMaxAnnouncedFrameLength &&
         vx::le::get16(&bytes[14]) <= kMaxFrameFormat;
}

StreamHeader decode_stream_header(StreamHeaderBytes bytes) {
  const uint8_t *b = bytes.data();
  StreamHeader h;
  h.sidx = vx::le::get16(b + 2);
  h.len = vx::le::get32(b + 4);
  h.frlen = vx::le::get32(b + 8);
  h.fridx = vx::le::get16(b + 12);
  h.frfmt = vx::le::get16(b + 14);
  h.data_csum = vx::le::get32(b + 28);
  h.flags = b[32];
  h.csum_flags = b[33];
  h.frame_info.frlen = h.frlen;
  h.frame_info.fridx = h.fridx;
  h.frame_info.frfmt = h.frfmt;
  h.frame_info.width = vx::le::get16(b + 16);
  h.frame_info.height = vx::le::get16(b + 18);
  h.frame_info.temp_sensor = static_cast<int16_t>(vx::le::get16(b + 20));
  h.frame_info.temp_ib = vx::le::get16(b + 22);
  h.frame_info.reserved = vx::le::get32(b + 24);
  return h;
}

// For pieces of 3 and 6 bytes, the first leaves 3 bytes in tail_; the second gives 1 to finish
// that word, adds its next 4 as a whole word and leaves 1 in tail_.
void PayloadSum::add(const uint8_t *bytes, std::size_t n) {
  if (tail_len_ > 0) {
    while (tail_len_ < 4 && n > 0) {
      tail_[tail_len_++] = *bytes++;
      --n;
    }
    // The piece ran out before the word was full; tail_ keeps what it has for the next call.
    if (tail_len_ < 4) return;
    sum_ += vx::le::get32(tail_);
    tail_len_ = 0;
  }
  const std::size_t words = n / 4;
  sum_ += sum_le32_words(bytes, words);
  tail_len_ = n - 4 * words;
  if (tail_len_ > 0) std::memcpy(tail_, bytes + 4 * words, tail_len_);
}

void PayloadSum::copy_add(uint8_t *dst, const uint8_t *bytes, std::size_t n) {
  if (tail_len_ > 0) {
    const std::size_t k = std::min(4 - tail_len_, n);
    std::memcpy(dst, bytes, k);
    add(bytes, k);
    dst += k;
    bytes += k;
    n -= k;
    if (n == 0) return;
  }
  const std::size_t words = n / 4;
  sum_ += copy_sum_le32_words(dst, bytes, words);
  tail_len_ = n - 4 * words;
  if (tail_len_ > 0) {
    std::memcpy(dst + 4 * words, bytes + 4 * words, tail_len_);
    std::memcpy(tail_, bytes + 4 * words, tail_len_);
  }
}

}  // namespace vx::capture
