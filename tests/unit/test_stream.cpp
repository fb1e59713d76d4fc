// The frame stream parser: header sync, frame assembly, faults and their
// log lines, the ready-list limit, fetching, reset, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/stream_parser.h"
#include "test_stream_packets.h"
#include "test_support.h"
#include "vexil.h"

namespace {

using vx::test::FrameStream;
using vx::test::frame_bytes;
using vx::test::make_frame_stream;
using vx::test::make_packet;
using vx::test::PacketFields;
using vx::test::read_file;
using vx::test::ScratchDir;
using vx::test::StreamShape;

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Copies the half-open range [from, to); equal bounds give an empty result, and to must not exceed
// the size.
Bytes slice(const Bytes &b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One fetched frame; data holds no more than the fetch buffer could take, while info.frlen keeps
// the full length.
struct Frame {
  vx_raw_frinfo_t info;
  Bytes data;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Console and file output are switched separately; the tests compare the file, so only that
    // one stays on.
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    log_to("stream.log", VEXIL_LOG_DBG);
    recreate(10);
  }
  void TearDown() override {
    vx_stream_destroy(stream_);
    vx_log_disable();
  }

  // Gives a test a parser without history between its cases. The first call comes from SetUp()
  // with stream_ still null, so vx_stream_destroy() is relied on to accept null. A failed ASSERT
  // here leaves only this function, not the calling test.
  void recreate(uint32_t max_frames) {
    vx_stream_destroy(stream_);
    const vx_stream_cfg_t cfg{max_frames};
    stream_ = vx_stream_create(&cfg);
    ASSERT_NE(stream_, nullptr);
  }

  // Cases that compare log lines each pass a path of their own, because log_lines() returns the
  // whole file, including what an earlier case wrote to it.
  void log_to(const std::string &path, unsigned level) {
    log_path_ = path;
    ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, level, path.c_str()));
  }

  // Log lines from the level tag on ("[DBG] [fn] text"), time stamps cut.
  Lines log_lines() const {
    Lines out;
    const std::string text = read_file(log_path_);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      // The first ']' closes the time stamp. Without one, npos + 1 is 0 and the whole line is
      // kept.
      out.push_back(line.substr(line.find(']') + 1));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  // In these tests the result is true when the bytes completed at least one frame, and false while
  // a frame or header is still partial.
  bool feed(const Bytes &b) { return vx_stream_feed_input(stream_, b.data(), static_cast<uint32_t>(b.size())) != 0; }

  vx_stream_state_t state() const {
    vx_stream_state_t s{};
    vx_stream_get_state(stream_, &s);
    return s;
  }

  // Takes the ready frames one by one, oldest first, until none is left, so a second call returns
  // nothing new. The default of 1 MiB is above the longest frame fetched this way, 614400 bytes.
  std::vector<Frame> fetch_all(uint32_t max_frame_bytes = 1u << 20) {
    std::vector<Frame> out;
    Bytes buf(max_frame_bytes);
    vx_raw_frinfo_t info{};
    while (vx_stream_fetch_frames(stream_, buf.data(), max_frame_bytes, 1, &info, 0) == 1) {
      // frlen is the frame's full length even if the buffer was shorter, hence the minimum.
      out.push_back(Frame{info, slice(buf, 0, std::min(info.frlen, max_frame_bytes))});
    }
    return out;
  }

  // first skips expected frames that the parser is known to have dropped from the front. The size
  // check comes first and returns, so the loop stays within both lists.
  void expect_frames(const std::vector<Frame> &got, const FrameStream &want, std::size_t first = 0) {
    ASSERT_EQ(got.size(), want.frames.size() - first);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].info.fridx, want.fridx[first + i]) << "frame " << i;
      EXPECT_EQ(got[i].data, want.frames[first + i]) << "frame " << i;
    }
  }

  ScratchDir dir_;
  std::string log_path_;
  vx_stream_t *stream_ = nullptr;
};

