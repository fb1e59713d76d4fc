// The driver registry (choice by the product text's chip code) and the TI
// stub driver's frame description and decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "test_support.h"

namespace {

vexil_dev_t device_with_product(const std::string &product) {
  vexil_dev_t dev{};
  std::memcpy(dev.product, product.data(), std::min(product.size(), sizeof dev.product));
  return dev;
}

vexil_drv_t *find(const std::string &product) {
  vexil_dev_t dev = device_with_product(product);
  return vexil_drv_find(&dev);
}

TEST(DriverRegistry, MiddlePartOfTheProductTextPicksTheRow) {
  vx::test::ScratchDir dir;
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_DBG, "drv.log"));
  vexil_drv_t *ti = find("VX-T0-1.0");
  ASSERT_NE(ti, nullptr);
  struct Case {
    std::string product;
    int row;  // -1: no driver
  };
  const Case cases[] = {
      {"VX-E2-1.0", 2},
      {"anything-E2-else", 2},
      {"VX-E1-2.3", 1},
      {"VX-T0-0", 0},
      {"VX-E3-1.0", 3},
      {"ABCDEFGHIJKLMNOP-E1-1.0", 1},   // a part of 16 characters still fits
      {"VX-E1-" + std::string(26, 'v'), 1},  // the whole 32-byte field, no terminator
      {"VX-E4-1.0", -1},
      {"E1", -1},                       // one part
      {"VX-E1", -1},                    // two parts
      {"VX-E1-", -1},                   // empty third part
      {"ABCDEFGHIJKLMNOPQ-E1-1.0", -1},  // a part of 17 characters
      {"-E1-1.0", -1},                  // empty first part
      {"VX--E1-1.0", -1},               // two "-" in a row
      {"VX-e1-1.0", -1},                // codes are case-sensitive
      {"VX-E10-1.0", -1},               // compared as a whole string
      {"", -1},
  };
  for (const Case &c : cases) {
    vexil_drv_t *row = find(c.product);
    if (c.row < 0) {
      EXPECT_EQ(row, nullptr) << c.product;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.product;
    EXPECT_EQ(row - ti, c.row) << c.product;
    EXPECT_EQ(row->ops, c.row == 0 ? &g_vexil_driver_op_ti : &g_vexil_driver_op_epc) << c.product;
  }
  EXPECT_STREQ(ti->name, "TI OP8241 chip driver");
  EXPECT_STREQ((ti + 1)->name, "EPC chip driver");
  EXPECT_STREQ((ti + 3)->code, "E3");
  vexil_dev_t none{};
  EXPECT_EQ(vexil_drv_find(nullptr), nullptr);
  EXPECT_EQ(vexil_drv_find(&none), nullptr);
  vx_log_disable();
  const std::string log = vx::test::read_file("drv.log");
  EXPECT_NE(log.find("[DBG] [vexil_drv_find]  find driver for device VX-E2-1.0 : EPC chip driver\n"),
            std::string::npos);
  EXPECT_EQ(log.find("VX-E4-1.0"), std::string::npos);  // no line of its own when nothing matches
}

TEST(TiDriver, DescribesEveryFrameAs320x240WithFourBytesPerPixel) {
  vexil_drv_t *ti = find("VX-T0-1.0");
  ASSERT_NE(ti, nullptr);
  const vexil_drv_ops_t &ops = *ti->ops;
  EXPECT_EQ(ops.lens_param_get, nullptr);
  EXPECT_EQ(ops.filter_enable, nullptr);
  EXPECT_EQ(ops.filter_disable, nullptr);
  // The registry row serves no device: its slots have no instance to call.
  vexil_dev_t dev{};
  EXPECT_EQ(ops.init(ti, &dev), 0);
  EXPECT_EQ(ti->dev, nullptr);

  const auto drv = vx::driver::make_ti_driver();
  EXPECT_EQ(drv->init(&dev), 1);
  EXPECT_EQ(drv->calib_load(0, 0, 2), 0);
  EXPECT_EQ(drv->calib_load(0, 7, 2), 7);
  EXPECT_EQ(drv->reserved5(), 0);
  EXPECT_EQ(drv->reserved6(1, 5, 2), 5);
  EXPECT_EQ(drv->reserved8(), 1);
  EXPECT_FALSE(drv->has_lens_params());
  EXPECT_FALSE(drv->has_filters());

  const vx_raw_frinfo_t raw{12345, 77, 3, 10, 20, -15, 300, 0xFFFFFFFF};
  vexil_frame_info_t info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_TRUE(drv->frame_get_info(info, raw));
  EXPECT_EQ(info.frame_size, 12345u);
  EXPECT_EQ(info.frame_idx, 77);
  EXPECT_EQ(info.frame_format, 3);
  EXPECT_EQ(info.width, 320u);  // the header's geometry is not used
  EXPECT_EQ(info.height, 240u);
  EXPECT_EQ(info.bytes_per_pixel, 4);
  EXPECT_EQ(info.reserved0, 0);
  EXPECT_EQ(info.reserved1, 0);
}

