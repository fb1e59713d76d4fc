// The virtual camera's time-of-flight physics, seen in the frames it
// streams: phase and amplitude against the ground truth, wrapping, the
// readout order, clipping, noise, the per-camera systematic errors and the
// delay steps that a DRNU calibration walks through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vcam/camera_model.h"
#include "vcam_sensor_support.h"

namespace {

using namespace vcam_test;
using vexil::vcam::CameraOptions;
using vexil::vcam::FrameTruth;
using vexil::vcam::SceneSetting;

constexpr double kRange12 = 299792458.0 / (2 * 12e6);  // unambiguous range at 12 MHz

// Decodes every pixel of a four-DCS frame in sorted order.
std::vector<Decoded> decode_frame(const Captured& f, int halves, double f_khz, int shift = 0) {
  const int w = f.header.width, h = f.header.height;
  const std::size_t image = static_cast<std::size_t>(w) * h;
  std::vector<Decoded> out(image);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t raw = raw_index(x, y, w, h, halves);
      double d[4];
      for (int k = 0; k < 4; ++k) d[k] = f.sample(k * image + raw) >> shift;
      out[static_cast<std::size_t>(y) * w + x] = decode4(d[0], d[1], d[2], d[3], f_khz);
    }
  }
  return out;
}

// How far rounding the samples to whole steps can move a decoded distance.
double quantisation(double amplitude, double f_khz) {
  const double range = 299792458.0 / (2 * f_khz * 1000);
  return range / (2 * std::numbers::pi) * 1.2 / std::max(amplitude, 1.0) + 0.001;
}

// The apparent distance the module's signal delay adds at every frequency.
double delay_m(const CameraOptions& o) { return o.module_delay_ns() * 1e-9 * 299792458.0 / 2; }

double wrap_diff(double a, double b, double range) {
  double d = std::fmod(a - b, range);
  if (d > range / 2) d -= range;
  if (d < -range / 2) d += range;
  return d;
}

TEST(VcamTof, PhaseAndAmplitudeGiveTheTruthInEveryPixel) {
  struct Case {
    uint8_t part;
    const char* scene;
  };
  for (const Case& c : {Case{2, "plane:1.2:35"}, Case{2, "box:2:0.6"}, Case{2, "sphere:1:0.3:2.5"}, Case{4, "wall:0.8"}}) {
    SCOPED_TRACE(c.scene);
    CameraOptions o = sensor_options(c.part);
    o.sensor.scene = SceneSetting::parse(c.scene);
    Camera cam(o);
    Host h(cam);
    const auto f = grab(cam, h);
    ASSERT_TRUE(f);
    const auto truth = cam.frame_truth(f->header.fridx);
    ASSERT_TRUE(truth);
    ASSERT_EQ(truth->width, f->header.width);
    const auto px = decode_frame(*f, c.part == 4 ? 1 : 2, 12000, c.part == 4 ? 4 : 0);
    for (std::size_t i = 0; i < px.size(); ++i) {
      ASSERT_GT(truth->distance[i], 0.3f);
      ASSERT_NEAR(wrap_diff(px[i].distance, truth->distance[i] + delay_m(o), kRange12), 0,
                  quantisation(truth->amplitude[i], 12000))
          << i;
      ASSERT_NEAR(px[i].amplitude, truth->amplitude[i], 1.0) << i;
    }
  }
}

TEST(VcamTof, GeometryFollowsTheLensAndTheScene) {
  CameraOptions o = sensor_options();
  o.sensor.scene = SceneSetting::parse("wall:2");
  Camera cam(o);
  const FrameTruth t = cam.truth_of(cam.frame_conditions());
  ASSERT_EQ(t.width, 320);
  // Near the principal point (162, 110 at this scale) the ray is the axis.
  EXPECT_NEAR(t.distance[110 * 320 + 162], 2.0, 0.001);
  // Corners are farther, and the barrel distortion widens the view: the
  // corner ray leaves the axis by more than the pinhole angle.
  const double corner = t.distance[0];
  const double pinhole = 2.0 * std::hypot(162.0 / 319.33, 110.0 / 319.26, 1.0);
  EXPECT_GT(corner, pinhole);
  // The amplitude falls with the square of the distance and the incidence.
  EXPECT_GT(t.amplitude[110 * 320 + 162], t.amplitude[0] * 1.5);
}

