// The EPC driver on an open virtual camera: how frames are described and
// decoded, the per-frame options of its filters, and the faults it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "chip/calibration.h"
#include "chip/chip.h"
#include "depth/depth.h"
#include "driver/driver.h"
#include "driver/epc_frame.h"
#include "test_support.h"
#include "vexil.h"

namespace {

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kPixels = kW * kH;

class EpcDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("epc.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_TRC, VEXIL_LOG_OFF);
  }
  void TearDown() override {
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
    vexil_uninit();
  }
  void open(const char *setting = "chip=E1") {
    ASSERT_EQ(vexil_vcam_attach(setting), 1);
    vexil_dev_t listed{};
    ASSERT_EQ(vexil_dev_list(&listed, 1), 1);
    dev_ = listed;
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    chip_ = vx::chip::find(&dev_);
    ASSERT_NE(chip_, nullptr);
    row_ = vexil_dev_get_drv(&dev_);
    ASSERT_NE(row_, nullptr);
  }
  vexil_frame_info_t describe(vx_raw_frinfo_t raw, bool expect = true) {
    vexil_frame_info_t info{};
    EXPECT_EQ(row_->ops->frame_get_info(row_, &info, &raw), expect ? 1 : 0);
    return info;
  }
  // A described frame of `samples` 16-bit values.
  vexil_frame_info_t frame(const std::vector<uint16_t> &samples, uint16_t format = 2, uint16_t index = 1) {
    return describe({static_cast<uint32_t>(samples.size() * 2), index, format, kW, kH, 412, 385, 0});
  }
  int decode(std::vector<float> &dst, int type, const std::vector<uint16_t> &src, const vexil_frame_info_t &info,
             int dst_bytes = -1) {
    return row_->ops->frame_decode(row_, dst.data(), dst_bytes < 0 ? static_cast<int>(dst.size() * 4) : dst_bytes,
                                   type, src.data(), static_cast<int>(src.size() * 2), &info);
  }
  int param13() {
    vexil_param_t p{};
    p.param_id = PARAM_INTG_TIME;
    EXPECT_EQ(vexil_param_batch_get(&dev_, &p, 1), 1);
    return p.param_val[0] | (p.param_val[1] << 8);
  }
  std::string log() { return vx::test::read_file("epc.log"); }

  vx::test::ScratchDir dir_;
  vexil_dev_t dev_{};
  vx::chip::Chip *chip_ = nullptr;
  vexil_drv_t *row_ = nullptr;
  std::vector<float> dst_ = std::vector<float>(kPixels);
};

