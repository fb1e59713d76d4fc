// Frames are assembled in nodes the parser reuses and handed out from
// there: whatever the transfers look like, the application reads exactly the
// frames that arrived whole, and a node it is still reading is never filled
// with a later frame, however far the camera runs ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "test_capture_fake.h"
#include "test_stream_packets.h"

namespace {

using namespace std::chrono_literals;

// A camera stream of 10 frames of 3000 bytes in 1024-byte checksummed
// packets, frame 4 damaged in its second packet.
struct DamagedStream {
  static constexpr uint32_t kFrames = 10;
  static constexpr uint32_t kFrameLen = 3000;
  static constexpr uint32_t kBroken = 4;
  vx::test::FrameStream s =
      vx::test::make_frame_stream({.frames = kFrames, .frlen = kFrameLen, .packet_len = 1024, .first_fridx = 30});
  DamagedStream() { s.bytes[s.packet_offsets[kBroken * 3 + 1] + 36 + 17] ^= 0x21; }
};

// Transfers cut from `bytes`: each at most `max_len` long (1: split packets
// everywhere, large: many packets per transfer).
std::vector<std::vector<uint8_t>> cut(const std::vector<uint8_t> &bytes, std::size_t max_len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % max_len, bytes.size() - at);
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// What the frame-ready callback saw; the callback may block while the test
// runs the camera on.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint16_t> fridx;
  std::vector<std::vector<uint8_t>> data;
  bool hold_first = false;   // the first call waits for `go`
  bool in_first = false;
  bool go = false;
  bool first_intact = true;  // its bytes did not change while it waited

  void add(const vexil_frame_t &f) {
    std::lock_guard lock(m);
    fridx.push_back(f.frame_info.frame_idx);
    data.emplace_back(f.frame_data, f.frame_data + f.frame_info.frame_size);
    cv.notify_all();
  }
  bool wait_for(std::size_t frames) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return fridx.size() >= frames; });
  }
};
Seen *g_seen = nullptr;

void on_frame(vexil_dev_t *, vexil_frame_t *frame) {
  Seen &s = *g_seen;
  bool hold = false;
  {
    std::lock_guard lock(s.m);
    hold = s.hold_first && s.fridx.empty();
  }
  if (!hold) return s.add(*frame);
  const std::vector<uint8_t> before(frame->frame_data, frame->frame_data + frame->frame_info.frame_size);
  std::unique_lock lock(s.m);
  s.in_first = true;
  s.cv.notify_all();
  s.cv.wait_for(lock, 10s, [&] { return s.go; });
  s.first_intact = std::equal(before.begin(), before.end(), frame->frame_data);
  lock.unlock();
  s.add(*frame);
}

class CapturePoolTest : public vx::test::FakeRingTest {
 protected:
  void SetUp() override {
    FakeRingTest::SetUp();
    g_seen = &seen_;
  }
  void TearDown() override {
    if (waiter_.joinable()) {
      vexil_cap_stop(&dev_);
      waiter_.join();
    }
    FakeRingTest::TearDown();
    g_seen = nullptr;
  }
  void frame_list(int frames) {
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, frames * VEXIL_FRAME_BUFFER_UNIT));
  }
  // Starts capture with the callbacks on a thread of their own (until
  // capture stops) and sends frame 0, whose callback then waits for
  // release_first_callback.
  void hold_frame_zero(std::size_t frame_len) {
    seen_.hold_first = true;
    vexil_cap_set_callback_on_frame_ready(&dev_, on_frame);
    start();
    waiter_ = std::thread([this] { wait_result_ = vexil_cap_wait(&dev_, 0); });
    ring_.push_frames(0, 1, frame_len);
    std::unique_lock lock(seen_.m);
    ASSERT_TRUE(seen_.cv.wait_for(lock, 10s, [&] { return seen_.in_first; }));
  }
  void release_first_callback() {
    std::lock_guard lock(seen_.m);
    seen_.go = true;
    seen_.cv.notify_all();
  }

  Seen seen_;
  std::thread waiter_;
  uint8_t wait_result_ = 0;
};

