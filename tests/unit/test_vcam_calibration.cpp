// The virtual camera's calibration package, fetched as the host fetches it
// (parameter 8, data-upload mode, one format-171 frame): its header, the
// zip archive (read with libzip), the parameter part, and images that undo
// the camera's own errors when a frame is corrected with them; the broken
// and hostile packages the setting asks for.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "vcam/camera.h"
#include "vcam/factory_calibration.h"
#include "vcam/zip_writer.h"
#include "vcam_sensor_support.h"

namespace {

using namespace vcam_test;
using vexil::vcam::Camera;
using vexil::vcam::CameraOptions;
using vexil::vcam::make_cameras;

constexpr double kBox = 0.295;  // the calibration box, metres along every ray

struct Fetched {
  std::array<uint8_t, 20> info{};  // parameter 8 as a wire item
  std::vector<Frame> frames;
};

// Parameter 8, then mode 9 and one capture, then mode 0 again.
Fetched fetch(Camera& cam) {
  Host host(cam);
  Fetched f;
  const auto info = host.params_get({8});
  EXPECT_TRUE(info);
  if (info) f.info = (*info)[0];
  EXPECT_TRUE(host.param_set(0, {9}, 1));
  EXPECT_TRUE(host.start());
  f.frames = assemble(read_packets(cam, 100000, 1 << 20));
  host.stop();
  EXPECT_TRUE(host.param_set(0, {0}, 1));
  return f;
}

std::unique_ptr<Camera> camera(const std::string& setting) {
  auto cams = make_cameras(setting);
  return std::move(cams.at(0));
}

struct Entry {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t unix_mode = 0;
};

// The archive after the 17-byte header, read with libzip; nullopt when
// libzip refuses it.
std::optional<std::vector<Entry>> read_zip(const std::vector<uint8_t>& package) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(package.data() + 17, package.size() - 17, 0, &error);
  if (!src) return std::nullopt;
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  bool ok = true;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0) && ok; ++i) {
    Entry e;
    e.name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &os, &attributes);
    e.unix_mode = os == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    e.data.resize(st.size);
    ok = file && zip_fread(file, e.data.data(), st.size) == static_cast<zip_int64_t>(st.size);
    // Reading on to the end: libzip checks the CRC there.
    uint8_t more = 0;
    ok = ok && zip_fread(file, &more, 1) == 0;
    if (file) zip_fclose(file);
    entries.push_back(std::move(e));
  }
  zip_close(z);
  if (!ok) return std::nullopt;
  return entries;
}

uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) { return le32(&b[at]); }

struct ParameterPart {
  uint32_t khz;
  int32_t offset, temperature, illumination;
  double step_mm;
};

ParameterPart parameter_part(const std::vector<uint8_t>& packed) {
  ParameterPart p{};
  p.khz = u32(packed, 0);
  p.offset = static_cast<int32_t>(u32(packed, 4));
  p.temperature = static_cast<int32_t>(u32(packed, 8));
  std::memcpy(&p.step_mm, &packed[12], 8);
  p.illumination = static_cast<int32_t>(u32(packed, 20));
  return p;
}