// The cases the camera's documentation gives, in one table.
TEST_F(EpcDriverTest, DocumentedCases) {
  open();
  // Phase codes to meters at 12000 kHz; codes stay codes.
  const float k = vx::driver::meters_per_code(12000);
  struct Code {
    uint16_t code;
    float meters, tolerance;
  } codes[] = {{15000, 6.2457f, 5e-4f}, {65300, 65.3f, 1e-5f}, {65400, 65.4f, 1e-5f}, {65500, 65.5f, 1e-5f}};
  for (const Code &c : codes) {
    float out = 0;
    vx::driver::convert(std::span<float>(&out, 1), std::span<const uint16_t>(&c.code, 1), true, k);
    EXPECT_NEAR(out, c.meters, c.tolerance) << c.code;
  }

  // Every 16-bit value, at two frequencies and as raw values, converts as
  // its own definition says (the loop computes both quotients per pixel).
  std::vector<uint16_t> every(65536);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint16_t>(i);
  std::vector<float> got(every.size());
  for (const uint32_t khz : {12000u, 36000u}) {
    const float kk = vx::driver::meters_per_code(khz);
    vx::driver::convert(got, every, true, kk);
    for (std::size_t i = 0; i < every.size(); ++i) {
      const float f = static_cast<float>(i);
      const float want = i < 65300 ? f * kk / 30000.0f : f / 1000.0f;
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want)) << khz << " kHz, value " << i;
    }
  }
  vx::driver::convert(got, every, false, k);
  for (std::size_t i = 0; i < every.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;

  // Fewer values than pixels: the rest carry the low-amplitude code.
  const uint16_t two[2] = {0, 30000};
  float four[4] = {};
  vx::driver::convert(four, two, true, k);
  EXPECT_EQ(four[0], 0.0f);
  EXPECT_NEAR(four[1], 12.4914f, 1e-3f);
  EXPECT_EQ(four[2], 65.3f);
  EXPECT_EQ(four[3], 65.3f);

  // HDR rows: even row a, odd row b, both rows take the merge.
  struct Merge {
    uint16_t a, b, both;
  } merges[] = {{1000, 1200, 1200}, {1000, 65400, 1000}, {65300, 65500, 65300}, {65400, 65500, 65500}};
  for (const Merge &m : merges) {
    std::vector<uint16_t> image = {m.a, m.b};
    vx::driver::merge_hdr_rows(image, 1, 2);
    EXPECT_EQ(image, (std::vector<uint16_t>{m.both, m.both})) << m.a << " " << m.b;
  }

  // A header without geometry is described as the full 320 x 240 image.
  const vexil_frame_info_t zero = describe({kPixels * 8, 3, 2, 0, 0, 0, 0, 0});
  EXPECT_EQ(zero.width, 320u);
  EXPECT_EQ(zero.height, 240u);
  EXPECT_EQ(zero.bytes_per_pixel, 8);

  // A gray frame asked for distance is refused without a word.
  const std::vector<uint16_t> gray(kPixels, 1000);
  const vexil_frame_info_t g = frame(gray, 0);
  const std::string before = log();
  EXPECT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, gray, g), -1);
  EXPECT_EQ(log(), before);

  // A destination one byte short of the frame.
  const std::vector<uint16_t> dcs(4 * kPixels, 2048);
  const vexil_frame_info_t d = frame(dcs);
  EXPECT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, dcs, d, kPixels * 4 - 1), -1);
  EXPECT_NE(log().find("[ERR] [epc_frame_decode] wrong data len: src=614400, dst=307196\n"), std::string::npos);

  // Automatic integration time at a threshold of 10 per mille.
  const uint16_t threshold = 10;
  ASSERT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_AUTO_INTG, const_cast<uint16_t *>(&threshold), 2), 1);
  std::vector<uint16_t> saturated(dcs);
  std::fill(saturated.begin(), saturated.begin() + saturated.size() * 25 / 1000, 0);  // 25 in 1000
  struct Intg {
    int before;
    const std::vector<uint16_t> &frame;
    int after;
  } intgs[] = {{700, saturated, 680}, {60, saturated, 50}, {1450, dcs, 1500}, {1460, dcs, 1460}};
  for (const Intg &c : intgs) {
    ASSERT_EQ(chip_->configSetIntegrationTime3D(static_cast<unsigned>(c.before)), 0);
    const int camera_before = param13();
    EXPECT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, c.frame, frame(c.frame)), kPixels * 4) << c.before;
    EXPECT_EQ(chip_->config.integrationTime3D, c.after) << c.before;
    // The camera is told of a change only.
    EXPECT_EQ(param13(), c.after != c.before ? c.after : camera_before) << c.before;
  }
  ASSERT_EQ(vexil_filter_disable(&dev_, VEXIL_FILTER_AUTO_INTG), 1);

  // Undistortion serves 320 x 240 frames only; any other size now fails.
  ASSERT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_UNDISTORT, nullptr, 0), 1);
  const std::vector<uint16_t> small(4 * 160 * 120, 2048);
  const vexil_frame_info_t s = describe({160 * 120 * 8, 4, 2, 160, 120, 0, 0, 0});
  std::vector<float> out(160 * 120, -1.0f);
  EXPECT_EQ(decode(out, VEXIL_DECODE_DISTANCE, small, s), -1);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_NE(log().find("[ERR] [epc_frame_decode] undistortion serves 320x240 frames only, not 160x120\n"),
            std::string::npos);
}

// A gray frame holds one sample per pixel and decodes through the grayscale
// sorting: each pixel is its own 12-bit sample, rows in sorted order.
TEST_F(EpcDriverTest, GrayFrameDecodesItsOwnSamples) {
  open();
  std::vector<uint16_t> gray(kPixels);
  for (int i = 0; i < kPixels; ++i) gray[i] = static_cast<uint16_t>(0x3000 | (i % 4000));
  ASSERT_EQ(decode(dst_, VEXIL_DECODE_GRAY, gray, frame(gray, 0)), kPixels * 4);
  std::vector<float> sorted(dst_);
  std::sort(sorted.begin(), sorted.end());
  std::vector<float> expected(kPixels);
  for (int i = 0; i < kPixels; ++i) expected[i] = static_cast<float>(i % 4000);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  // The chip's own DCS count is back for the next distance frame.
  EXPECT_EQ(chip_->depth.geometry.dcs, 4);
}