TEST_F(StreamTest, HeaderSplitAtEveryBytePositionIsCompleted) {
  const FrameStream s = make_frame_stream({.frames = 1, .frlen = 64, .packet_len = 64, .first_fridx = 3,
                                           .first_sidx = 7});
  // The stream header has 36 bytes, so splits 1 to 35 each leave it incomplete at the end of the
  // first feed.
  for (std::size_t split = 1; split < 36; ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    recreate(10);
    log_to("split" + std::to_string(split) + ".log", VEXIL_LOG_TRC);
    EXPECT_FALSE(feed(slice(s.bytes, 0, split)));
    EXPECT_TRUE(feed(slice(s.bytes, split, s.bytes.size())));
    const std::string n = std::to_string(split);
    // The second feed logs only its own bytes, not those kept from the first. With a stream of 100
    // bytes (36 of header, 64 of payload) and a split at 10, the log says 10 and then 90, and the
    // header must still be found whole.
    const std::string rest = std::to_string(s.bytes.size() - split);
    EXPECT_EQ(log_lines(), (Lines{
                               "[TRC] [vx_stream_feed_input] " + n + " raw bytes",
                               "[TRC] [_sync_stream_hdr] partial stream hdr found: " + n + " bytes, need more bytes.",
                               "[TRC] [vx_stream_feed_input] " + rest + " raw bytes",
                               "[TRC] [_sync_stream_hdr] HDR found: idx/len=7/64(frlen:64,fridx=3,frfmt=2)",
                               "[TRC] [vx_stream_feed_input] check data checksum: sidx=7",
                               "[TRC] [vx_stream_feed_input] Add 64 bytes to frlist",
                           }));
    expect_frames(fetch_all(), s);
  }
}

TEST_F(StreamTest, LoneMagicByteAfterJunkIsKeptForTheNextFeed) {
  const FrameStream s = make_frame_stream({.frames = 1});
  EXPECT_FALSE(feed(Bytes{0x11, 0x22, 0xFB}));
  // The stream's own first byte is left out: the 0xFB at the end of the junk takes its place, so a
  // parser that threw that byte away would miss the header.
  EXPECT_TRUE(feed(slice(s.bytes, 1, s.bytes.size())));
  EXPECT_EQ(log_lines(), Lines{});  // no "verify failed": the 0xFB may open a header
  expect_frames(fetch_all(), s);
}