TEST(TiDriver, DecodesGrayAndDistanceFromTwelveBitWords) {
  const auto drv = vx::driver::make_ti_driver();
  // Sizes in bytes, as the table's slot takes them.
  const auto decode = [&](float *dst, int dst_size, int type, const uint16_t *src, int src_size,
                          const vexil_frame_info_t *info) {
    return drv->frame_decode(std::span<float>(dst, static_cast<std::size_t>(dst_size) / 4), type,
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(src),
                                                      static_cast<std::size_t>(src_size)),
                             *info);
  };
  // Three pixels: (gray word, distance word); the high nibble is not sample data.
  const std::vector<uint16_t> src = {0x0800, 0xF400, 0xFFFF, 0x0001, 0x0000, 0x1FFF};
  const int src_size = static_cast<int>(src.size() * 2);
  const vexil_frame_info_t info{0, 0, 0, 320, 240, 4, 0, 0};
  const int full = 320 * 240 * 4;

  std::vector<float> dst(4, -1.0f);
  EXPECT_EQ(decode(dst.data(), 16, VEXIL_DECODE_GRAY, src.data(), src_size, &info), full);
  EXPECT_FLOAT_EQ(dst[0], 0.5f);
  EXPECT_FLOAT_EQ(dst[1], 4095.0f / 4096.0f);
  EXPECT_FLOAT_EQ(dst[2], 0.0f);
  EXPECT_EQ(dst[3], -1.0f);  // past the source

  std::fill(dst.begin(), dst.end(), -1.0f);
  EXPECT_EQ(decode(dst.data(), 16, VEXIL_DECODE_DISTANCE, src.data(), src_size, &info), full);
  EXPECT_FLOAT_EQ(dst[0], 1024.0f / 4096.0f * 3.122838f);
  EXPECT_FLOAT_EQ(dst[1], 1.0f / 4096.0f * 3.122838f);
  EXPECT_FLOAT_EQ(dst[2], 4095.0f / 4096.0f * 3.122838f);

  // A destination smaller than the source gets only the floats that fit.
  std::fill(dst.begin(), dst.end(), -1.0f);
  EXPECT_EQ(decode(dst.data(), 9, VEXIL_DECODE_GRAY, src.data(), src_size, &info), full);
  EXPECT_FLOAT_EQ(dst[0], 0.5f);
  EXPECT_FLOAT_EQ(dst[1], 4095.0f / 4096.0f);
  EXPECT_EQ(dst[2], -1.0f);

  // Other output types write nothing and still report the full size.
  std::fill(dst.begin(), dst.end(), -1.0f);
  for (int type : {0, 3, -1}) {
    EXPECT_EQ(decode(dst.data(), 16, type, src.data(), src_size, &info), full) << type;
    EXPECT_EQ(dst[0], -1.0f) << type;
  }
  // A source tail shorter than one pixel is not read.
  std::fill(dst.begin(), dst.end(), -1.0f);
  EXPECT_EQ(decode(dst.data(), 16, VEXIL_DECODE_GRAY, src.data(), 6, &info), full);
  EXPECT_FLOAT_EQ(dst[0], 0.5f);
  EXPECT_EQ(dst[1], -1.0f);
}

}  // namespace
