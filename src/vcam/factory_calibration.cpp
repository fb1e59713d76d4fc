/*
 * Computes the phase images a calibration run would record for one camera, then packs them into
 * the package the camera serves from flash. build_calibration_package drives the rest: it
 * measures, serialises the result, puts it in a zip archive with the lens file and prepends the
 * header. The kind in the calibration options decides where that path ends early or which part of
 * the package is altered. The functions keep no state, so the result depends only on the options
 * and the model passed in.
 */
#include "vcam/factory_calibration.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "vcam/sensor.h"
#include "vcam/zip_writer.h"

namespace vexil::vcam {
namespace {

constexpr double kSpeedOfLight = 299792458.0;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr uint32_t kPhaseUnits = 30000;
constexpr double kExternalKhz = 36000;
constexpr int kSteps = 30;
constexpr int kStepsExternal = 20;  // the procedure's count at 36 MHz

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// to_chars gives the shortest text that reads back as the same double and ignores the locale, so
// the decimal separator is a point everywhere.
std::string number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The announced length is separate from the payload size so that a truncated package can still
// state its full length. It goes into bytes 11 to 14, low byte first; header bytes not set here
// stay zero.
std::vector<uint8_t> with_header(std::span<const uint8_t> payload, bool zip, uint32_t announced) {
  std::array<uint8_t, kPackageHeaderSize> header{};
  header[0] = 1;
  header[2] = zip ? 1 : 0;
  for (int i = 0; i < 4; ++i) header[11 + i] = static_cast<uint8_t>(announced >> (8 * i));
  std::vector<uint8_t> p(header.size() + payload.size());
  std::memcpy(p.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(p.data() + header.size(), payload.data(), payload.size());
  return p;
}

}  // namespace

// Derives each phase from distance and delays instead of simulating frames: a base phase per
// pixel, plus an equal increment per delay step, plus the periodic error at that phase. The
// options and the model must describe the same camera, since clock and delay step come from one
// and pixel delays and bad pixels from the other.
FactoryCalibration measure_factory_calibration(const CameraOptions& o, const TofModel& tof) {
  const Sensor sensor(o);  // as it powers on: the factory leaves trims and clocks alone
  const SensorArray& array = sensor.array();
  FactoryCalibration c;
  const bool external = external_modulation(o);
  const double f_khz = external ? kExternalKhz : sensor.modulation_khz();
  c.frequency_khz = static_cast<uint32_t>(std::lround(f_khz));
  // The step count follows the frequency, not the clock source, so a sensor that itself runs at 36
  // MHz also gets 20 steps.
  c.steps = f_khz == kExternalKhz ? kStepsExternal : kSteps;
  c.width = array.active_columns;
  c.height = array.active_rows;

  // The temperature held through the whole run: every step reads the same.
  const double die = kFactoryDieCelsius;
  int32_t sum = 0;
  double chip_celsius = 0;
  for (double off : kDieSensorOffsets) {
    sum += temperature_tenths(die + off);
    chip_celsius += (die + off) / kDieSensorOffsets.size();
  }
  // The readings are averaged as whole tenths, with the fraction cut off, whereas chip_celsius
  // keeps the exact mean for the delay and drift formulas.
  c.temperature = sum / static_cast<int32_t>(kDieSensorOffsets.size());
  const double ib_celsius = die + kIlluminationOffset;
  c.illumination_reading = temperature_tenths(ib_celsius);

  const double step_ns = sensor.delay_step_ns(chip_celsius);
  // Light covers the distance twice, so a delay looks like half its path: a step of 2 ns would
  // read as about 299.8 mm.
  c.step_mm = step_ns * 1e-9 * kSpeedOfLight / 2 * 1000;
  const double f_hz = f_khz * 1000;
  // Phase in radians of the round trip to the box, with the drift converted from mm to metres.
  // Without drift, 0.295 m at 12 MHz is 0.0236 of a turn, or about 708 of 30000 units.
  const double path = (kBoxDistance + tof.drift_mm(chip_celsius, ib_celsius) / 1000) * 2 * kTwoPi * f_hz /
                      kSpeedOfLight;
  const double per_step = kTwoPi * f_hz * step_ns * 1e-9;

  const std::size_t image = static_cast<std::size_t>(c.width) * c.height;
  c.images.assign(image * c.steps, 0);
  int64_t first_sum = 0;
  for (int v = 0; v < c.height; ++v) {
    for (int u = 0; u < c.width; ++u) {
      const std::size_t at = static_cast<std::size_t>(v) * c.width + u;
      // A negative level means the pixel responds normally. A bad pixel reads the same at every
      // step, and it still counts towards the mean of image 0.
      if (tof.bad_level(u, v) >= 0) {
        for (int l = 0; l < c.steps; ++l) c.images[l * image + at] = kNoPhase;
        first_sum += kNoPhase;
        continue;
      }
      const double base = path + kTwoPi * f_hz * tof.pixel_delay_ns(u, v) * 1e-9;
      uint32_t previous = 0;
      for (int l = 0; l < c.steps; ++l) {
        // The periodic error depends on the undisturbed phase, so it is evaluated at phase0 and
        // then added, not fed back into itself.
        const double phase0 = base + l * per_step;
        // fmod keeps the sign of its argument, so a negative phase needs one turn added to land in
        // the range from 0 to 1.
        double turns = std::fmod((phase0 + tof.periodic_error(phase0)) / kTwoPi, 1.0);
        if (turns < 0) turns += 1;
        // Rounding can reach 30000 itself, for example from 0.99999 turns; the modulo folds that
        // back to 0.
        uint32_t code = static_cast<uint32_t>(std::lround(turns * kPhaseUnits)) % kPhaseUnits;
        // The procedure unwraps a step that reads below the step before.
        if (l > 0 && previous > code) code += kPhaseUnits;
        // Holds the unwrapped value, so the steps after a wrap are lifted too: raw codes 29900,
        // 300, 900 become 29900, 30300, 30900.
        previous = code;
        // An unwrapped code can need more than 16 bits; it is capped at 65535 because a plain cast
        // would wrap it to a small phase.
        c.images[l * image + at] = static_cast<uint16_t>(std::min<uint32_t>(code, 0xFFFF));
      }
      first_sum += c.images[at];
    }
  }
  // The division is signed and in 64 bits: 320 x 240 pixels of up to 30000 units sum to 2.3
  // billion, beyond int32_t.
  c.offset = static_cast<int32_t>(first_sum / static_cast<int64_t>(image));
  return c;
}

// Field order and widths are the file format: five parameters in 24 bytes, with the step as a
// double, then the images as 16-bit values, low byte first.
std::vector<uint8_t> packed_calibration_file(const FactoryCalibration& c) {
  std::vector<uint8_t> out;
  out.reserve(kParameterPartSize + c.images.size() * 2);
  put32(out, c.frequency_khz);
  put32(out, static_cast<uint32_t>(c.offset));
  put32(out, static_cast<uint32_t>(c.temperature));
  // The double's bit pattern is written low word first, so its eight bytes are little-endian like
  // the other fields.
  uint64_t step_bits;
  std::memcpy(&step_bits, &c.step_mm, sizeof step_bits);
  put32(out, static_cast<uint32_t>(step_bits));
  put32(out, static_cast<uint32_t>(step_bits >> 32));
  // A reading of 450 tenths is stored as 250. A reading below the bias is stored as a negative
  // number in two's complement.
  put32(out, static_cast<uint32_t>(c.illumination_reading - kStoredIlluminationBias));
  for (uint16_t v : c.images) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Pads to three digits without cutting longer ids: 7 gives "007" and 65535 keeps all five digits.
std::string packed_file_name(uint16_t chip_id) {
  char name[32];
  std::snprintf(name, sizeof name, "calib_and_param_%03i.bin", static_cast<int>(chip_id));
  return name;
}

std::string lens_file_text(const Lens& lens) {
  const std::pair<double, const char*> lines[] = {
      {lens.cx, "cx"}, {lens.cy, "cy"}, {lens.fx, "fx"}, {lens.fy, "fy"}, {lens.k1, "k1"},
      {lens.k2, "k2"}, {lens.p1, "p1"}, {lens.p2, "p2"}, {lens.k3, "k3"},
  };
  std::string text;
  for (const auto& [value, name] : lines) text += number(value) + " " + name + "\n";
  text += std::to_string(lens.width) + " width\n";
  text += std::to_string(lens.height) + " height\n";
  return text;
}

CalibrationPackage build_calibration_package(const CameraOptions& o, const TofModel& tof) {
  const CalibrationOptions& k = o.calibration;
  CalibrationPackage p;
  // Both kinds yield empty bytes, meaning no package, and return before the costly measurement.
  if (k.kind == CalibrationKind::None || k.kind == CalibrationKind::Default) return p;

  const std::vector<uint8_t> packed = packed_calibration_file(measure_factory_calibration(o, tof));
  if (k.kind == CalibrationKind::NoZip) {
    p.bytes = with_header(packed, false, static_cast<uint32_t>(packed.size()));
    return p;
  }
  ZipWriter zip;
  // Hostile entries come first, before the host has anything it needs.
  switch (k.kind) {
    case CalibrationKind::Escape: zip.add(k.entry, bytes_of("outside the data folder\n")); break;
    case CalibrationKind::Link: zip.add_link(k.entry, k.target); break;
    // The shift turns MiB into bytes.
    case CalibrationKind::Huge: zip.add_zeros("calib_huge.bin", k.huge_mib << 20); break;
    case CalibrationKind::Many:
      for (uint32_t i = 0; i < k.count; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "extra%05u.txt", static_cast<unsigned>(i));
        const uint8_t one[1] = {static_cast<uint8_t>('0' + i % 10)};
        zip.add(name, one);
      }
      break;
    default: break;
  }
  zip.add(packed_file_name(o.chip_id), packed);
  zip.add("lens_param.txt", bytes_of(lens_file_text()));
  // finish() consumes the writer, so every entry has to be added before this point.
  const std::vector<uint8_t> archive = std::move(zip).finish();
  const uint32_t length = static_cast<uint32_t>(archive.size());
  // Only half of the archive follows while the header announces all of it: of 1000 bytes, 500 are
  // present and the header says 1000.
  if (k.kind == CalibrationKind::Truncated) {
    p.bytes = with_header(std::span(archive).first(archive.size() / 2), true, length);
  } else {
    p.bytes = with_header(archive, true, length);
  }
  // Clears the first header byte after the package is built; the archive behind it stays complete.
  if (k.kind == CalibrationKind::NoData) p.bytes[0] = 0;
  // Only the validity value changes here; the bytes are those of a normal package.
  if (k.kind == CalibrationKind::Invalid) p.valid = 2;
  return p;
}

}  // namespace vexil::vcam
