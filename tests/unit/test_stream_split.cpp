// However the transport cuts a valid stream into pieces, the parser yields
// the same frames, byte for byte, and the same statistics as from one feed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "test_stream_packets.h"
#include "vexil.h"

namespace {

using vx::test::FrameStream;
using vx::test::make_frame_stream;
using vx::test::StreamShape;

// Checks that the way a stream is cut does not change what the parser gives back. `parse` runs the
// bytes through a fresh parser and gathers statistics, frames and frame infos in an `Outcome`. The
// test parses each shape in one feed, checks that against the generated frames, then uses it as
// the reference for randomly cut runs of the same bytes.
struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<vx_raw_frinfo_t> infos;
  vx_stream_state_t state{};
};

// Feeds `bytes` in pieces whose sizes `next_piece` picks, then takes every
// ready frame.
template <class NextPiece>
Outcome parse(const std::vector<uint8_t> &bytes, uint32_t max_frames, NextPiece next_piece) {
  const vx_stream_cfg_t cfg{max_frames};
  vx_stream_t *stream = vx_stream_create(&cfg);
  Outcome out;
  for (std::size_t at = 0; at < bytes.size();) {
    // `next_piece` must return at least 1, since a 0 would leave `at` unmoved and the loop would
    // not end.
    const std::size_t n = std::min(next_piece(), bytes.size() - at);
    vx_stream_feed_input(stream, bytes.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
  vx_stream_get_state(stream, &out.state);
  // 1 MiB holds the largest frame used here, 614400 / 8 = 76800 bytes.
  std::vector<uint8_t> buf(1u << 20);
  vx_raw_frinfo_t info{};
  while (vx_stream_fetch_frames(stream, buf.data(), static_cast<uint32_t>(buf.size()), 1, &info, 0) == 1) {
    out.frames.emplace_back(buf.begin(), buf.begin() + info.frlen);
    out.infos.push_back(info);
  }
  vx_stream_destroy(stream);
  return out;
}

TEST(StreamSplitTest, RandomPiecesGiveTheFramesAndStatisticsOfOneFeed) {
  vx_log_disable();
  // The first shape wraps both 16-bit counters: frame indexes run 65533, 65534, 65535, 0, 1, and
  // its 25 packets (5 per frame) pass sequence number 65535 after the sixth.
  const StreamShape shapes[] = {
      {.frames = 5, .frlen = 614400 / 8, .packet_len = 16384, .first_fridx = 65533, .first_sidx = 65530},
      {.frames = 8, .frlen = 1000, .packet_len = 4000, .first_fridx = 7},
      // Lengths that are no multiple of 4: checksummed words straddle pieces.
      {.frames = 6, .frlen = 1001, .packet_len = 333, .first_fridx = 1, .first_sidx = 9},
      {.frames = 12, .frlen = 50, .packet_len = 50, .with_csum = false},
  };
  std::mt19937 rng(20240611);
  for (const StreamShape &shape : shapes) {
    SCOPED_TRACE(shape.frlen);
    const FrameStream s = make_frame_stream(shape);
    const Outcome whole = parse(s.bytes, shape.frames, [&] { return s.bytes.size(); });
    ASSERT_EQ(whole.frames, s.frames);
    for (std::size_t i = 0; i < whole.infos.size(); ++i) EXPECT_EQ(whole.infos[i].fridx, s.fridx[i]);
    EXPECT_EQ(whole.state.frames_broken, 0u);
    EXPECT_EQ(whole.state.bytes_discarded, 0u);

    // Pieces of 1 and 7 bytes cut inside the 36-byte header; 70000 can span several packets.
    for (const std::size_t max_piece : {1, 7, 40, 4096, 70000}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(max_piece);
        std::uniform_int_distribution<std::size_t> piece(1, max_piece);
        const Outcome split = parse(s.bytes, shape.frames, [&] { return piece(rng); });
        EXPECT_EQ(split.frames, whole.frames);
        ASSERT_EQ(split.infos.size(), whole.infos.size());
        for (std::size_t i = 0; i < split.infos.size(); ++i) {
          EXPECT_EQ(std::memcmp(&split.infos[i], &whole.infos[i], sizeof(vx_raw_frinfo_t)), 0) << "frame " << i;
        }
        vx_stream_state_t a = split.state, b = whole.state;
        // Start times differ between two parsers, so they are zeroed before the bytewise
        // comparison.
        a.start_time_sec = b.start_time_sec = a.start_time_usec = b.start_time_usec = 0;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
      }
    }
  }
}

}  // namespace