TEST(VcamCalibration, FactoryPackageIsOneFrameWithHeaderZipAndParameterPart) {
  auto cam = camera("chip=E1,fast");
  const Fetched f = fetch(*cam);
  ASSERT_EQ(f.frames.size(), 1u);
  const std::vector<uint8_t>& pk = f.frames[0].data;
  EXPECT_EQ(f.frames[0].format, 171);

  // Parameter 8: valid, version, size of the frame, valid size, byte sum.
  const uint8_t* v = f.info.data() + 2;
  EXPECT_EQ(f.info[0], 8);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(le32(v + 7), pk.size());
  EXPECT_EQ(le32(v + 11), pk.size());
  EXPECT_EQ(le16(v + 15), static_cast<uint16_t>(std::accumulate(pk.begin(), pk.end(), 0u)));
  EXPECT_LE(pk.size(), 12288000u);

  // Header: valid, zip, archive length up to the end.
  ASSERT_GT(pk.size(), 17u);
  EXPECT_EQ(pk[0], 1);
  EXPECT_EQ(pk[2], 1);
  EXPECT_EQ(u32(pk, 11), pk.size() - 17);

  const auto entries = read_zip(pk);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "calib_and_param_298.bin");
  EXPECT_EQ((*entries)[1].name, "lens_param.txt");

  // Packed file: the parameter part's length is the size's low byte; 30
  // images of the active area follow.
  const std::vector<uint8_t>& packed = (*entries)[0].data;
  ASSERT_EQ(packed.size() % 256, 24u);
  EXPECT_EQ((packed.size() - 24) / (320 * 240 * 2), 30u);
  const ParameterPart p = parameter_part(packed);
  EXPECT_EQ(p.khz, 12000u);

  // Temperatures as the camera reports them (parameter 15): the mean of the
  // four sensors; the illumination stored 200 below its reading, as its
  // loader adds 200.
  Host host(*cam);
  const auto t = host.params_get({15});
  ASSERT_TRUE(t);
  const uint8_t* tv = (*t)[0].data() + 2;
  int sum = 0;
  for (int k = 0; k < 4; ++k) sum += static_cast<int16_t>(le16(tv + 2 * k));
  EXPECT_EQ(p.temperature, sum / 4);
  EXPECT_EQ(p.illumination, static_cast<int16_t>(le16(tv + 8)) - 200);

  // Step: 15 cm times the delay line's factor, from the trim in 0xE9 and
  // the temperature.
  const auto trim = host.reg_read(0xE9, 1);
  ASSERT_TRUE(trim);
  const double a = 1.8 + 0.003 * (static_cast<int>((*trim)[0]) - 128) + 0.000395 * (sum / 4.0 - 270);
  EXPECT_NEAR(p.step_mm, 150 * a, 0.02);

  // Offset: the integer mean of image 0.
  int64_t first = 0;
  for (std::size_t i = 0; i < 320 * 240; ++i) first += le16(&packed[24 + 2 * i]);
  EXPECT_EQ(p.offset, first / (320 * 240));

  // Lens file: eleven lines, the value before the first space.
  const std::string lens((*entries)[1].data.begin(), (*entries)[1].data.end());
  EXPECT_EQ(lens,
            "324.00744 cx\n220.10985 cy\n638.66337 fx\n638.51692 fy\n-0.27313 k1\n0.14523 k2\n"
            "-0.00099 p1\n0.00032 p2\n0 k3\n640 width\n480 height\n");
}

TEST(VcamCalibration, ShapeFollowsPartTypeAndModulation) {
  struct Case {
    const char* setting;
    uint32_t khz;
    std::size_t steps, image;
    const char* name;
  };
  const Case cases[] = {
      {"chip=E1,fast,chipid=7", 12000, 30, 320 * 240, "calib_and_param_007.bin"},
      {"chip=E1,fast,chipid=1234,version=2.0.3", 36000, 20, 320 * 240, "calib_and_param_1234.bin"},
      {"chip=E2,fast,parttype=4", 12000, 30, 160 * 60, "calib_and_param_298.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto cam = camera(c.setting);
    const Fetched f = fetch(*cam);
    ASSERT_EQ(f.frames.size(), 1u);
    const auto entries = read_zip(f.frames[0].data);
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0].name, c.name);
    const std::vector<uint8_t>& packed = (*entries)[0].data;
    EXPECT_EQ(packed.size(), 24 + c.steps * c.image * 2);
    EXPECT_EQ(parameter_part(packed).khz, c.khz);
  }
}

