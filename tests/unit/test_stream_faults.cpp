// Damaged streams, cut into pieces and consumed at different paces, must
// yield exactly the frames, statistics and tap calls they always did: the
// figures below were taken from the parser that assembled into fresh nodes
// and summed payloads in a pass of their own. Any change in which bytes a
// checksum failure, a gap or a full ready list costs shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <cstring>
#include <vector>

#include "capture/stream_header.h"
#include "capture/stream_parser.h"
#include "test_stream_packets.h"

namespace {

using vx::test::FrameStream;
using vx::test::make_frame_stream;
using vx::test::StreamShape;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(const void *p, std::size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <class T>
  void add(const T &v) {
    add(&v, sizeof v);
  }
};

// Statistics without the start time, which differs from run to run.
void add_counters(Fnv &f, const vx_stream_state_t &s) {
  const uint32_t c[] = {s.frames_assembled, s.frames_queued, s.frames_broken, s.frames_dropped,
                        s.frames_ready,     s.frames_lost,   s.bytes_discarded};
  f.add(c, sizeof c);
}

class HashingTap final : public vx::capture::FrameTap {
 public:
  void on_frame(const vx_raw_frinfo_t &info, std::span<const uint8_t> bytes, const vx_stream_state_t &stats) override {
    fnv.add(info);
    fnv.add(bytes.data(), bytes.size());
    add_counters(fnv, stats);
    ++calls;
  }
  Fnv fnv;
  int calls = 0;
};

// Stream edits, applied from the back so that earlier offsets stay put.
std::vector<uint8_t> flip_byte(std::vector<uint8_t> b, std::size_t at) {
  b[at] ^= 0x5A;
  return b;
}
std::vector<uint8_t> erase_range(std::vector<uint8_t> b, std::size_t from, std::size_t to) {
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
  return b;
}
std::vector<uint8_t> insert_junk(std::vector<uint8_t> b, std::size_t at, std::size_t n) {
  std::vector<uint8_t> junk(n);
  for (std::size_t i = 0; i < n; ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
  return b;
}
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char *name;
  std::vector<uint8_t> bytes;
  uint32_t max_frames;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const FrameStream big = make_frame_stream({.frames = 6, .frlen = 5000, .packet_len = 1024, .first_fridx = 40});
  const auto &po = big.packet_offsets;
  out.push_back({"clean", big.bytes, 10});
  // A payload byte flipped: that packet's sum fails. Packet 7 is inside
  // frame 1, packet 9 is frame 1's last, packet 0 opens the stream.
  out.push_back({"checksum mid-frame", flip_byte(big.bytes, po[7] + 36 + 100), 10});
  out.push_back({"checksum last packet", flip_byte(big.bytes, po[9] + 36 + 10), 10});
  out.push_back({"checksum first packet", flip_byte(big.bytes, po[0] + 36 + 999), 10});
  out.push_back({"missing packet", erase_range(big.bytes, po[12], po[13]), 10});
  out.push_back({"damaged header", flip_byte(big.bytes, po[20] + 5), 10});
  out.push_back({"junk between packets", insert_junk(big.bytes, po[15], 777), 10});
  out.push_back({"full ready list", big.bytes, 2});
  const FrameStream packed = make_frame_stream({.frames = 24, .frlen = 100, .packet_len = 400, .first_fridx = 3});
  out.push_back({"frames sharing packets", packed.bytes, 30});
  out.push_back({"checksum in a shared packet", flip_byte(packed.bytes, packed.packet_offsets[2] + 36 + 250), 30});
  out.push_back({"shared packets, full list", packed.bytes, 3});
  const FrameStream odd = make_frame_stream({.frames = 5, .frlen = 1001, .packet_len = 333, .first_sidx = 9});
  out.push_back({"odd lengths, checksum", flip_byte(odd.bytes, odd.packet_offsets[4] + 36 + 1), 10});
  // The frame length grows and shrinks: reused nodes must be large enough.
  const FrameStream small = make_frame_stream({.frames = 3, .frlen = 3000, .packet_len = 1024, .first_fridx = 100});
  const FrameStream large =
      make_frame_stream({.frames = 3, .frlen = 9000, .packet_len = 2048, .first_fridx = 103, .first_sidx = 9});
  const FrameStream again =
      make_frame_stream({.frames = 3, .frlen = 3000, .packet_len = 1024, .first_fridx = 106, .first_sidx = 24});
  out.push_back({"changing frame length", concat(concat(small.bytes, large.bytes), again.bytes), 10});
  const FrameStream plain =
      make_frame_stream({.frames = 6, .frlen = 2000, .packet_len = 700, .first_fridx = 9, .with_csum = false});
  out.push_back({"no checksum, missing packet", erase_range(plain.bytes, plain.packet_offsets[5], plain.packet_offsets[6]), 10});
  return out;
}

// Feeds `bytes` in pieces of pseudo-random size up to `max_piece`; every
// `fetch_every` feeds (0: only at the end) takes up to two ready frames.
uint64_t fingerprint(const Case &c, std::size_t max_piece, int fetch_every) {
  vx::capture::StreamParser parser(vx_stream_cfg_t{c.max_frames});
  HashingTap tap;
  parser.set_tap(&tap);
  Fnv f;
  std::vector<uint8_t> buf(64 * 1024);
  const auto take = [&](int frames) {
    vx_raw_frinfo_t info{};
    std::memset(buf.data(), 0xEE, buf.size());
    const int got = parser.fetch(buf.data(), static_cast<uint32_t>(buf.size()), frames, &info, false);
    f.add(got);
    if (got > 0) {
      f.add(info);
      f.add(buf.data(), buf.size());
    }
    return got;
  };
  uint32_t x = 12345;
  int feeds = 0;
  for (std::size_t at = 0; at < c.bytes.size();) {
    x = x * 1664525u + 1013904223u;
    const std::size_t n = std::min<std::size_t>(1 + (x >> 8) % max_piece, c.bytes.size() - at);
    f.add(parser.feed(std::span(c.bytes).subspan(at, n)));
    at += n;
    if (fetch_every != 0 && ++feeds % fetch_every == 0) take(2);
  }
  add_counters(f, parser.state());
  while (take(1) == 1) {
  }
  const vx::capture::BrokenCounts b = parser.broken_counts();
  f.add(b);
  f.add(tap.fnv.h);
  f.add(tap.calls);
  return f.h;
}

struct Pace {
  std::size_t max_piece;
  int fetch_every;
};
constexpr Pace kPaces[] = {{100000, 0}, {700, 1}, {3000, 3}, {37, 5}};

// Fingerprint per case and pace (kPaces order).
struct Expected {
  const char *name;
  uint64_t print[4];
};
const Expected kExpected[] = {
    {"clean", {0x702582ebf78832fcull, 0x790673eee8389e39ull, 0x3b384f86c721cd62ull, 0x0380dd6004db2064ull}},
    {"checksum mid-frame", {0x312395f187dcf320ull, 0x6085b885a528ebbbull, 0xd703c4af96225c05ull, 0x1e5a44344901f03full}},
    {"checksum last packet", {0x6645009585e2f584ull, 0xc54856bba659e9c8ull, 0x009ade4a5847fc1eull, 0x28a882526ee1dfb6ull}},
    {"checksum first packet", {0xc1371d18fe274457ull, 0x56cd2f7289fd465bull, 0x78e8027fc977eb8cull, 0xfacabf063f1910d2ull}},
    {"missing packet", {0xedf6e4d59d9e0d24ull, 0x45e4035cd9964205ull, 0x89cea2c156a1bd0aull, 0xa0cba25ded3f049eull}},
    {"damaged header", {0xddcd7160a1e005ebull, 0x41af38d08d8a4e92ull, 0x802e63c07a965fc6ull, 0xa6d574ea452ff0e8ull}},
    {"junk between packets", {0xc045209dc5e39cbfull, 0x1af8af411c20dfdcull, 0x21ac04658e03f8adull, 0x66236b6a20d824f0ull}},
    {"full ready list", {0x766f50b0c1bf0fc2ull, 0x790673eee8389e39ull, 0x3b384f86c721cd62ull, 0x0380dd6004db2064ull}},
    {"frames sharing packets", {0x938e90a5180e08e4ull, 0xc27b2b97c2e3fdadull, 0x8ef61f0a8229f6afull, 0xb6f11f3ae90f1e87ull}},
    {"checksum in a shared packet", {0xcee32e6f14e66c34ull, 0xb9c63a04f598474dull, 0xf8d9f9d252838a00ull, 0x1503afbc5375de9cull}},
    {"shared packets, full list", {0x10aa2f2586e69b12ull, 0x8b90571f2ba206ceull, 0x2a69adaf1f538c16ull, 0xb6f11f3ae90f1e87ull}},
    {"odd lengths, checksum", {0x1254fdd95fba8f1cull, 0xcba90cb0b354367cull, 0x7303152596f36b34ull, 0x90768995cb6d1b67ull}},
    {"changing frame length", {0xd31928092413ab19ull, 0x745813a99c2a7792ull, 0xa834870be24ac9f5ull, 0x23fb0533b4ae7452ull}},
    {"no checksum, missing packet", {0xcd7f14b6f6fe92f3ull, 0x989d13f734834e3dull, 0xdda5c0425da8102eull, 0x20b6235240ddb8adull}},
};

TEST(StreamFaultsTest, DamagedStreamsCostWhatTheyAlwaysCost) {
  vx_log_disable();
  const std::vector<Case> all = cases();
  ASSERT_EQ(all.size(), std::size(kExpected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_STREQ(all[i].name, kExpected[i].name);
    for (std::size_t p = 0; p < std::size(kPaces); ++p) {
      SCOPED_TRACE(::testing::Message() << all[i].name << ", pieces up to " << kPaces[p].max_piece << ", fetch every "
                                        << kPaces[p].fetch_every);
      EXPECT_EQ(fingerprint(all[i], kPaces[p].max_piece, kPaces[p].fetch_every), kExpected[i].print[p]);
    }
  }
}

// The fused copy and sum, over lengths around its 64-byte steps, at every
// alignment and cut into two pieces anywhere: the copy is byte-exact and the
// sum is that of the whole little-endian words, whatever the cut.
TEST(StreamFaultsTest, PayloadCopyAndSumAgreeWithTheBytesForAnyCut) {
  std::vector<uint8_t> src(4096 + 64);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 167 + (i >> 8) * 13 + 5);
  for (std::size_t n : {0u, 3u, 4u, 63u, 64u, 65u, 127u, 130u, 1021u, 4096u})
    for (std::size_t align = 0; align < 8; ++align)
      for (std::size_t cut : {std::size_t{0}, std::size_t{1}, n / 3, n / 2 + 2, n}) {
        if (cut > n) continue;
        SCOPED_TRACE(::testing::Message() << n << " bytes at +" << align << ", cut at " << cut);
        const uint8_t *from = src.data() + align;
        uint32_t expected = 0;
        for (std::size_t w = 0; w + 4 <= n; w += 4)
          expected += uint32_t{from[w]} | uint32_t{from[w + 1]} << 8 | uint32_t{from[w + 2]} << 16 |
                      uint32_t{from[w + 3]} << 24;
        std::vector<uint8_t> dst(n + 16, 0xEE);
        vx::capture::PayloadSum sum;
        sum.copy_add(dst.data() + 1, from, cut);
        sum.copy_add(dst.data() + 1 + cut, from + cut, n - cut);
        EXPECT_EQ(sum.value(), expected);
        EXPECT_EQ(0, std::memcmp(dst.data() + 1, from, n));
        EXPECT_EQ(dst[0], 0xEE);
        EXPECT_EQ(dst[n + 1], 0xEE);
      }
}

}  // namespace
