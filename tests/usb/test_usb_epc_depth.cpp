// Depth end to end through the real USB backend: virtual EPC cameras of
// every chip code and part type send model frames, the library decodes them
// into distances, gray values and points, and the model's ground truth says
// how right they are. Runs on the libusb stand-in and on the in-process bus.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chip/calibration.h"
#include "chip/chip_config.h"
#include "chip/epc_adapter.h"
#include "test_usb_support.h"
#include "vexil.h"

namespace vx::usbtest {
namespace {

// Opening fetches the camera's factory calibration and runs DRNU mode 2,
// whose offset comes from the calibration. Should it not be in force, the
// default offset (the delay of the real camera's illumination path, which
// the model has not) would move every distance: it is taken out.
void without_default_offset(vexil_dev_t &dev) {
  ASSERT_EQ(vexil_chip_select(&dev), 1);
  calibrationSetOffsetPhase(0);
  vexil_chip_select(nullptr);
}

class EpcDepthTest : public UsbTest {
 protected:
  void TearDown() override {
    for (vexil_dev_t &d : devs_) vexil_dev_close(&d);
    UsbTest::TearDown();
  }
  vexil_dev_t &open(int index) {
    vexil_dev_t listed[4] = {};
    EXPECT_GT(vexil_dev_list(listed, 4), index);
    vexil_dev_t &d = devs_[static_cast<std::size_t>(index)];
    d = listed[index];
    EXPECT_EQ(vexil_dev_open(&d), &d);
    EXPECT_TRUE(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
    without_default_offset(d);
    return d;
  }
  // One frame of camera `index`, described.
  std::vector<uint8_t> snapshot(vexil_dev_t &d, vexil_frame_info_t &info) {
    std::vector<uint8_t> raw(4 * 328 * 252 * 2);
    EXPECT_TRUE(vexil_cap_snapshot(&d, raw.data(), static_cast<int>(raw.size()), &info));
    raw.resize(info.frame_size);
    return raw;
  }
  static std::vector<float> distance(vexil_dev_t &d, const std::vector<uint8_t> &raw, const vexil_frame_info_t &info) {
    std::vector<float> out(static_cast<std::size_t>(info.width) * info.height, -1.0f);
    EXPECT_EQ(vexil_frame_get_distance(&d, out.data(), static_cast<int>(out.size()), raw.data(),
                                       static_cast<int>(raw.size()), &info),
              static_cast<int>(out.size()));
    return out;
  }

  vexil_dev_t devs_[2]{};
};

struct Error {
  double worst = 0;
  double mean = 0;
  int compared = 0;
};

// Worst distance error over the pixels with light enough to measure.
Error compare(const std::vector<float> &got, const vexil::vcam::FrameTruth &truth, float min_amplitude = 60.0f) {
  Error e;
  for (std::size_t i = 0; i < got.size() && i < truth.distance.size(); ++i) {
    if (truth.amplitude[i] < min_amplitude) continue;
    ++e.compared;
    const double d = std::abs(static_cast<double>(got[i]) - truth.distance[i]);
    e.worst = std::max(e.worst, d);
    e.mean += d;
  }
  if (e.compared > 0) e.mean /= e.compared;
  return e;
}

TEST_P(EpcDepthTest, EveryChipCodeAndPartTypeDecodesTheModelScene) {
  struct Case {
    const char *setting;
    double worst_m, mean_m;  // model errors left without calibration
  } cases[] = {
      // Without noise or systematic errors what is left is the arctangent
      // table's step (about 7 phase codes, 3 mm at 12 MHz) and rounding.
      {"chip=E1,parttype=2,noise=0,syserr=off", 0.01, 0.004},
      {"chip=E2,parttype=3,noise=0,syserr=off", 0.01, 0.004},
      {"chip=E3,parttype=4,noise=0,syserr=off", 0.01, 0.004},
      {"chip=E1,parttype=5,noise=0,syserr=off", 0.01, 0.004},
      // The model's systematic errors (pixel delays, column gradient,
      // periodic error) as far as the factory DRNU calibration leaves them,
      // and shot noise at the weakest pixels compared: measured worst 14 cm,
      // mean 2.5 cm.
      {"chip=E2,parttype=2", 0.2, 0.07},
      {"chip=E3,parttype=4", 0.2, 0.07},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string setting = std::string(c.setting) + ",scene=wall:1.2,fast";
    use_cameras(setting.c_str());
    vexil_dev_t &d = open(0);
    vexil_frame_info_t info{};
    std::vector<uint8_t> raw;
    std::optional<vexil::vcam::FrameTruth> truth;
    // The model keeps the truth of its latest frames only; a frame left over
    // from the start-up's own captures may be older.
    for (int attempt = 0; attempt < 3 && !truth; ++attempt) {
      raw = snapshot(d, info);
      truth = camera(0).frame_truth(info.frame_idx);
    }
    ASSERT_EQ(info.frame_format, 2);
    ASSERT_TRUE(truth.has_value());
    ASSERT_EQ(truth->width, info.width);
    ASSERT_EQ(truth->height, info.height);
    const std::vector<float> dist = distance(d, raw, info);
    const Error e = compare(dist, *truth);
    EXPECT_GT(e.compared, static_cast<int>(dist.size()) / 2);
    EXPECT_LT(e.worst, c.worst_m);
    EXPECT_LT(e.mean, c.mean_m);

    // The same through the latest frame of the latest device.
    std::vector<float> again(dist.size());
    vexil_raw2dist(again.data(), static_cast<int>(again.size()), raw.data(), static_cast<int>(raw.size()));
    EXPECT_EQ(again, dist);

    // Gray values are the DCS amplitudes.
    std::vector<float> gray(dist.size());
    ASSERT_EQ(vexil_frame_get_gray(&d, gray.data(), static_cast<int>(gray.size()), raw.data(),
                                   static_cast<int>(raw.size()), &info),
              static_cast<int>(gray.size()));
    const std::size_t centre = info.width * (info.height / 2) + info.width / 2;
    EXPECT_NEAR(gray[centre], truth->amplitude[centre], 0.05 * truth->amplitude[centre] + 2);
    vexil_raw2gray(again.data(), static_cast<int>(again.size()), raw.data(), static_cast<int>(raw.size()));
    EXPECT_EQ(again, gray);

    // Points from the driver's lens parameters where they fit the frame size.
    std::vector<float> pcl(3 * dist.size());
    const int points =
        vexil_frame_get_pcl(&d, pcl.data(), static_cast<int>(pcl.size()), dist.data(), static_cast<int>(dist.size()),
                            static_cast<int>(info.width), static_cast<int>(info.height), nullptr);
    if (info.width == 320 && info.height == 240) {
      EXPECT_GT(points, static_cast<int>(dist.size()) / 2);
      // The wall 1.2 m ahead: every point's depth lies near it.
      std::vector<float> xyzd(4 * dist.size());
      const int with_d = vexil_frame_get_pcl_xyzd(&d, xyzd.data(), static_cast<int>(xyzd.size()), dist.data(),
                                                  static_cast<int>(dist.size()), 320, 240, 0, nullptr);
      EXPECT_EQ(with_d, points);
      for (int p = 0; p < with_d; ++p) ASSERT_NEAR(xyzd[4 * p + 2], 1.2f, 0.25f) << p;
    } else {
      EXPECT_EQ(points, 0);  // the lens parameters serve whole fractions of 640 x 480
    }
    vexil_dev_close(&d);
  }
}

// The sensor in grayscale mode sends one image per frame (format 0): it
// decodes to gray values only, the light the model says each pixel got on
// top of the sensor's mid-scale and offset.
TEST_P(EpcDepthTest, GrayFramesDecodeToTheModelsLight) {
  use_cameras("chip=E3,scene=wall:1.2,noise=0,syserr=off,fast");
  vexil_dev_t &d = open(0);
  ASSERT_EQ(vexil_chip_select(&d), 1);
  configLoad(0, 0x20);
  vexil_chip_select(nullptr);
  vexil_frame_info_t info{};
  std::vector<uint8_t> raw;
  std::optional<vexil::vcam::FrameTruth> truth;
  for (int attempt = 0; attempt < 3 && (!truth || info.frame_format != 0); ++attempt) {
    raw = snapshot(d, info);
    truth = camera(0).frame_truth(info.frame_idx);
  }
  ASSERT_EQ(info.frame_format, 0);
  ASSERT_TRUE(truth.has_value());
  const std::size_t n = static_cast<std::size_t>(info.width) * info.height;
  std::vector<float> gray(n), dist(n);
  ASSERT_EQ(vexil_frame_get_gray(&d, gray.data(), static_cast<int>(n), raw.data(), static_cast<int>(raw.size()), &info),
            static_cast<int>(n));
  for (std::size_t i = 0; i < n; i += 97) ASSERT_NEAR(gray[i] - 2048.0f, truth->amplitude[i], 2.0f) << i;
  EXPECT_EQ(vexil_frame_get_distance(&d, dist.data(), static_cast<int>(n), raw.data(), static_cast<int>(raw.size()),
                                     &info),
            0);
}

// Each filter id on a model scene.
TEST_P(EpcDepthTest, FiltersActOnTheModelScene) {
  use_cameras("chip=E1,scene=wall:1.2,noise=0,fast");
  vexil_dev_t &d = open(0);
  vexil_frame_info_t info{};
  const std::vector<uint8_t> raw = snapshot(d, info);
  const std::vector<float> plain = distance(d, raw, info);
  const std::size_t centre = 320 * 120 + 160;

  // 2 and 3 change nothing.
  for (int id : {2, 3}) {
    ASSERT_EQ(vexil_filter_enable(&d, id, nullptr, 0), 1);
    EXPECT_EQ(distance(d, raw, info), plain) << id;
  }

  // 0: undistortion moves pixels towards the centre; outside the source it fills 30 m.
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_UNDISTORT, nullptr, 0), 1);
  const std::vector<float> undistorted = distance(d, raw, info);
  ASSERT_EQ(vexil_filter_disable(&d, VEXIL_FILTER_UNDISTORT), 1);
  EXPECT_NE(undistorted, plain);
  EXPECT_NEAR(undistorted[centre], plain[centre], 0.02);
  for (float v : undistorted) EXPECT_TRUE(v == 30.0f || (v > 1.0f && v < 2.0f)) << v;