TEST_F(CapturePoolTest, SplitAndMergedTransfersGiveTheWholeFramesByteExactToCallbackAndBuffer) {
  const DamagedStream d;
  frame_list(32);
  struct Way {
    std::size_t max_transfer;
    bool to_callback;
  };
  const Way ways[] = {{700, true}, {700, false}, {20000, true}, {20000, false}, {131072, true}};
  for (const Way &w : ways) {
    SCOPED_TRACE(::testing::Message() << "transfers up to " << w.max_transfer
                                      << (w.to_callback ? ", callback" : ", buffer"));
    seen_.fridx.clear();
    seen_.data.clear();
    vexil_cap_set_callback_on_frame_ready(&dev_, w.to_callback ? on_frame : nullptr);
    start();
    for (auto &t : cut(d.s.bytes, w.max_transfer, static_cast<uint32_t>(w.max_transfer))) ring_.push(0, std::move(t));
    constexpr int kWhole = DamagedStream::kFrames - 1;
    std::vector<uint8_t> buf(kWhole * DamagedStream::kFrameLen + 16, 0xEE);
    if (w.to_callback) {
      ring_.drain();
      for (int tries = 0; tries < 50 && seen_.fridx.size() < kWhole; ++tries) vexil_cap_wait(&dev_, 200);
    } else {
      vexil_frame_info_t first{};
      ASSERT_EQ(vexil_cap_get_frames(&dev_, kWhole, buf.data(), static_cast<int>(buf.size() - 16), &first), kWhole);
      EXPECT_EQ(first.frame_idx, 30);
      for (uint32_t i = 0, k = 0; i < DamagedStream::kFrames; ++i) {
        if (i == DamagedStream::kBroken) continue;
        seen_.fridx.push_back(d.s.fridx[i]);
        const auto *at = buf.data() + std::size_t{k++} * DamagedStream::kFrameLen;
        seen_.data.emplace_back(at, at + DamagedStream::kFrameLen);
      }
      EXPECT_EQ(buf[buf.size() - 16], 0xEE);
    }
    ASSERT_EQ(seen_.fridx.size(), std::size_t{kWhole});
    for (uint32_t i = 0, k = 0; i < DamagedStream::kFrames; ++i) {
      if (i == DamagedStream::kBroken) continue;
      EXPECT_EQ(seen_.fridx[k], d.s.fridx[i]);
      EXPECT_EQ(seen_.data[k], d.s.frames[i]) << "frame " << i;
      ++k;
    }
    vx_stream_state_t st{};
    ASSERT_TRUE(vexil_cap_get_stream_state(&dev_, &st));
    EXPECT_EQ(st.frames_broken, 1u);
    EXPECT_EQ(st.frames_dropped, 0u);
    ASSERT_TRUE(vexil_cap_stop(&dev_));
  }
}

TEST_F(CapturePoolTest, ASlowCallbackKeepsItsFrameWhileTheFullListDropsTheOldest) {
  constexpr std::size_t kFrame = 5000;
  frame_list(2);
  ASSERT_NO_FATAL_FAILURE(hold_frame_zero(kFrame));
  // Twenty frames while the callback holds frame 0: the list keeps the
  // newest two, every other node is filled again and again.
  ring_.push_frames(1, 20, kFrame);
  ring_.drain();
  release_first_callback();
  ASSERT_TRUE(seen_.wait_for(3));
  EXPECT_TRUE(seen_.first_intact);
  std::lock_guard lock(seen_.m);
  ASSERT_EQ(seen_.fridx, (std::vector<uint16_t>{0, 19, 20}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen_.data[i], vx::test::frame_bytes(seen_.fridx[i], kFrame)) << i;
  vx_stream_state_t st{};
  ASSERT_TRUE(vexil_cap_get_stream_state(&dev_, &st));
  EXPECT_EQ(st.frames_dropped, 18u);
  EXPECT_EQ(st.bytes_discarded, 18u * kFrame);
}

TEST_F(CapturePoolTest, StopDuringACallbackEndsTheWaitAndLeavesTheFrameIntact) {
  constexpr std::size_t kFrame = 4000;
  ASSERT_NO_FATAL_FAILURE(hold_frame_zero(kFrame));
  // More frames arrive, then capture stops, while the callback still runs.
  ring_.push_frames(1, 6, kFrame);
  ring_.drain();
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  release_first_callback();
  waiter_.join();
  EXPECT_EQ(wait_result_, 1);
  EXPECT_TRUE(seen_.first_intact);
  ASSERT_FALSE(seen_.data.empty());
  EXPECT_EQ(seen_.fridx[0], 0);
  EXPECT_EQ(seen_.data[0], vx::test::frame_bytes(0, kFrame));
  // The frames that were ready when capture stopped were handed out whole.
  for (std::size_t i = 1; i < seen_.data.size(); ++i)
    EXPECT_EQ(seen_.data[i], vx::test::frame_bytes(seen_.fridx[i], kFrame)) << i;
  // A new capture starts from a reset parser and streams normally.
  seen_.hold_first = false;
  seen_.fridx.clear();
  seen_.data.clear();
  start();
  ring_.push_frames(7, 2, kFrame);
  ring_.drain();
  for (int tries = 0; tries < 50 && seen_.fridx.size() < 2; ++tries) vexil_cap_wait(&dev_, 200);
  ASSERT_EQ(seen_.fridx, (std::vector<uint16_t>{7, 8}));
  EXPECT_EQ(seen_.data[1], vx::test::frame_bytes(8, kFrame));
}

}  // namespace