TEST(VcamTof, CalibrationBoxIsAtOneDistanceAlongEveryRayAndHeadOn) {
  CameraOptions o = sensor_options();
  o.sensor.scene = SceneSetting::parse("calbox");
  Camera cam(o);
  const FrameTruth t = cam.truth_of(cam.frame_conditions());
  ASSERT_EQ(t.distance.size(), 320u * 240u);
  for (float d : t.distance) ASSERT_FLOAT_EQ(d, 0.295f);
  // No incidence and no distance between the pixels: one amplitude.
  const auto [lo, hi] = std::minmax_element(t.amplitude.begin(), t.amplitude.end());
  EXPECT_FLOAT_EQ(*lo, *hi);
  EXPECT_THROW(SceneSetting::parse("calbox:0.01"), std::invalid_argument);
}

TEST(VcamTof, BinningAndHdrShapeTheLightOfEachPixel) {
  CameraOptions o = sensor_options();
  o.sensor.scene = SceneSetting::parse("plane:1:40");
  Camera cam(o);
  Host h(cam);
  const FrameTruth full = cam.truth_of(cam.frame_conditions());
  // Horizontal binning: each pixel is the mean of two neighbours of a line.
  ASSERT_TRUE(h.reg_write(0x94, {0x11}));
  const FrameTruth binned = cam.truth_of(cam.frame_conditions());
  ASSERT_EQ(binned.width, 160);
  for (int y = 0; y < 240; y += 23)
    for (int x = 0; x < 160; x += 9) {
      const std::size_t i = static_cast<std::size_t>(y) * 320 + 2 * x;
      EXPECT_NEAR(binned.distance[static_cast<std::size_t>(y) * 160 + x], (full.distance[i] + full.distance[i + 1]) / 2, 1e-5);
    }
  // HDR: odd rows integrate for the second count (here a quarter of the first).
  ASSERT_TRUE(h.reg_write(0x94, {0x80}));
  ASSERT_TRUE(h.reg_write(0x92, {0x39}));
  const uint32_t count = cam.sensor_register(0xA2) * 256u + cam.sensor_register(0xA3);
  const uint32_t quarter = (count + 1) / 4 - 1;
  ASSERT_TRUE(h.reg_write(0x9E, {quarter >> 8, quarter & 0xFF}));
  const FrameTruth hdr = cam.truth_of(cam.frame_conditions());
  for (std::size_t i : {std::size_t{111 * 320 + 100}, std::size_t{5 * 320 + 7}}) {
    EXPECT_NEAR(hdr.amplitude[i], full.amplitude[i] / 4, full.amplitude[i] * 1e-3) << i;
    EXPECT_NEAR(hdr.amplitude[i - 320], full.amplitude[i - 320], 1e-3) << i;
  }
}

TEST(VcamTof, PhaseWrapsBeyondTheUnambiguousRangeOfTheProgrammedFrequency) {
  struct Case {
    uint8_t divider;
    double wall, f_khz;
  };
  for (const Case& c : {Case{0x01, 15.0, 12000}, Case{0x00, 8.0, 24000}, Case{0x03, 3.0, 6000}}) {
    CameraOptions o = sensor_options();
    o.sensor.scene = SceneSetting::parse("wall:" + std::to_string(c.wall));
    o.sensor.scene.reflectivity = 1;
    Camera cam(o);
    Host h(cam);
    ASSERT_TRUE(h.reg_write(0x85, {c.divider}));
    ASSERT_TRUE(h.param_set(13, {0xA0, 0x0F}, 2));  // 4000 µs
    const auto f = grab(cam, h);
    ASSERT_TRUE(f);
    const auto px = decode_frame(*f, 2, c.f_khz);
    const double range = 299792458.0 / (2 * c.f_khz * 1000);
    const auto t = cam.frame_truth(f->header.fridx).value();
    const std::size_t mid = 110 * 320 + 162;
    // The delay is one time at every frequency: its phase grows with it.
    EXPECT_NEAR(px[mid].distance, std::fmod(t.distance[mid] + delay_m(o), range),
                quantisation(t.amplitude[mid], c.f_khz))
        << c.f_khz;
  }
}