  // 4: a minimum amplitude above the scene's marks every pixel.
  const int32_t high = 5000;
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_MIN_AMPLITUDE, const_cast<int32_t *>(&high), 4), 1);
  for (float v : distance(d, raw, info)) ASSERT_FLOAT_EQ(v, 65.3f);
  // Off, the pipeline keeps the minimum last given; 0 gives the plain image back.
  ASSERT_EQ(vexil_filter_disable(&d, VEXIL_FILTER_MIN_AMPLITUDE), 1);
  EXPECT_EQ(distance(d, raw, info)[centre], 65.3f);
  const int32_t none = 0;
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_MIN_AMPLITUDE, const_cast<int32_t *>(&none), 4), 1);
  EXPECT_EQ(distance(d, raw, info), plain);

  // 7: the temperature monitor reports with the first frame it sees.
  const int16_t limit = 60;
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_TEMP_MONITOR, const_cast<int16_t *>(&limit), 2), 1);
  EXPECT_NE(log().find("[epc_temperature_moniter] INTERV:"), std::string::npos);
  ASSERT_EQ(vexil_filter_disable(&d, VEXIL_FILTER_TEMP_MONITOR), 1);
  snapshot(d, info);
  EXPECT_NE(log().find("[TRC] [epc_frame_get_info] Temp monitor not enable\n"), std::string::npos);

  // 8: HDR readout; both rows of a pair carry the merged value.
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_HDR, nullptr, 0), 1);
  const std::vector<uint8_t> hdr_raw = snapshot(d, info);
  const std::vector<float> hdr = distance(d, hdr_raw, info);
  for (std::size_t r = 0; r + 1 < info.height; r += 2)
    for (std::size_t c = 0; c < info.width; ++c) ASSERT_EQ(hdr[r * info.width + c], hdr[(r + 1) * info.width + c]);
  ASSERT_EQ(vexil_filter_disable(&d, VEXIL_FILTER_HDR), 1);

  // 1 with value 2 runs the sensor configuration again: its defaults return.
  ASSERT_EQ(vexil_chip_select(&d), 1);
  const int khz = configGetModulationFrequency();
  configSetModulationFrequency(1, 0x20);
  ASSERT_NE(configGetModulationFrequency(), khz);
  const uint8_t two = 2;
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_REINIT, const_cast<uint8_t *>(&two), 1), 1);
  EXPECT_EQ(configGetModulationFrequency(), khz);
  vexil_chip_select(nullptr);
}