TEST_F(StreamTest, PacketOfFourFramesNumbersThemAndExpectsFourNext) {
  struct Case {
    uint16_t next_fridx;
    Lines lines;
  };
  // The packet carries frames 100 to 103, so 104 follows without a log line. The logged prev=104
  // is the expected index, not the last one seen; a parser that counted one frame per packet would
  // expect 101 and get both cases the wrong way round.
  const Case cases[] = {
      {104, {}},
      {101, {"[DBG] [_sync_stream_hdr] missing frame: jumpping frame idx (prev=104, cur=101)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.next_fridx);
    recreate(10);
    log_to("four" + std::to_string(c.next_fridx) + ".log", VEXIL_LOG_DBG);
    const FrameStream four = make_frame_stream({.frames = 4, .frlen = 153600, .packet_len = 614400,
                                                .first_fridx = 100});
    // 614400 bytes are four frames of 153600, all in a single packet.
    ASSERT_EQ(four.packet_offsets.size(), 1u);
    EXPECT_TRUE(feed(four.bytes));
    expect_frames(fetch_all(), four);
    // The four frames used up only stream index 0, so the next packet has index 1.
    const FrameStream next = make_frame_stream({.frames = 1, .frlen = 153600, .packet_len = 153600,
                                                .first_fridx = c.next_fridx, .first_sidx = 1});
    EXPECT_TRUE(feed(next.bytes));
    EXPECT_EQ(log_lines(), c.lines);
    // The jump is logged but costs nothing: the frame with the unexpected index is assembled as
    // well, 4 + 1.
    EXPECT_EQ(state().frames_assembled, 5u);
  }
}

TEST_F(StreamTest, FrameOverManyPacketsIsPublishedAtItsLastByte) {
  const FrameStream s = make_frame_stream({.frames = 1, .frlen = 614400, .packet_len = 16384});
  // 614400 / 16384 is 37.5, so the last packet is half full.
  ASSERT_EQ(s.packet_offsets.size(), 38u);
  const std::size_t last = s.bytes.size() - 1;
  for (std::size_t p = 0; p < s.packet_offsets.size(); ++p) {
    // Each feed ends where the next packet begins, except the last, which stops one byte short so
    // that the frame stays open.
    const std::size_t end = p + 1 < s.packet_offsets.size() ? s.packet_offsets[p + 1] : last;
    ASSERT_FALSE(feed(slice(s.bytes, s.packet_offsets[p], end))) << "packet " << p;
    ASSERT_EQ(state().frames_ready, 0u);
  }
  EXPECT_TRUE(feed(slice(s.bytes, last, s.bytes.size())));
  const vx_stream_state_t st = state();
  EXPECT_EQ(st.frames_assembled, 1u);
  EXPECT_EQ(st.frames_queued, 1u);
  EXPECT_EQ(st.frames_ready, 1u);
  expect_frames(fetch_all(), s);
  EXPECT_EQ(log_lines(), Lines{});
}

TEST_F(StreamTest, EleventhFrameDropsTheOldest) {
  const FrameStream s = make_frame_stream({.frames = 11, .frlen = 100, .packet_len = 100, .first_fridx = 40});
  // Frame and packet length are equal, so offset 10 is where the eleventh frame begins: this feed
  // fills the list to its limit of 10 without dropping anything.
  EXPECT_TRUE(feed(slice(s.bytes, 0, s.packet_offsets[10])));
  EXPECT_EQ(state().frames_dropped, 0u);
  EXPECT_EQ(log_lines(), Lines{});
  EXPECT_TRUE(feed(slice(s.bytes, s.packet_offsets[10], s.bytes.size())));
  EXPECT_EQ(log_lines(), (Lines{"[DBG] [_fr_list_refresh] discard frames: frame buffer is full (1/1)",
                                "[DBG] [_fr_list_refresh] discard frame: idx = 40"}));
  const vx_stream_state_t st = state();
  EXPECT_EQ(st.frames_assembled, 11u);
  // Queued counts each frame that entered the list, also the one pushed out later: 11 = 1 dropped
  // + 10 ready.
  EXPECT_EQ(st.frames_queued, 11u);
  EXPECT_EQ(st.frames_dropped, 1u);
  EXPECT_EQ(st.frames_ready, 10u);
  // The payload of the dropped frame 40, without its header.
  EXPECT_EQ(st.bytes_discarded, 100u);
  expect_frames(fetch_all(), s, 1);
}

TEST_F(StreamTest, FetchPacksFramesIntoTheBufferAndCountsAllOfThem) {
  const FrameStream s = make_frame_stream({.frames = 3, .frlen = 100, .packet_len = 100, .first_fridx = 9});
  ASSERT_TRUE(feed(s.bytes));
  // 150 bytes hold the first frame and half of the second. The call still returns 3, the number of
  // frames it went over, not the number that fitted.
  const Bytes expected = concat({s.frames[0], slice(s.frames[1], 0, 50)});
  constexpr uint32_t kHalfAndOne = 150;
  constexpr uint8_t kSentinel = 0xEE;

  // With no buffer and peek set, the call just counts the frames up to the limit asked for.
  EXPECT_EQ(vx_stream_fetch_frames(stream_, nullptr, 0, 5, nullptr, 1), 3);
  EXPECT_EQ(vx_stream_fetch_frames(stream_, nullptr, 0, 0, nullptr, 1), 0);
  // A negative count takes nothing even without peek; the loop below still finds all three frames.
  EXPECT_EQ(vx_stream_fetch_frames(stream_, nullptr, 0, -1, nullptr, 0), 0);

  // Peek has to come first: the second pass must find the same frames, and only then are they
  // removed.
  for (const uint8_t peek : {1, 0}) {
    SCOPED_TRACE(peek ? "peek" : "take");
    // Ten bytes beyond the size given to the call keep the sentinel value, which shows that
    // nothing is written past the limit.
    Bytes buf(kHalfAndOne + 10, kSentinel);
    vx_raw_frinfo_t info{};
    EXPECT_EQ(vx_stream_fetch_frames(stream_, buf.data(), kHalfAndOne, 3, &info, peek), 3);
    EXPECT_EQ(slice(buf, 0, kHalfAndOne), expected);
    EXPECT_EQ(slice(buf, kHalfAndOne, buf.size()), Bytes(10, kSentinel));
    // One info record is filled for three frames, and it describes the first.
    EXPECT_EQ(info.fridx, 9);
    EXPECT_EQ(info.frlen, 100u);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.temp_sensor, 351);
    EXPECT_EQ(info.temp_ib, 402);
    EXPECT_EQ(info.reserved, 0xA5A5A5A5u);
    EXPECT_EQ(state().frames_ready, peek ? 3u : 0u);
  }
  EXPECT_EQ(vx_stream_fetch_frames(stream_, nullptr, 0, 1, nullptr, 0), 0);
}

TEST_F(StreamTest, BytesWithoutMagicAreSkippedWithOneVerifyFailure) {
  const FrameStream first = make_frame_stream({.frames = 1, .frlen = 200, .packet_len = 100, .first_fridx = 1});
  const FrameStream next = make_frame_stream({.frames = 1, .frlen = 200, .packet_len = 100, .first_fridx = 2,
                                              .first_sidx = 2});
  const Bytes junk = frame_bytes(1000, 77);  // never holds 0xFB
  // Only the first of two packets, so frame 1 is half done when the junk arrives.
  EXPECT_FALSE(feed(slice(first.bytes, 0, first.packet_offsets[1])));
  // The first block ends the sync, breaks frame 1 and logs two lines; the other two are searched
  // with no sync left and each log only the bytes skipped.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(feed(junk));
  // Its stream index is 2 after 0, yet no index line is logged: once sync is lost, the next header
  // is taken as it comes.
  EXPECT_TRUE(feed(next.bytes));
  EXPECT_EQ(log_lines(), (Lines{"[DBG] [_sync_stream_hdr] discard frame: stream hdr verify failed",
                                "[DBG] [_discard_cur_frame] discard frame: idx = 1",
                                "[DBG] [_sync_stream_hdr] not find hdr: skip 1000 bytes",
                                "[DBG] [_sync_stream_hdr] not find hdr: skip 1000 bytes"}));
  const vx_stream_state_t st = state();
  EXPECT_EQ(st.frames_broken, 1u);
  // The 100 payload bytes already held for frame 1; the 3000 bytes of junk are not in this count.
  EXPECT_EQ(st.bytes_discarded, 100u);
  expect_frames(fetch_all(), next);
}

// Stream faults inside a frame of three packets (sidx 0-2, fridx 5),
// followed by an intact frame (sidx 3-5, fridx 6).
TEST_F(StreamTest, FaultInsideAFrameCostsOnlyThatFrame) {
  const FrameStream good = make_frame_stream({.frames = 1, .frlen = 300, .packet_len = 100, .first_fridx = 6,
                                              .first_sidx = 3});
  // The stream index also selects the payload bytes, so the packets' contents differ. Each packet
  // announces a frame of 300 bytes and carries 100.
  const auto packet = [&](uint16_t sidx, uint16_t fridx, bool start, bool corrupt) {
    PacketFields f{.sidx = sidx, .frlen = 300, .fridx = fridx, .frame_start = start, .with_csum = true,
                   .corrupt_csum = corrupt};
    return make_packet(f, frame_bytes(100, sidx));
  };
  struct Case {
    const char *name;
    // How the bytes are divided matters: the packet gap case discards 200 bytes when fed at once,
    // but 164 when fed packet by packet.
    std::vector<Bytes> feeds;
    Lines lines;
    // Discarded counts payload: for the packet gap fed at once, the 100 bytes held from packet 0
    // and the 100 of packet 2.
    uint32_t broken, discarded;
  };
  const Bytes p0 = packet(0, 5, true, false);
  const Bytes p2 = packet(2, 5, false, false);
  const std::string idx_not_correct = "[DBG] [_sync_stream_hdr] discard frame: stream hdr idx not correct (prev=0, cur=2)";
  const Case cases[] = {
      {"checksum",
       {concat({p0, packet(1, 5, false, true), p2, good.bytes})},
       {"[DBG] [vx_stream_feed_input] discard frame: verify data checksum failed: sidx=1",
        "[DBG] [_discard_cur_frame] discard frame: idx = 5"},
       1, 100 + 100},
      {"packet gap",
       {concat({p0, p2, good.bytes})},
       {idx_not_correct, "[DBG] [_discard_cur_frame] discard frame: idx = 5"},
       1, 100 + 100},
      // The skipped packet's payload arrives alone: it counts less its header's 36 bytes.
      {"packet gap, fed by packet",
       {p0, p2, good.bytes},
       {idx_not_correct, "[DBG] [_discard_cur_frame] discard frame: idx = 5"},
       1, 100 + 64},
      // The changed index opens a frame of its own, which the next frame start cuts.
      {"frame index change",
       {concat({p0, packet(1, 6, false, false), good.bytes})},
       {"[DBG] [_sync_stream_hdr] discard frame: frame idx not consist (prev=5, cur=6)",
        "[DBG] [_discard_cur_frame] discard frame: idx = 5",
        "[DBG] [_sync_stream_hdr] discard frame: frame bound met, prev not complete",
        "[DBG] [_discard_cur_frame] discard frame: idx = 6"},
       2, 100 + 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    recreate(10);
    log_to(std::string(c.name) + ".log", VEXIL_LOG_DBG);
    for (const Bytes &b : c.feeds) feed(b);
    EXPECT_EQ(log_lines(), c.lines);
    const vx_stream_state_t st = state();
    EXPECT_EQ(st.frames_broken, c.broken);
    EXPECT_EQ(st.bytes_discarded, c.discarded);
    // Only the intact frame, which also shows that sync is found again directly behind the fault.
    EXPECT_EQ(st.frames_assembled, 1u);
    expect_frames(fetch_all(), good);
  }
}

// Frames 1 to 4 of three packets each, with one fault in frame 2 (or an
// index jump): every lost frame shows in frames_lost, whatever the fault.
TEST_F(StreamTest, EveryLostFrameShowsInTheLostCounter) {
  struct Fault {
    const char *name;
    int packet;  // of frame 2 (0-2), -1: none
    enum { kHeader, kPayloadSum, kMissing } kind;
    uint16_t first_fridx;
    uint16_t second_fridx;  // index of the frame that follows the first
    // With indices 1 and then 4, frames 2 and 3 are missing: 2 lost. From 65535 to 0 the 16-bit
    // index just wraps. From 500 to 0 the count goes backwards, which is taken as a restart, not
    // as 65036 lost frames.
    uint32_t lost;
  };
  const Fault faults[] = {
      {"start header damaged", 0, Fault::kHeader, 1, 2, 1},
      {"middle header damaged", 1, Fault::kHeader, 1, 2, 1},
      {"last payload sum wrong", 2, Fault::kPayloadSum, 1, 2, 1},
      {"start packet missing", 0, Fault::kMissing, 1, 2, 1},
      {"index gap of three", -1, Fault::kHeader, 1, 4, 2},
      {"index wraps", -1, Fault::kHeader, 65535, 0, 0},
      {"count restarts", -1, Fault::kHeader, 500, 0, 0},
  };
  for (const Fault &c : faults) {
    SCOPED_TRACE(c.name);
    recreate(10);
    Bytes stream;
    uint16_t sidx = 0;
    for (int frame = 0; frame < 4; ++frame) {
      // The first frame takes first_fridx and the rest count on from second_fridx: the gap case
      // gives 1, 4, 5, 6.
      const auto fridx = static_cast<uint16_t>(frame == 0 ? c.first_fridx : c.second_fridx + frame - 1);
      // sidx advances in the loop header, so the continue for a missing packet still uses up its
      // number and leaves a gap in the stream.
      for (int p = 0; p < 3; ++p, ++sidx) {
        PacketFields f{.sidx = sidx, .frlen = 300, .fridx = fridx, .frame_start = p == 0, .with_csum = true};
        const bool hit = frame == 1 && p == c.packet;
        f.corrupt_csum = hit && c.kind == Fault::kPayloadSum;
        Bytes packet = make_packet(f, frame_bytes(100, sidx));
        if (hit && c.kind == Fault::kMissing) continue;
        // This has to happen after make_packet(), which has already put the checksum in. Byte 20
        // lies within the 36-byte header, so the payload is untouched.
        if (hit && c.kind == Fault::kHeader) packet[20] ^= 0x40;  // header checksum no longer matches
        stream.insert(stream.end(), packet.begin(), packet.end());
      }
    }
    feed(stream);
    const vx_stream_state_t st = state();
    EXPECT_EQ(st.frames_lost, c.lost);
    // A fault in a packet costs one of the four frames; the cases that only jump in the index
    // still deliver all four.
    EXPECT_EQ(st.frames_assembled, 4u - (c.packet >= 0 ? 1u : 0u));
    // A frame can be lost without ever having been opened, so broken may be smaller than lost but
    // never larger.
    EXPECT_LE(st.frames_broken, st.frames_lost);
  }
  // A reset forgets the last index.
  vx_stream_reset(stream_);
  // The last case ended at index 2, so without the reset 900 would look like a gap of 897 frames.
  const FrameStream later = make_frame_stream({.frames = 1, .frlen = 300, .packet_len = 100, .first_fridx = 900});
  feed(later.bytes);
  EXPECT_EQ(state().frames_lost, 0u);
}

// A damaged header may announce a frame far larger than any real one (or
// none at all): that frame is lost, the parser does not reserve its length.
TEST_F(StreamTest, UnsupportedFrameLengthCostsOnlyThatFrame) {
  struct Case {
    uint32_t frlen;
    bool refused;
  };
  // The limit is 16 MiB inclusive: 16777216 is accepted, one more is refused, and so is zero.
  const Case cases[] = {{0x7FFFFFF, true}, {(16u << 20) + 1, true}, {0, true}, {16u << 20, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frlen);
    recreate(10);
    log_to("frlen" + std::to_string(c.frlen) + ".log", VEXIL_LOG_DBG);
    PacketFields f{.sidx = 0, .frlen = c.frlen, .fridx = 1, .frame_start = true, .with_csum = true};
    const Bytes start = make_packet(f, frame_bytes(16384, 1));
    f.sidx = 1;
    f.frame_start = false;
    const Bytes cont = make_packet(f, frame_bytes(16384, 2));
    // Both packets go in together. The refused frame is counted and logged once, by its start; the
    // continuation adds nothing.
    feed(concat({start, cont}));
    const vx_stream_state_t st = state();
    EXPECT_EQ(st.frames_broken, c.refused ? 1u : 0u);
    EXPECT_EQ(log_lines(), c.refused ? Lines{"[DBG] [_sync_stream_hdr] discard frame: frame length not supported (frlen=" +
                                             std::to_string(c.frlen) + ")"}
                                     : Lines{});
    // An accepted frame has only 32768 of its 16 MiB by now. It is neither broken nor finished,
    // and a new frame start would break it, so the rest is for refused lengths only.
    if (!c.refused) continue;
    const FrameStream next = make_frame_stream({.frames = 1, .frlen = 300, .packet_len = 100, .first_fridx = 2,
                                                .first_sidx = 2});
    EXPECT_TRUE(feed(next.bytes));
    expect_frames(fetch_all(), next);
  }
}

TEST_F(StreamTest, ResetDropsFramesAndStatistics) {
  const FrameStream s = make_frame_stream({.frames = 3, .frlen = 200, .packet_len = 100});
  // Each frame takes two packets, so offset 5 cuts before the last of six: two whole frames and
  // the first half of the third.
  feed(slice(s.bytes, 0, s.packet_offsets[5]));
  ASSERT_EQ(state().frames_ready, 2u);
  vx_stream_reset(stream_);
  const vx_stream_state_t st = state();
  EXPECT_EQ(st.frames_assembled + st.frames_queued + st.frames_ready + st.bytes_discarded, 0u);
  // The start time is set anew rather than cleared with the counters.
  EXPECT_NE(st.start_time_sec, 0u);
  EXPECT_EQ(vx_stream_fetch_frames(stream_, nullptr, 0, 1, nullptr, 1), 0);
  // The half frame in progress went with the reset; the next frame start counts afresh.
  const FrameStream next = make_frame_stream({.frames = 1, .frlen = 200, .packet_len = 100, .first_fridx = 3,
                                              .first_sidx = 6});
  EXPECT_TRUE(feed(next.bytes));
  expect_frames(fetch_all(), next);
  // Had the half frame survived the reset, this frame start would have broken it. Nor does stream
  // index 6 count as a gap after 4.
  EXPECT_EQ(state().frames_broken, 0u);
}

TEST_F(StreamTest, ConfigurationIsKeptAndApplied) {
  vx_stream_cfg_t cfg{};
  vx_stream_get_cfg(stream_, &cfg);
  EXPECT_EQ(cfg.max_frames, 10u);
  cfg.max_frames = 2;
  // Applied to a parser already in use; with a limit of 2, the third frame pushes out the first.
  vx_stream_set_cfg(stream_, &cfg);
  const FrameStream s = make_frame_stream({.frames = 3});
  feed(s.bytes);
  EXPECT_EQ(state().frames_ready, 2u);
  EXPECT_EQ(state().frames_dropped, 1u);
}

// One thread feeds while another takes frames and reads the statistics:
// every frame is either taken, dropped or still ready at the end.
TEST_F(StreamTest, FeedingAndFetchingOnTwoThreads) {
  vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_OFF, nullptr);
  const FrameStream s = make_frame_stream({.frames = 400, .frlen = 1000, .packet_len = 500});
  std::atomic<bool> done{false};
  // A plain integer is enough: only the reader writes it, and the main thread reads it after
  // join().
  uint32_t taken = 0;
  std::thread reader([&] {
    Bytes buf(1000);
    vx_stream_state_t st{};
    while (!done.load()) {
      // The buffer has room for one frame, but the return value counts both frames taken, so the
      // sum at the end still adds up.
      taken += static_cast<uint32_t>(vx_stream_fetch_frames(stream_, buf.data(), 1000, 2, nullptr, 0));
      vx_stream_get_state(stream_, &st);
    }
  });
  // Packets are 536 bytes long and share no factor with 777, so the cuts wander through headers
  // and payloads alike.
  for (std::size_t at = 0; at < s.bytes.size(); at += 777) {
    feed(slice(s.bytes, at, std::min(at + 777, s.bytes.size())));
  }
  done = true;
  reader.join();
  const vx_stream_state_t st = state();
  EXPECT_EQ(st.frames_queued, 400u);
  // How the 400 split up depends on timing; only the sum is fixed. It is read after the reader has
  // stopped, so no frame can change place in between.
  EXPECT_EQ(taken + st.frames_dropped + st.frames_ready, 400u);
  EXPECT_EQ(st.frames_broken, 0u);
}

}  // namespace