TEST(VcamTof, SamplesClipAtTheEndsOfTheAdc) {
  // A bright near wall drives samples to 0 and 4095; ambient light without
  // background suppression lifts all of them to the top.
  CameraOptions o = sensor_options();
  o.sensor.scene = SceneSetting::parse("wall:0.2");
  Camera cam(o);
  Host h(cam);
  auto f = grab(cam, h);
  ASSERT_TRUE(f);
  int low = 0, high = 0;
  for (std::size_t i = 0; i < f->data.size() / 2; ++i) {
    low += f->sample(i) == 0;
    high += f->sample(i) == 4095;
    ASSERT_LE(f->sample(i), 4095);
  }
  EXPECT_GT(low, 1000);
  EXPECT_GT(high, 1000);

  CameraOptions a = sensor_options();
  a.sensor.ambient = 5000;
  Camera sunny(a);
  Host hs(sunny);
  for (uint32_t r : {0x22u, 0x25u, 0x28u, 0x2Bu}) ASSERT_TRUE(hs.reg_write(r, {sunny.sensor_register(static_cast<uint8_t>(r)) & 0x0Fu}));
  f = grab(sunny, hs);
  ASSERT_TRUE(f);
  for (std::size_t i = 0; i < 320 * 240; i += 997) EXPECT_EQ(f->sample(i), 4095);
}

TEST(VcamTof, SmallPartsCarryTheirTwelveBitsAtTheTop) {
  Camera cam(sensor_options(4));
  Host h(cam);
  const auto f = grab(cam, h);
  ASSERT_TRUE(f);
  for (std::size_t i = 0; i < f->data.size() / 2; ++i) ASSERT_EQ(f->sample(i) & 0x0F, 0) << i;
}

TEST(VcamTof, GrayFramesShowActiveAndAmbientLightAboveTheMiddle) {
  CameraOptions o = sensor_options();
  o.sensor.ambient = 100;
  Camera cam(o);
  Host h(cam);
  ASSERT_TRUE(h.param_set(10, {0}, 1));
  const auto f = grab(cam, h);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->header.frfmt, 0);
  const auto t = cam.frame_truth(f->header.fridx).value();
  for (int y = 0; y < 240; y += 7) {
    for (int x = 0; x < 320; x += 11) {
      const std::size_t i = static_cast<std::size_t>(y) * 320 + x;
      // 700 µs of 100 steps per ms of ambient light.
      EXPECT_NEAR(f->sample(raw_index(x, y, 320, 240, 2)), 2048 + t.amplitude[i] + 70, 1.0) << x << "," << y;
    }
  }
}

TEST(VcamTof, NoiseIsSeededAndScalesWithTheLight) {
  CameraOptions o = quick_options();
  o.content = vexil::vcam::Content::Sensor;
  o.seed = 11;
  Camera a(o), b(o);
  o.seed = 12;
  Camera c(o);
  Host ha(a), hb(b), hc(c);
  const auto fa = grab(a, ha), fb = grab(b, hb), fc = grab(c, hc);
  ASSERT_TRUE(fa && fb && fc);
  EXPECT_EQ(fa->data, fb->data);
  EXPECT_NE(fa->data, fc->data);

  // Frame-to-frame spread of one DCS sample matches read and shot noise.
  const auto t = a.frame_truth(fa->header.fridx).value();
  double sum2 = 0;
  int n = 0;
  const auto fa2 = grab(a, ha);
  ASSERT_TRUE(fa2);
  for (std::size_t i = 0; i < 320 * 240; ++i) {
    const double d = static_cast<double>(fa->sample(i)) - fa2->sample(i);
    sum2 += d * d;
    ++n;
  }
  const double amp = t.amplitude[110 * 320 + 162];
  const double expected = std::sqrt(1 + 0.1 * amp);  // at the brightest, an upper bound
  const double spread = std::sqrt(sum2 / n / 2);
  EXPECT_GT(spread, 1.0);
  EXPECT_LT(spread, expected * 1.05);
}