// The box reads what the module's signal delay and the light's 59 cm give:
// a typical module (the nominal delay, this camera's spread and periodic
// error) the 8364 of 30000 its calibration defaults expect, at 12 MHz and
// on the 36 MHz variant alike; a given delay is one time at every
// frequency, so its phase triples at 36 MHz.
TEST(VcamCalibration, OffsetIsTheBoxPhaseWithTheModulesDelay) {
  struct Case {
    const char* setting;
    double offset, tolerance;
  };
  const Case cases[] = {
      {"", 8364, 300},
      {",version=2.0.3", 8364, 300},
      {",syserr=off,delay=0", 708, 1},                  // 0.59 m of 12.49 m
      {",syserr=off,delay=5", 708.5 + 1800, 1},          // 5 ns of 83.3 ns
      {",syserr=off,delay=5,version=2.0.3", 2125.6 + 5400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto cam = camera(std::string("chip=E1,fast") + c.setting);
    const Fetched f = fetch(*cam);
    ASSERT_EQ(f.frames.size(), 1u);
    const auto entries = read_zip(f.frames[0].data);
    ASSERT_TRUE(entries);
    EXPECT_NEAR(parameter_part((*entries)[0].data).offset, c.offset, c.tolerance);
  }
}

// Inverts a pixel's calibration curve the way a per-pixel correction does:
// the fractional delay step at which the curve reaches `code`.
std::optional<double> step_of(const std::vector<uint8_t>& packed, std::size_t pixel, double code) {
  const std::size_t image = 320 * 240;
  const auto at = [&](std::size_t l) { return le16(&packed[24 + 2 * (l * image + pixel)]); };
  for (std::size_t l = 0; l + 1 < 30; ++l) {
    const double m0 = at(l), m1 = at(l + 1);
    if (m0 <= code && code < m1) return static_cast<double>(l) + (code - m0) / (m1 - m0);
  }
  return std::nullopt;
}

// A frame of a wall, corrected with the camera's own package: the module's
// signal delay puts the raw distance metres beyond the truth, the camera's
// errors (pixel delays, periodic phase error, drift away from the factory
// temperature) centimetres more. The package takes them all out, with the host's drift coefficients
// (2.2 and 0.51765 mm per tenth of a degree) applied to the frame header's
// temperatures less the package's. What stays: what the steps' linear
// interpolation leaves of the periodic error, and, away from the factory
// temperature, the periodic error's move with the drifted phase (its
// harmonics, at most 0.02 rad at 4 and 0.01 rad at 8 times the phase).
TEST(VcamCalibration, ImagesUndoTheCamerasOwnErrors) {
  struct Case {
    const char* syserr;
    double celsius;
    double raw_error_above, raw_error_below;  // metres beyond the module's delay, worst pixel
  };
  for (const Case c : {Case{"on", 41.2, 0.02, 1.0}, Case{"off", 41.2, 0.0, 0.003},
                       Case{"on", 47.5, 0.1, 1.0}, Case{"on", 35, 0.1, 1.0}}) {
    SCOPED_TRACE(std::string(c.syserr) + " " + std::to_string(c.celsius));
    auto cam = camera(std::string("chip=E1,fast,noise=0,scene=wall:1.2,refl=1,syserr=") + c.syserr);
    const Fetched f = fetch(*cam);
    ASSERT_EQ(f.frames.size(), 1u);
    const auto entries = read_zip(f.frames[0].data);
    ASSERT_TRUE(entries);
    const std::vector<uint8_t>& packed = (*entries)[0].data;
    const ParameterPart part = parameter_part(packed);
    const double step = part.step_mm / 1000;

    // 2 ms of light: whole-step samples move the decoded phase by little.
    cam->set_temperature(c.celsius);
    Host host(*cam);
    ASSERT_TRUE(host.param_set(13, {0xD0, 0x07}, 2));
    const auto frame = grab(*cam, host);
    ASSERT_TRUE(frame);
    const auto truth = cam->frame_truth(frame->header.fridx);
    ASSERT_TRUE(truth);
    const double range = 299792458.0 / (2 * 12e6);
    const double rmm = std::trunc(range * 1000);
    const int d_chip = frame->header.temp_sensor - part.temperature;
    const int d_ib = frame->header.temp_ib - (part.illumination + 200);
    const double drift_codes = (d_chip * 2.2 + d_ib * 0.51765) * 30000 / rmm;
    const double module_delay = cam->options().module_delay_ns() * 1e-9 * 299792458.0 / 2;
    ASSERT_GT(module_delay, 3.0);
    double raw_worst = 0, corrected_worst = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        const std::size_t image = 320 * 240, raw = raw_index(x, y, 320, 240, 2);
        double d[4];
        for (int k = 0; k < 4; ++k) d[k] = frame->sample(k * image + raw);
        const Decoded dec = decode4(d[0], d[1], d[2], d[3], 12000);
        const std::size_t pixel = static_cast<std::size_t>(y) * 320 + x;
        const double want = truth->distance[pixel];
        raw_worst = std::max(raw_worst, std::abs(dec.distance - want - module_delay));
        const auto s = step_of(packed, pixel, dec.distance / range * 30000 - drift_codes);
        ASSERT_TRUE(s) << x << "," << y;
        corrected_worst = std::max(corrected_worst, std::abs(kBox + *s * step - want));
      }
    }
    EXPECT_GT(raw_worst, c.raw_error_above);
    EXPECT_LT(raw_worst, c.raw_error_below);
    const double harmonics = (0.02 * 4 + 0.01 * 8) * std::abs(drift_codes) / 30000 * range;
    EXPECT_LT(corrected_worst, 0.005 + harmonics);
  }
}

