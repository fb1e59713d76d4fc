// Feeds arbitrary bytes to the frame stream parser in arbitrary pieces,
// takes and peeks at frames with arbitrary buffers, and checks after every
// step that the statistics add up and no frame outgrows its length.
//
// Input: byte 0 selects the ready-list size (low 4 bits), header repair
// (0x10: give every 0xFB 0x98 a matching header checksum, so mutations reach
// past the sync) and trace logging (0x20); bytes 1-4 seed the choice of
// piece sizes and fetches; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "capture/stream_parser.h"
#include "vexil.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void repair_header_checksums(std::vector<uint8_t> &s) {
  for (std::size_t i = 0; i + 36 <= s.size(); ++i) {
    if (s[i] != 0xFB || s[i + 1] != 0x98) continue;
    unsigned s1 = 0, s2 = 0;
    for (std::size_t k = 0; k < 34; ++k) {
      s1 = (s1 + s[i + k]) % 255;
      s2 = (s2 + s1) % 255;
    }
    s[i + 34] = static_cast<uint8_t>(s1);
    s[i + 35] = static_cast<uint8_t>(s2);
  }
}

class Harness {
 public:
  Harness(uint32_t max_frames, uint32_t seed) : max_frames_(max_frames), rng_(seed) {
    const vx_stream_cfg_t cfg{max_frames};
    stream_ = vx_stream_create(&cfg);
    check(stream_ != nullptr, "create");
  }
  ~Harness() { vx_stream_destroy(stream_); }

  void run(const std::vector<uint8_t> &s) {
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t n = std::min(piece_size(s.size()), s.size() - at);
      const bool ready = vx_stream_feed_input(stream_, s.data() + at, static_cast<uint32_t>(n)) != 0;
      at += n;
      fed_ += n;
      check(ready == (state().frames_ready != 0), "feed result matches frames_ready");
      check_statistics();
      if (rng_() % 3 == 0) fetch(s.size());
      if (rng_() % 97 == 0) reset();
    }
    while (state().frames_ready > 0) fetch(s.size());
    check_statistics();
  }

 private:
  std::size_t piece_size(std::size_t total) {
    switch (rng_() % 4) {
      case 0: return 1 + rng_() % 4;
      case 1: return 1 + rng_() % 64;
      case 2: return 1 + rng_() % 1024;
      default: return total;
    }
  }

  vx_stream_state_t state() {
    vx_stream_state_t st{};
    vx_stream_get_state(stream_, &st);
    return st;
  }

  void check_statistics() {
    const vx_stream_state_t st = state();
    check(st.frames_assembled == st.frames_queued, "every assembled frame is queued");
    check(st.frames_queued == taken_ + st.frames_dropped + st.frames_ready, "queued = taken + dropped + ready");
    check(st.frames_ready <= max_frames_, "ready list within max_frames");
    check(st.bytes_discarded <= fed_, "no more bytes discarded than fed");
    check(st.reserved1 == 0, "reserved statistics stay 0");
  }

  void fetch(std::size_t total) {
    const uint32_t before = state().frames_ready;
    const int want = static_cast<int>(rng_() % 5) - 1;
    const auto buf_len = static_cast<uint32_t>(rng_() % (total + 64));
    if (want == 1 && before > 0) {
      fetch_one_twice(buf_len);
      return;
    }
    const bool peek = rng_() % 4 == 0;
    const bool null_buf = rng_() % 8 == 0;
    std::vector<uint8_t> buf(buf_len + 16, 0x5A);
    vx_raw_frinfo_t info{};
    const int got = vx_stream_fetch_frames(stream_, null_buf ? nullptr : buf.data(), buf_len, want,
                                           rng_() % 4 == 0 ? nullptr : &info, peek ? 1 : 0);
    const uint32_t expected = want <= 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(want), before);
    check(got == static_cast<int>(expected), "fetch returns the frames asked for, cut to those ready");
    for (std::size_t i = buf_len; i < buf.size(); ++i) check(buf[i] == 0x5A, "nothing written past the buffer");
    if (!peek) taken_ += static_cast<uint32_t>(got);
    check(state().frames_ready == before - (peek ? 0 : expected), "frames_ready after fetch");
  }

  // Looks at the oldest frame through a zeroed buffer, then takes it through
  // one filled with 0xFF: the frame must cover exactly min(buf_len, frlen)
  // bytes in both, with the same content and information. (The buffers are
  // never null: a peek without destination does not look at the frame.)
  void fetch_one_twice(uint32_t buf_len) {
    std::vector<uint8_t> zeros(buf_len + 1, 0x00), ones(buf_len + 1, 0xFF);
    vx_raw_frinfo_t peeked{}, taken{};
    check(vx_stream_fetch_frames(stream_, zeros.data(), buf_len, 1, &peeked, 1) == 1, "peek one");
    check(vx_stream_fetch_frames(stream_, ones.data(), buf_len, 1, &taken, 0) == 1, "take one");
    ++taken_;
    check(std::memcmp(&peeked, &taken, sizeof peeked) == 0, "peeked and taken information agree");
    check(taken.frlen > 0 && taken.frlen <= vx::capture::kMaxAssembledFrameLength, "frame length bounded");
    check(taken.frlen <= fed_, "a frame holds only bytes that were fed");
    const std::size_t filled = std::min<std::size_t>(buf_len, taken.frlen);
    check(std::memcmp(zeros.data(), ones.data(), filled) == 0, "frame fills min(buffer, frlen) bytes");
    for (std::size_t i = filled; i <= buf_len; ++i) {
      check(zeros[i] == 0x00 && ones[i] == 0xFF, "nothing written past the frame's length");
    }
  }

  void reset() {
    vx_stream_reset(stream_);
    const vx_stream_state_t st = state();
    check(st.frames_assembled == 0 && st.frames_queued == 0 && st.frames_ready == 0 && st.frames_broken == 0 &&
              st.frames_dropped == 0 && st.bytes_discarded == 0,
          "reset clears the statistics");
    check(vx_stream_fetch_frames(stream_, nullptr, 0, 1, nullptr, 1) == 0, "reset empties the ready list");
    taken_ = 0;
    fed_ = 0;
  }

  uint32_t max_frames_;
  std::minstd_rand rng_;
  vx_stream_t *stream_ = nullptr;
  uint32_t taken_ = 0;
  std::size_t fed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 5) return 0;
  const uint8_t control = data[0];
  uint32_t seed;
  std::memcpy(&seed, data + 1, sizeof seed);
  std::vector<uint8_t> stream(data + 5, data + size);
  if (control & 0x10) repair_header_checksums(stream);
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  vx_log_enable(VEXIL_LOG_FILE, (control & 0x20) ? VEXIL_LOG_TRC : VEXIL_LOG_OFF, "/dev/null");
  Harness harness(control & 0x0F, seed);
  harness.run(stream);
  return 0;
}