TEST(VcamTof, SystematicErrorsAreFixedPerCameraAndMoveWithTemperature) {
  CameraOptions o = sensor_options();
  o.sensor.systematic = true;
  o.wafer_id = 17;
  o.chip_id = 4;
  Camera cam(o), twin(o);
  o.chip_id = 5;
  Camera other(o);
  Host h(cam), ht(twin), ho(other);
  const auto f = grab(cam, h), ft = grab(twin, ht), fo = grab(other, ho);
  ASSERT_TRUE(f && ft && fo);
  EXPECT_EQ(f->data, ft->data);
  EXPECT_NE(f->data, fo->data);

  // Each pixel's error is its fixed delay plus the periodic error of its phase.
  o.chip_id = 4;
  vexil::vcam::CameraModel same(o);
  const auto& tof = same.tof();
  const auto truth = cam.frame_truth(f->header.fridx).value();
  const auto px = decode_frame(*f, 2, 12000);
  const double c = 299792458.0, w = 2 * std::numbers::pi * 12e6;
  double spread = 0;
  for (int y = 0; y < 240; y += 13) {
    for (int x = 0; x < 320; x += 17) {
      const std::size_t i = static_cast<std::size_t>(y) * 320 + x;
      const double phase0 = 2 * w * truth.distance[i] / c + w * tof.pixel_delay_ns(x, y) * 1e-9;
      const double expected = phase0 + tof.periodic_error(phase0);
      EXPECT_NEAR(wrap_diff(px[i].phase, expected, 2 * std::numbers::pi), 0, 0.004) << x << "," << y;
      spread = std::max(spread, std::fabs(tof.pixel_delay_ns(x, y)));
    }
  }
  EXPECT_GT(spread, 0.01);

  // Warmer by 3 degrees: the distance moves by the coefficients of the chip
  // (2.2 mm per tenth of a degree of the die, 0.51765 of the illumination).
  cam.set_temperature(41.2 + 3.0);
  const auto warm = grab(cam, h);
  ASSERT_TRUE(warm);
  const auto pw = decode_frame(*warm, 2, 12000);
  const std::size_t mid = 110 * 320 + 162;
  EXPECT_NEAR(wrap_diff(pw[mid].distance, px[mid].distance, kRange12), (2.2 + 0.51765) * 30 / 1000, 0.005);
}

TEST(VcamTof, DelayStepsShiftThePhaseAsTheDrnuCalibrationExpects) {
  // With the DLL in use (0xAE = 4), the coarse control 0x73 delays the
  // illumination: each step moves the distance by 15 cm times
  // (1.8 + 0.003 (0xE9 - 128) + 0.000395 (T - 270)), T in tenths.
  CameraOptions o = sensor_options();
  o.sensor.systematic = true;
  Camera cam(o);
  Host h(cam);
  ASSERT_TRUE(h.reg_write(0xAE, {0x04}));
  ASSERT_TRUE(h.reg_write(0x71, {0, 0, 0}));
  const auto base = grab(cam, h);
  ASSERT_TRUE(base);
  const auto p0 = decode_frame(*base, 2, 12000);
  const double trim = cam.sensor_register(0xE9);
  const double temp = cam.frame_conditions().chip_celsius * 10;
  const double step = 0.15 * ((trim - 128) * 0.003 + 1.8 + (temp - 270) * 0.000395);
  std::vector<double> previous(p0.size());
  for (std::size_t i = 0; i < p0.size(); ++i) previous[i] = p0[i].distance;
  for (uint32_t l = 1; l <= 3; ++l) {
    ASSERT_TRUE(h.reg_write(0x73, {l * 10}));
    const auto f = grab(cam, h);
    ASSERT_TRUE(f);
    const auto p = decode_frame(*f, 2, 12000);
    // Every pixel's curve climbs by ten steps (the periodic error bends it slightly).
    for (std::size_t i = 0; i < p.size(); i += 101) {
      const double moved = std::fmod(p[i].distance - previous[i] + 2 * kRange12, kRange12);
      EXPECT_NEAR(moved, std::fmod(10 * step, kRange12), 0.05) << i;
      previous[i] = p[i].distance;
    }
  }
}

