// Raw frames to distance and gray images through the device's driver, and
// the filter switches.
#include <gtest/gtest.h>

#include <vector>

#include "output_test_support.h"

namespace {

using vx::test::OpenDeviceTest;
using vx::test::ScopedTableDriver;

constexpr int kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 4;

// A stub-driver frame: per pixel a gray word, then a distance word.
std::vector<uint16_t> ti_frame() {
  // Two 16-bit words per pixel. Gray counts up and distance counts down, so swapped words would
  // show: pixel 1 holds gray 1 and distance 4094, stored as 0xFFFE because of the set high bits.
  std::vector<uint16_t> raw(2 * kPixels);
  for (int i = 0; i < kPixels; ++i) {
    raw[2 * i] = static_cast<uint16_t>(i % 4096);
    raw[2 * i + 1] = static_cast<uint16_t>(0xF000 | (4095 - i % 4096));  // high bits are not data
  }
  return raw;
}

// Describes exactly the buffer ti_frame builds: 320 * 240 pixels of 4 bytes, 307200 in all.
vexil_frame_info_t ti_info() {
  vexil_frame_info_t info{};
  info.frame_size = kFrameBytes;
  info.width = 320;
  info.height = 240;
  info.bytes_per_pixel = 4;
  return info;
}

class ConvertTest : public OpenDeviceTest {};

TEST_F(ConvertTest, DecodesDistanceAndGrayThroughTheDriver) {
  const std::vector<uint16_t> raw = ti_frame();
  const vexil_frame_info_t info = ti_info();
  std::vector<float> dst(kPixels, -1.0f);
  ASSERT_EQ(vexil_frame_get_distance(&dev_, dst.data(), kPixels, raw.data(), kFrameBytes, &info), kPixels);
  // The factor 0.000244140625 is 1/4096, so 4094 becomes about 0.9995 of 3.122838, or 3.1213.
  EXPECT_FLOAT_EQ(dst[1], 4094 * 0.000244140625f * 3.122838f);
  // The busy mark must be back at 0 after a call, whether it succeeded or, as in later tests,
  // failed.
  EXPECT_EQ(dev_.api_busy, 0);

  // Without a record the device's latest frame description is used.
  state().cap.frame_info = info;
  ASSERT_EQ(vexil_frame_get_gray(&dev_, dst.data(), kPixels, raw.data(), kFrameBytes, nullptr), kPixels);
  // The last pixel is 76799, and 76799 % 4096 = 3071, so its gray is about 0.75.
  EXPECT_FLOAT_EQ(dst[kPixels - 1], ((kPixels - 1) % 4096) / 4096.0f);

  std::vector<float> current(kPixels, -1.0f);
  // These two calls take neither a device nor a frame record; they work on the current device,
  // which the fixture has opened. Their result shows in the buffer alone.
  vexil_raw2dist(current.data(), kPixels, raw.data(), kFrameBytes);
  EXPECT_FLOAT_EQ(current[1], 4094 * 0.000244140625f * 3.122838f);
  vexil_raw2gray(current.data(), kPixels, raw.data(), kFrameBytes);
  EXPECT_FLOAT_EQ(current[2], 2 / 4096.0f);
}

TEST_F(ConvertTest, ShortDestinationIsNotOverstated) {
  const std::vector<uint16_t> raw = ti_frame();
  const vexil_frame_info_t info = ti_info();
  std::vector<float> dst(100);  // the stub driver reports the whole frame size
  // The count must be cut to the 100 floats that fit, since a caller would use it to walk the
  // destination.
  EXPECT_EQ(vexil_frame_get_distance(&dev_, dst.data(), 100, raw.data(), kFrameBytes, &info), 100);
}

TEST_F(ConvertTest, RefusesShortRawClosedDevicesAndMissingDecoder) {
  const std::vector<uint16_t> raw = ti_frame();
  const vexil_frame_info_t info = ti_info();
  std::vector<float> dst(kPixels, -1.0f);
  // One byte short of the 307200 in the record. The call must refuse before it decodes, which the
  // untouched -1 in dst confirms.
  EXPECT_EQ(vexil_frame_get_distance(&dev_, dst.data(), kPixels, raw.data(), kFrameBytes - 1, &info), 0);
  EXPECT_NE(log().find("[ERR] [_vexil_frame_get_float32] raw frame length too small: datalen=307199, frlen=307200\n"),
            std::string::npos);
  EXPECT_EQ(dst[0], -1.0f);
  EXPECT_EQ(dev_.api_busy, 0);

  EXPECT_EQ(vexil_frame_get_distance(nullptr, dst.data(), kPixels, raw.data(), kFrameBytes, &info), 0);
  // A zeroed record stands for a device that was never opened; it is refused like a null pointer,
  // and its busy mark stays 0.
  vexil_dev_t closed{};
  EXPECT_EQ(vexil_frame_get_gray(&closed, dst.data(), kPixels, raw.data(), kFrameBytes, &info), 0);
  EXPECT_NE(log().find("[DBG] [_vexil_frame_get_float32] Wrong params\n"), std::string::npos);
  EXPECT_EQ(closed.api_busy, 0);

  {
    // A driver that cannot decode fails the call.
    ScopedTableDriver empty(dev_, vexil_drv_ops_t{});
    // The replacement driver has no decode entry, so the call returns 0 and leaves dst as it was.
    EXPECT_EQ(vexil_frame_get_distance(&dev_, dst.data(), kPixels, raw.data(), kFrameBytes, &info), 0);
    EXPECT_NE(log().find("[_vexil_frame_get_float32] raw frame decode to 1 failed: -1\n"), std::string::npos);
    EXPECT_EQ(dst[0], -1.0f);
  }

  vexil_dev_close(&dev_);
  vexil_raw2dist(dst.data(), kPixels, raw.data(), kFrameBytes);  // no current device: nothing happens
  // vexil_raw2dist reports no status here, so the unchanged buffer is the evidence that nothing
  // was decoded.
  EXPECT_EQ(dst[0], -1.0f);
}

// Records what the driver's filter entries receive. The driver table holds plain function
// pointers, which carry no object, so the record has to be static.
struct FilterCalls {
  static inline int id = -1, arg_size = -1, disabled = -1;
  static inline void *arg = nullptr;
  static uint8_t enable(vexil_drv_t *, int i, void *a, int n) {
    id = i, arg = a, arg_size = n;
    // An unusual value, to show that the driver's own result reaches the caller unchanged.
    return 7;
  }
  static uint8_t disable(vexil_drv_t *, int i) {
    disabled = i;
    return 1;
  }
};

TEST_F(ConvertTest, FilterCallsForwardToTheDriver) {
  // The stub driver has no filters.
  int16_t threshold = 70;
  // A driver without filter entries gives -1, the same result as a closed or null device further
  // down.
  EXPECT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_TEMP_MONITOR, &threshold, 2), -1);
  EXPECT_EQ(vexil_filter_disable(&dev_, VEXIL_FILTER_TEMP_MONITOR), -1);
  EXPECT_EQ(dev_.api_busy, 0);

  vexil_drv_ops_t ops{};
  ops.filter_enable = FilterCalls::enable;
  ops.filter_disable = FilterCalls::disable;
  {
    // Replaces the driver's table for this block; the fake entries are reachable through dev_
    // while it lives.
    ScopedTableDriver filters(dev_, ops);
    EXPECT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_TEMP_MONITOR, &threshold, 2), 7);
    EXPECT_EQ(FilterCalls::id, VEXIL_FILTER_TEMP_MONITOR);
    // The driver must get the caller's own pointer, not the address of a copy.
    EXPECT_EQ(FilterCalls::arg, &threshold);
    EXPECT_EQ(FilterCalls::arg_size, 2);
    EXPECT_EQ(vexil_filter_disable(&dev_, 3), 1);
    EXPECT_EQ(FilterCalls::disabled, 3);
  }

  vexil_dev_t closed{};
  EXPECT_EQ(vexil_filter_enable(&closed, 0, nullptr, 0), -1);
  EXPECT_EQ(vexil_filter_disable(nullptr, 0), -1);
}

}  // namespace