TEST_F(EpcDriverTest, HeaderGeometryIsCheckedBeforeAnyDivision) {
  open();
  describe({1000, 1, 2, 329, 240, 0, 0, 0}, false);
  describe({1000, 1, 2, 320, 253, 0, 0, 0}, false);
  EXPECT_NE(log().find("[ERR] [epc_frame_get_info] frame size 329x240 exceeds the sensor\n"), std::string::npos);
  // 328 x 252 is the whole array, and a length that is no multiple is refused.
  EXPECT_EQ(describe({328 * 252 * 2, 1, 0, 328, 252, 0, 0, 0}).bytes_per_pixel, 2);
  describe({328 * 252 * 2 + 1, 1, 0, 328, 252, 0, 0, 0}, false);
  // A record of the caller's own is held to the same bounds.
  const std::vector<uint16_t> big(4 * 400 * 240, 2048);
  std::vector<float> out(400 * 240);
  const vexil_frame_info_t record{400 * 240 * 8, 2, 1, 400, 240, 8, 0, 0};
  EXPECT_EQ(decode(out, VEXIL_DECODE_DISTANCE, big, record), -1);
  EXPECT_NE(log().find("[ERR] [epc_frame_decode] frame 400x240 is no frame of the sensor\n"), std::string::npos);
}

// The pipeline runs only when the readout's pixels times its DCS count are
// the frame's samples: a binned readout does not take a full frame.
TEST_F(EpcDriverTest, FrameThatDoesNotFitTheReadoutIsRefused) {
  open();
  ASSERT_GE(vx::depth::pru_set_column_reduction(chip_->depth, 1), 0);
  const std::vector<uint16_t> dcs(4 * kPixels, 2048);
  EXPECT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, dcs, frame(dcs)), -1);
  EXPECT_NE(log().find("[ERR] [epc_frame_decode] frame 320x240 does not fit the sensor's readout\n"),
            std::string::npos);
}

// One-half sensors (part types 4 and 5): a 160 x 60 frame has 60 rows in
// its one half, not 30.
TEST_F(EpcDriverTest, OneHalfSensorTakesTheWholeHeight) {
  open("chip=E1,parttype=4");
  ASSERT_EQ(chip_->depth.geometry.halves, 1);
  const int n = 160 * 60;
  const std::vector<uint16_t> dcs(4 * n, 2048 << 4);
  const vexil_frame_info_t info = describe({n * 8, 1, 2, 160, 60, 0, 0, 0});
  std::vector<float> out(n);
  EXPECT_EQ(decode(out, VEXIL_DECODE_DISTANCE, dcs, info), n * 4);
  EXPECT_EQ(chip_->depth.geometry.rows, 60);
  EXPECT_EQ(chip_->depth.geometry.pixels(), n);
}

// Frames described in a batch each decode with their own size and
// temperatures, not with those of the last one described.
TEST_F(EpcDriverTest, BatchDecodesEachFrameWithItsOwnDescription) {
  open();
  const int n2 = 160 * 120;
  const std::vector<uint16_t> full(4 * kPixels, 2048), half(4 * n2, 2048);
  const vexil_frame_info_t first = describe({kPixels * 8, 10, 2, kW, kH, 300, 280, 0});
  const vexil_frame_info_t second = describe({n2 * 8, 11, 2, 160, 120, 500, 480, 0});
  ASSERT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, full, first), kPixels * 4);
  EXPECT_EQ(chip_->depth.geometry.pixels(), kPixels);
  EXPECT_EQ(chip_->frame_temperatures().chip, 300);
  EXPECT_EQ(chip_->frame_temperatures().illumination, 280);
  std::vector<float> out(n2);
  ASSERT_EQ(decode(out, VEXIL_DECODE_DISTANCE, half, second), n2 * 4);
  EXPECT_EQ(chip_->depth.geometry.pixels(), n2);
  EXPECT_EQ(chip_->frame_temperatures().chip, 500);
}

// A frame whose DCS images disagree is dropped once a second, with the
// camera told through parameter 17; in the same second it decodes.
TEST_F(EpcDriverTest, DcsCheckDropsAnInconsistentFrameOncePerSecond) {
  open();
  const uint16_t value = 0x1234;
  ASSERT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_DCS_CHECK, const_cast<uint16_t *>(&value), 2), 1);
  std::vector<uint16_t> bad(4 * kPixels, 100);  // DCS sums far from mid-scale
  const vexil_frame_info_t info = frame(bad);
  EXPECT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, bad, info), -1);
  EXPECT_EQ(chip_->frameValid, 0);
  vexil_param_t p{};
  p.param_id = PARAM_DECODE_FEEDBACK;
  ASSERT_EQ(vexil_param_batch_get(&dev_, &p, 1), 1);
  EXPECT_EQ(p.param_val[0], 1);  // low byte 0x34 is not 0
  EXPECT_EQ(p.param_val[1] | (p.param_val[2] << 8), 0x1234);
  // Within the same second the frame decodes; a second boundary between two
  // calls drops one more.
  int result = -1;
  for (int attempt = 0; attempt < 3 && result < 0; ++attempt) result = decode(dst_, VEXIL_DECODE_DISTANCE, bad, info);
  EXPECT_EQ(result, kPixels * 4);
  // A consistent frame passes at once.
  std::vector<uint16_t> good(4 * kPixels, 2048 + 4);
  EXPECT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, good, frame(good)), kPixels * 4);
}

