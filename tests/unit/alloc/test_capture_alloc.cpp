// A running capture allocates nothing per frame: every allocation of the
// process is counted (a binary of its own, so that no other test shares the
// counting), the fake ring delivers frames, and once the frame nodes and
// the health windows exist, further frames must cost no allocation, through
// the frame-ready callback or into the caller's buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "test_capture_fake.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
thread_local bool t_not_counted = false;  // the test's own set-up work

void *counted(std::size_t n) {
  if (!t_not_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void *operator new(std::size_t n) {
  if (void *p = counted(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return ::operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return counted(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return counted(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

constexpr std::size_t kFrame = 614400 / 4;
constexpr int kWarmUp = 40;
constexpr int kCounted = 200;

uint64_t g_frames_seen = 0;
void count_frame(vexil_dev_t *, vexil_frame_t *) { ++g_frames_seen; }

class CaptureAllocTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ring_.install();
    vexil_init("alloc.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
  }
  void TearDown() override {
    vexil_cap_set_callback_on_frame_ready(&dev_, nullptr);
    vexil_dev_close(&dev_);
    vexil_uninit();
    vx::ll::set_default_ops(nullptr);
  }
  // Queues `n` frames from `first` on, uncounted.
  void push(uint16_t first, int n) {
    t_not_counted = true;
    ring_.push_frames(first, n, kFrame);
    t_not_counted = false;
  }
  // Takes `n` frames, one call each, through the callback or the buffer.
  void take(int n) {
    for (int i = 0; i < n; ++i) {
      if (GetParam()) {
        const uint64_t before = g_frames_seen;
        for (int tries = 0; tries < 100 && g_frames_seen == before; ++tries)
          vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr);
        ASSERT_EQ(g_frames_seen, before + 1);
      } else {
        ASSERT_EQ(vexil_cap_get_frames(&dev_, 1, buf_.data(), static_cast<int>(buf_.size()), nullptr), 1);
      }
    }
  }

  vx::test::ScratchDir dir_;
  vx::test::FakeRing ring_;
  vexil_dev_t dev_{};
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kFrame);
};

TEST_P(CaptureAllocTest, FramesInSteadyStateAllocateNothing) {
  if (GetParam()) vexil_cap_set_callback_on_frame_ready(&dev_, count_frame);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  // One frame at a time: the camera never runs ahead, so nothing is dropped.
  for (int i = 0; i < kWarmUp; ++i) {
    push(static_cast<uint16_t>(i), 1);
    take(1);
  }
  const uint64_t before = g_allocations.load();
  for (int i = kWarmUp; i < kWarmUp + kCounted; ++i) {
    push(static_cast<uint16_t>(i), 1);
    take(1);
  }
  const uint64_t allocations = g_allocations.load() - before;
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  EXPECT_EQ(allocations, 0u) << "over " << kCounted << " frames";
  vx_stream_state_t st{};
  ASSERT_TRUE(vexil_cap_get_stream_state(&dev_, &st));
  EXPECT_EQ(st.frames_assembled, static_cast<uint32_t>(kWarmUp + kCounted));
  EXPECT_EQ(st.frames_dropped + st.frames_broken, 0u);
}

INSTANTIATE_TEST_SUITE_P(Destinations, CaptureAllocTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Callback" : "CallersBuffer"; });

}  // namespace