// 5: the automatic integration time follows the light: it falls on a
// saturating scene and rises on a faint one.
TEST_P(EpcDepthTest, AutomaticIntegrationTimeFollowsTheLight) {
  struct Case {
    const char *setting;
    bool falls;
  } cases[] = {{"chip=E1,scene=wall:0.25,refl=1,noise=0,fast", true}, {"chip=E1,scene=wall:6,refl=0.1,noise=0,fast", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    use_cameras(c.setting);
    vexil_dev_t &d = open(0);
    const uint16_t threshold = 5;
    ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_AUTO_INTG, const_cast<uint16_t *>(&threshold), 2), 1);
    auto intg = [&] {
      vexil_param_t p{};
      p.param_id = PARAM_INTG_TIME;
      EXPECT_EQ(vexil_param_batch_get(&d, &p, 1), 1);
      return p.param_val[0] | (p.param_val[1] << 8);
    };
    const int start = intg();
    for (int i = 0; i < 3; ++i) {
      vexil_frame_info_t info{};
      const std::vector<uint8_t> raw = snapshot(d, info);
      distance(d, raw, info);
    }
    if (c.falls)
      EXPECT_LT(intg(), start);
    else
      EXPECT_GT(intg(), start);
    vexil_dev_close(&d);
  }
}

