// Depth end to end through the real USB backend: virtual EPC cameras of
// every chip code and part type send model frames, the library decodes them
// into distances, gray values and points, and the model's ground truth says
// how right they are. Runs on the libusb stand-in and on the in-process bus.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chip/calculation.h"
#include "chip/calibration.h"
#include "chip/chip_config.h"
#include "chip/chip_temperature.h"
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
      // periodic error: 5 cm worst, 1.3 cm mean undone) as far as the
      // camera's own calibration leaves them: the steps' linear
      // interpolation of the periodic error and the arctangent table.
      {"chip=E2,parttype=2,noise=0", 0.015, 0.005},
      {"chip=E3,parttype=4,noise=0", 0.015, 0.005},
      // And shot noise on top, about 2.3 cm (one sigma) at the wall's
      // amplitude of about 400.
      {"chip=E2,parttype=2", 0.15, 0.03},
      {"chip=E3,parttype=4", 0.15, 0.03},
  };
  // Every case is another camera, so it gets another chip id: the fetched
  // calibration files are named after wafer and chip id, and a later camera
  // under the same ids would be corrected with the earlier one's.
  int chip_id = 400;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string setting =
        std::string(c.setting) + ",scene=wall:1.2,fast,chipid=" + std::to_string(chip_id++);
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

// One camera's corrected pixels worked out by hand from the files its open
// fetched into the data folder: the raw phase less the temperature terms
// (frame header less calibration temperatures, 2.2 and 0.51765 mm per
// tenth at 12 MHz), inverted between the two delay steps whose images
// bracket it, plus 29.5 cm for step 0. Away from the factory temperature,
// so that the temperature terms count.
TEST_P(EpcDepthTest, CorrectedPixelsFollowTheFetchedFilesByHand) {
  use_cameras("chip=E2,parttype=2,noise=0,scene=wall:1.2,temp=45,fast,chipid=451");
  vexil_dev_t &d = open(0);
  vexil_frame_info_t info{};
  const std::vector<uint8_t> raw = snapshot(d, info);
  ASSERT_EQ(info.frame_format, 2);
  ASSERT_EQ(info.width * info.height, 320u * 240u);
  const std::vector<float> corrected = distance(d, raw, info);
  ASSERT_EQ(vexil_chip_select(&d), 1);
  const int chip = temperatureGetTemperatureByFrameHeader();
  const int ib = temperatureGetIbTemperatureByFrameHeader();
  calculationSetEnableDRNU(0);
  calculationSetEnableTemperature(0);
  calibrationSetOffsetPhase(0);
  vexil_chip_select(nullptr);
  const std::vector<float> phase = distance(d, raw, info);

  // The data folder is the working directory.
  const std::string param = vx::test::read_file("rvk_ex_drnu_param_W200_C451_10.bin");
  const std::string images = vx::test::read_file("rvk_ex_images_drnu_W200_C451_10.bin");
  ASSERT_EQ(param.size(), 24u);
  const std::size_t plane = 320 * 240;
  ASSERT_EQ(images.size(), 30 * plane * 2);
  int32_t temp_cal, ib_stored;
  double step_mm;
  std::memcpy(&temp_cal, param.data() + 8, 4);
  std::memcpy(&step_mm, param.data() + 12, 8);
  std::memcpy(&ib_stored, param.data() + 20, 4);
  const auto image = [&](int l, std::size_t j) {
    return static_cast<uint8_t>(images[2 * (l * plane + j)]) | static_cast<uint8_t>(images[2 * (l * plane + j) + 1]) << 8;
  };
  ASSERT_GT(chip - temp_cal, 30);  // the die well above the factory's

  const double rmm = 12491, rcm = 1249;  // 12 MHz, truncated
  const double shift = ((chip - temp_cal) * 2.2 + (ib - (ib_stored + 200)) * 0.51765) * 30000 / rmm;
  const double lsb = step_mm * 30000 / rmm;
  const float k = 149896224.0f / 12000000.0f;
  int checked = 0;
  for (std::size_t j = 0; j < plane; j += 37) {
    const double u = std::lround(static_cast<double>(phase[j]) * 30000 / k) - shift;
    int lo = 65535, hi = 0;
    for (int l = 0; l < 30; ++l) lo = std::min(lo, image(l, j)), hi = std::max(hi, image(l, j));
    ASSERT_TRUE(u > lo && u < hi) << j;
    int l = 0;
    while (l + 2 < 30 && !(image(l, j) <= u && u < image(l + 1, j))) ++l;
    const double m0 = image(l, j), m1 = image(l + 1, j);
    ASSERT_TRUE(m0 <= u && u < m1) << j;
    const double code = std::round(lsb * l + lsb * (u - m0) / (m1 - m0)) + std::trunc(885000 / rcm);
    EXPECT_NEAR(corrected[j], static_cast<float>(code) * k / 30000.0f, 1e-6) << j;
    ++checked;
  }
  EXPECT_GT(checked, 2000);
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