TEST_F(EpcDriverTest, FiltersRefuseMissingArgumentsAndIgnoreUnknownIds) {
  open();
  const vexil_drv_ops_t &ops = *row_->ops;
  for (int id : {1, 4, 5, 6, 7}) {
    EXPECT_EQ(ops.filter_enable(row_, id, nullptr, 0), 0) << id;
    uint8_t one = 1;
    if (id != 1) {
      EXPECT_EQ(ops.filter_enable(row_, id, &one, 1), 0) << id;  // shorter than its argument
    }
  }
  EXPECT_NE(log().find("[ERR] [epc_filter_enable] filter 4 needs a 4-byte argument\n"), std::string::npos);
  for (int id : {2, 3, 9, 100, -1}) {
    EXPECT_EQ(ops.filter_enable(row_, id, nullptr, 0), 1) << id;
    EXPECT_EQ(ops.filter_disable(row_, id), 1) << id;
  }
  EXPECT_EQ(ops.reserved5(row_), 0);
  EXPECT_EQ(ops.reserved6(row_, 1, 7, 0), 7);
  EXPECT_EQ(ops.reserved8(row_), 1);
}

// The minimum amplitude is handed to the pipeline when it changes only:
// every change clears the pixels' hysteresis.
TEST_F(EpcDriverTest, MinimumAmplitudeClearsHysteresisOnlyWhenItChanges) {
  open();
  const std::vector<uint16_t> dcs(4 * kPixels, 2048);
  const int32_t amp = 40;
  ASSERT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_MIN_AMPLITUDE, const_cast<int32_t *>(&amp), 4), 1);
  ASSERT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, dcs, frame(dcs)), kPixels * 4);
  EXPECT_EQ(chip_->depth.geometry.min_amplitude, 40);
  // A pixel outside the image keeps a state only a clearing touches.
  uint8_t &marker = chip_->depth.check.hysteresis_state.back();
  marker = 1;
  ASSERT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, dcs, frame(dcs)), kPixels * 4);
  EXPECT_EQ(marker, 1);
  const int32_t other = 50;
  ASSERT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_MIN_AMPLITUDE, const_cast<int32_t *>(&other), 4), 1);
  ASSERT_EQ(decode(dst_, VEXIL_DECODE_DISTANCE, dcs, frame(dcs)), kPixels * 4);
  EXPECT_EQ(marker, 0);
}

// Switching HDR off puts back the corrections that were in force before.
TEST_F(EpcDriverTest, HdrOffRestoresTheCorrectionsOfBefore) {
  open();
  vx::depth::set_drnu_mode(chip_->depth, 0, false);
  vx::depth::set_temperature_enabled(chip_->depth, 0, false);
  ASSERT_EQ(vexil_filter_enable(&dev_, VEXIL_FILTER_HDR, nullptr, 0), 1);
  EXPECT_EQ(chip_->depth.switches.hdr, 1);
  ASSERT_EQ(vexil_filter_disable(&dev_, VEXIL_FILTER_HDR), 1);
  EXPECT_EQ(chip_->depth.switches.hdr, 0);
  EXPECT_EQ(chip_->depth.cal.drnu_mode, 0);
  EXPECT_EQ(chip_->depth.cal.temperature_enabled, 0);
}

// An instance whose init failed has no state: every operation reports failure.
TEST(EpcDriverInstance, OperationsAfterAFailedInitReportFailure) {
  vexil_init(nullptr);
  auto drv = vx::driver::make_epc_driver();
  vexil_dev_t dev{};
  std::strcpy(dev.product, "VX660-E1");  // no third part
  EXPECT_EQ(drv->init(&dev), 0);
  vexil_frame_info_t info{};
  const vx_raw_frinfo_t raw{kPixels * 8, 1, 2, kW, kH, 0, 0, 0};
  EXPECT_FALSE(drv->frame_get_info(info, raw));
  std::vector<float> dst(kPixels);
  std::vector<uint8_t> src(kPixels * 8);
  info = {kPixels * 8, 2, 1, kW, kH, 8, 0, 0};
  EXPECT_EQ(drv->frame_decode(dst, VEXIL_DECODE_DISTANCE, src, info), -1);
  EXPECT_EQ(drv->filter_enable(8, {}), 0);
  EXPECT_EQ(drv->filter_disable(8), 0);
  // The lens parameters do not depend on a camera.
  vx_lens_param_t lens{};
  ASSERT_TRUE(drv->lens_param_get(lens, 320, 240));
  EXPECT_DOUBLE_EQ(lens.fx, 319.331685);
  EXPECT_FALSE(drv->lens_param_get(lens, 300, 240));
  EXPECT_FALSE(drv->lens_param_get(lens, 0, 0));
  vexil_uninit();
}

}  // namespace