// The broken frames of each fault, by what broke them, and the stamps the
// feeder gave with the bytes that completed each frame.
TEST(StreamParserKinds, BrokenFramesAreCountedByWhatBrokeThemAndFramesKeepTheirStamp) {
  const auto packet = [](uint16_t sidx, uint16_t fridx, bool start, bool corrupt, uint32_t frlen = 300) {
    PacketFields f{.sidx = sidx, .frlen = frlen, .fridx = fridx, .frame_start = start, .with_csum = true,
                   .corrupt_csum = corrupt};
    return make_packet(f, frame_bytes(100, sidx));
  };
  struct Case {
    const char *name;
    Bytes bytes;
    // The expected count per kind. A new frame start before the old frame is complete counts as a
    // gap, like a missing packet.
    uint32_t checksum, gap, length;
  };
  const Bytes p0 = packet(0, 5, true, false);
  const Case cases[] = {
      {"payload checksum", concat({p0, packet(1, 5, false, true)}), 1, 0, 0},
      {"packet gap", concat({p0, packet(2, 5, false, false)}), 0, 1, 0},
      {"frame start inside a frame", concat({p0, packet(1, 6, true, false)}), 0, 1, 0},
      {"unsupported length", packet(0, 5, true, false, 0), 0, 0, 1},
  };
  // This test has no fixture, so it silences the console itself.
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vx::capture::StreamParser parser(vx_stream_cfg_t{10});
    parser.feed(c.bytes);
    const vx::capture::BrokenCounts b = parser.broken_counts();
    EXPECT_EQ(b.checksum, c.checksum);
    EXPECT_EQ(b.gap, c.gap);
    EXPECT_EQ(b.length, c.length);
    // The kinds are disjoint: each broken frame is counted under exactly one of them.
    EXPECT_EQ(parser.state().frames_broken, b.checksum + b.gap + b.length);
    parser.reset();
    EXPECT_EQ(parser.broken_counts().gap + parser.broken_counts().checksum + parser.broken_counts().length, 0u);
  }

  // A frame over two feeds carries the stamp of the second.
  vx::capture::StreamParser parser(vx_stream_cfg_t{10});
  const FrameStream one = make_frame_stream({.frames = 1, .frlen = 300, .packet_len = 100, .first_fridx = 1});
  // A made-up point in time, compared only with itself; the real clock plays no part.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  // Three packets of 136 bytes make 408, so the cut at 204 falls in the payload of the second and
  // the frame stays open after the first feed.
  const std::size_t half = one.bytes.size() / 2;
  EXPECT_FALSE(parser.feed(std::span(one.bytes).first(half), {t0, 7}));
  EXPECT_TRUE(parser.feed(std::span(one.bytes).subspan(half), {t0 + std::chrono::milliseconds(3), 8}));
  vx::capture::FrameStamp stamp{};
  // The stamp can be had without copying the frame: no buffer and no info record are given.
  ASSERT_EQ(parser.fetch(nullptr, 0, 1, nullptr, false, &stamp), 1);
  EXPECT_EQ(stamp.tag, 8u);
  EXPECT_EQ(stamp.arrival, t0 + std::chrono::milliseconds(3));
}