// 6: ambient light far above the DCS sums' window makes the check drop the
// frame and tell the camera.
TEST_P(EpcDepthTest, DcsCheckDropsFramesOfAnImplausibleScene) {
  use_cameras("chip=E1,scene=wall:1.2,ambient=3000,fast");
  vexil_dev_t &d = open(0);
  const uint16_t value = 0x0201;
  ASSERT_EQ(vexil_filter_enable(&d, VEXIL_FILTER_DCS_CHECK, const_cast<uint16_t *>(&value), 2), 1);
  vexil_frame_info_t info{};
  const std::vector<uint8_t> raw = snapshot(d, info);
  std::vector<float> out(320 * 240);
  EXPECT_EQ(vexil_frame_get_distance(&d, out.data(), static_cast<int>(out.size()), raw.data(),
                                     static_cast<int>(raw.size()), &info),
            0);
  vexil_param_t p{};
  p.param_id = PARAM_DECODE_FEEDBACK;
  ASSERT_EQ(vexil_param_batch_get(&d, &p, 1), 1);
  EXPECT_EQ(p.param_val[0], 1);
  EXPECT_EQ(p.param_val[1] | (p.param_val[2] << 8), 0x0201);
}

// Two cameras at different modulation frequencies decode side by side,
// each with its own chip state, and each is right.
TEST_P(EpcDepthTest, TwoCamerasAtDifferentFrequenciesDecodeAtOnce) {
  use_cameras("chip=E1,scene=wall:1.1,noise=0,syserr=off,fast;chip=E1,version=2.0,scene=wall:2.3,noise=0,syserr=off,fast");
  vexil_dev_t *cams[2] = {&open(0), &open(1)};
  int khz[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vexil_chip_select(cams[i]), 1);
    khz[i] = configGetModulationFrequency();
  }
  vexil_chip_select(nullptr);
  ASSERT_NE(khz[0], khz[1]);
  std::vector<uint8_t> raw[2];
  vexil_frame_info_t info[2]{};
  for (int i = 0; i < 2; ++i) raw[i] = snapshot(*cams[i], info[i]);
  Error errors[2][20];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      const auto truth = camera(i).frame_truth(info[i].frame_idx);
      for (Error &e : errors[i]) {
        std::vector<float> out(320 * 240);
        if (vexil_frame_get_distance(cams[i], out.data(), static_cast<int>(out.size()), raw[i].data(),
                                     static_cast<int>(raw[i].size()), &info[i]) != 320 * 240 ||
            !truth)
          return;
        e = compare(out, *truth);
      }
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 2; ++i)
    for (const Error &e : errors[i]) {
      EXPECT_GT(e.compared, 320 * 240 / 2) << i;
      EXPECT_LT(e.worst, 0.01) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, EpcDepthTest, kBuses, bus_name);

}  // namespace
}  // namespace vx::usbtest