TEST(VcamCalibration, SettingsGiveMissingBrokenAndHostilePackages) {
  auto none = camera("chip=E1,fast,calib=none");
  const Fetched n = fetch(*none);
  EXPECT_EQ(n.info[2], 0);
  EXPECT_TRUE(n.frames.empty());

  auto pattern = camera("chip=E1,fast,size=64x8");  // the counter pattern: no package unless asked
  EXPECT_EQ(fetch(*pattern).info[2], 0);

  auto invalid = camera("chip=E1,fast,calib=invalid");
  const Fetched i = fetch(*invalid);
  EXPECT_EQ(i.info[2], 2);
  EXPECT_EQ(le32(i.info.data() + 2 + 7), i.frames.at(0).data.size());

  auto nodata = camera("chip=E1,fast,calib=nodata");
  const Fetched d = fetch(*nodata);
  EXPECT_EQ(d.info[2], 1);
  EXPECT_EQ(d.frames.at(0).data[0], 0);

  auto nozip = camera("chip=E1,fast,calib=nozip");
  const std::vector<uint8_t> bare = fetch(*nozip).frames.at(0).data;
  EXPECT_EQ(bare[2], 0);
  EXPECT_EQ(u32(bare, 11), bare.size() - 17);
  EXPECT_EQ((bare.size() - 17) % 256, 24u);
  EXPECT_EQ(u32(bare, 17), 12000u);

  auto truncated = camera("chip=E1,fast,calib=truncated");
  const std::vector<uint8_t> cut = fetch(*truncated).frames.at(0).data;
  EXPECT_GT(u32(cut, 11), cut.size() - 17);
  EXPECT_FALSE(read_zip(cut));

  struct Hostile {
    std::string setting, first;
    uint32_t mode;
  };
  const Hostile hostile[] = {
      {"escape:../outside.txt", "../outside.txt", 0100644},
      {"escape:/tmp/outside.txt", "/tmp/outside.txt", 0100644},
      {"escape:C:\\outside.txt", "C:\\outside.txt", 0100644},
      {"escape:..\\outside.txt", "..\\outside.txt", 0100644},
      {"link:calib_link:../..", "calib_link", 0120777},
  };
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.setting);
    auto cam = camera("chip=E1,fast,calib=" + h.setting);
    const auto entries = read_zip(fetch(*cam).frames.at(0).data);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, h.first);
    EXPECT_EQ((*entries)[0].unix_mode, h.mode);
    EXPECT_EQ((*entries)[1].name, "calib_and_param_298.bin");
  }

  // 16 MiB of zeros from well under 1 % of that; libzip checks its CRC.
  auto huge = camera("chip=E1,fast,calib=huge:16");
  const std::vector<uint8_t> big = fetch(*huge).frames.at(0).data;
  const auto entries = read_zip(big);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].name, "calib_huge.bin");
  EXPECT_EQ((*entries)[0].data, std::vector<uint8_t>(16u << 20, 0));
  auto plain = camera("chip=E1,fast");
  EXPECT_LT(big.size() - fetch(*plain).frames.at(0).data.size(), (16u << 20) / 100);

  auto many = camera("chip=E1,fast,calib=many:300");
  const auto lots = read_zip(fetch(*many).frames.at(0).data);
  ASSERT_TRUE(lots);
  EXPECT_EQ(lots->size(), 302u);
  EXPECT_EQ(lots->back().name, "lens_param.txt");
}

TEST(VcamCalibration, SettingRefusesBadPackages) {
  for (const char* bad : {"calib=bogus", "calib=none:1", "calib=huge:0", "calib=huge:1025",
                          "calib=many:65001", "calib=escape:", "calib=link:only"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(make_cameras(std::string("chip=E1,") + bad), std::invalid_argument);
  }
}

TEST(VcamCalibration, CrcOfZerosAgreesWithTheBytewiseCrc) {
  EXPECT_EQ(vexil::vcam::crc32(std::span(reinterpret_cast<const uint8_t*>("123456789"), 9)), 0xCBF43926u);
  for (uint32_t n : {0u, 1u, 7u, 258u, 65537u}) {
    const std::vector<uint8_t> zeros(n, 0);
    EXPECT_EQ(vexil::vcam::crc32_zeros(n, 0x1234567u), vexil::vcam::crc32(zeros, 0x1234567u)) << n;
  }
}

}  // namespace