TEST(VcamTof, GrayFramesCarryAFixedPatternThatTwoLightLevelsMeasure) {
  // Two gray frames at two ambient levels give each pixel's gain and offset.
  CameraOptions o = sensor_options();
  o.sensor.systematic = true;
  o.sensor.scene.reflectivity = 0;
  std::vector<Captured> frames;
  for (double ambient : {0.0, 1000.0}) {
    o.sensor.ambient = ambient;
    Camera cam(o);
    Host h(cam);
    ASSERT_TRUE(h.param_set(10, {0}, 1));
    frames.push_back(grab(cam, h).value());
  }
  vexil::vcam::CameraModel model(o);
  double gain_spread = 0;
  for (int y = 0; y < 240; y += 9) {
    for (int x = 0; x < 320; x += 7) {
      const std::size_t raw = raw_index(x, y, 320, 240, 2);
      const double dark = frames[0].sample(raw), bright = frames[1].sample(raw);
      const double gain = (bright - dark) / 700;  // 1000 steps per ms over 700 µs
      EXPECT_NEAR(gain, model.tof().gray_gain(x, y), 0.002) << x << "," << y;
      EXPECT_NEAR(dark - 2048, model.tof().gray_offset(x, y), 0.5) << x << "," << y;
      gain_spread = std::max(gain_spread, std::fabs(gain - 1));
    }
  }
  EXPECT_GT(gain_spread, 0.01);
}

TEST(VcamTof, BadPixelsReadTheirValueInEveryImage) {
  auto cams = vexil::vcam::make_cameras("fast,bad=dead@10:20,bad=hot@11:20,bad=stuck:1000@12:20,badpixels=30");
  Camera& cam = *cams[0];
  Host h(cam);
  const auto f = grab(cam, h);
  ASSERT_TRUE(f);
  const std::size_t image = 320 * 240;
  const std::pair<int, uint16_t> expected[] = {{10, 2048}, {11, 4095}, {12, 1000}};
  for (auto [x, level] : expected)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f->sample(k * image + raw_index(x, 20, 320, 240, 2)), level) << x;
  // Seeded ones sit at places fixed by the chip.
  vexil::vcam::CameraModel model(cam.options());
  int bad = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) bad += model.tof().bad_level(x, y) >= 0;
  EXPECT_GE(bad, 31);
  EXPECT_LE(bad, 33);
  ASSERT_TRUE(h.param_set(10, {0}, 1));
  const auto g = grab(cam, h);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->sample(raw_index(11, 20, 320, 240, 2)), 4095);
}

TEST(VcamTof, MovingTargetMovesFromFrameToFrame) {
  CameraOptions o = sensor_options();
  o.sensor.scene = SceneSetting::parse("moving:0.5:1.5:1");
  Camera cam(o);
  Host h(cam);
  ASSERT_TRUE(h.start());
  const auto frames = assemble(read_packets(cam, 38 * 16));
  h.stop();
  ASSERT_GE(frames.size(), 10u);
  std::vector<float> centre;
  for (const auto& f : frames) centre.push_back(cam.frame_truth(f.index)->distance[110 * 320 + 162]);
  // 30 frames a second over a one-second period: out from 0.5 m toward 1.5 m.
  EXPECT_NEAR(centre[0], 0.5, 0.01);
  for (std::size_t i = 1; i < centre.size(); ++i) EXPECT_GT(centre[i], centre[i - 1]);
}

}  // namespace
