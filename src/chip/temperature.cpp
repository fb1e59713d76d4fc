// Temperatures in tenths of a degree Celsius: from the frame header, from
// device parameter 15, from the sensor's temperature registers, and from
// the illumination board's ADC (a fixed reading on the host).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "chip/chip.h"
#include "core/guard.h"

namespace vx::chip {
namespace {

constexpr uint8_t kRegTemperature = 0x60;
constexpr uint8_t kRegTrims = 0xE8;
constexpr uint8_t kTrimNone = 0xFF;

// The evaluation board's ADC does not exist on the host: channels 0-7 open,
// and every reading is the same raw value.
int adc_open(int channel) { return channel < 8 ? channel : -1; }
int adc_value(int /*channel*/) { return 1024; }

}  // namespace

// A slope that the trims drove to zero or below has no meaning: the
// reading is converted with what stays finite, and clamped to 16 bits.
int16_t sensor_temperature(double raw, double offset, double slope, double base) {
  const double t = ((raw - offset) / slope + base) * 10.0;
  if (!std::isfinite(t)) return INT16_MAX;
  return static_cast<int16_t>(std::clamp(std::trunc(t), -32768.0, 32767.0));
}

void Chip::temperatureInit() {
  temps.illuminationAdcChannels = {adc_open(2), adc_open(4)};
}

int Chip::temperatureGetTemperatures(uint8_t *out, int capacity) {
  vexil_param_t p{};
  if (!param_get(PARAM_TEMPERATURE, p) || out == nullptr || capacity <= 0) return 0;
  const int n = std::min<int>(p.param_val_len, capacity);
  std::memcpy(out, p.param_val, static_cast<std::size_t>(n));
  return n / 2;
}

int mean_temperature(std::span<const uint8_t> value, int part_type) {
  const std::size_t sent = value.size() / 2;
  if (sent == 0) return 0;
  const auto at = [&](std::size_t i) { return static_cast<int16_t>(value[2 * i] | (value[2 * i + 1] << 8)); };
  if (part_type != 2 && part_type != 3) return at(0);
  // The four sensor values come first; only those the camera sent count.
  const std::size_t n = std::min<std::size_t>(sent, 4);
  int sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += at(i);
  return sum / static_cast<int>(n);
}

int Chip::temperatureGetTemperature() {
  vexil_param_t p{};
  if (!param_get(PARAM_TEMPERATURE, p)) return 0;
  return mean_temperature({p.param_val, p.param_val_len}, config.partType);
}

int Chip::temperatureGetTemperatureRegister(SensorTemperatures &out) {
  const bool small = config.partType == 4 || config.partType == 5;
  const int n = small ? 1 : 4;
  const double offset_base = small ? 1397.46 : 1082.0;
  const double slope_base = small ? 4.678 : 3.7424012151;
  const double offset_div = small ? 1.0859 : 1.0;
  const double slope_div = small ? 79.375 : 127.0;

  std::array<uint8_t, 8> reading{};
  read(kRegTemperature, std::span<uint8_t>(reading.data(), static_cast<std::size_t>(2 * n)));
  std::array<uint8_t, 8> trims{};
  read(kRegTrims, trims);

  double offset = offset_base, slope = slope_base;
  int sum = 0;
  for (int k = 0; k < n; ++k) {
    const int code = ((reading[2 * k] * 256) & 0x3FFF) | reading[2 * k + 1];
    const auto raw = static_cast<int16_t>(std::trunc(code * 0.25 + 0.5 - 2048));
    // Adjustments carry over from one sensor to the next.
    if (trims[2 * k] != kTrimNone) offset -= (trims[2 * k] - 127) / offset_div;
    if (trims[2 * k + 1] != kTrimNone) slope -= (trims[2 * k + 1] - 127) / slope_div;
    const double s = slope > 0.0 ? slope : slope_base;
    out.sensor[k] = sensor_temperature(raw, offset, s, 27.0);
    sum += out.sensor[k];
  }
  // The plain mean, as the pixel-based readouts store it.
  temps.lastTempChip = sum / n;
  return n;
}

int Chip::temperatureGetTemperatureIllumination(int16_t *out) {
  std::array<long, 2> sums{};
  for (int i = 0; i < 10; ++i)
    for (std::size_t ch = 0; ch < 2; ++ch) sums[ch] += adc_value(temps.illuminationAdcChannels[ch]);
  const auto convert = [](long sum) {
    const auto mean = static_cast<int16_t>(sum / 10);
    return static_cast<int16_t>(std::trunc((25 - (mean - 1452.13) / 4.41) * 10));
  };
  out[0] = convert(sums[1]);  // channel 4
  out[1] = convert(sums[0]);  // channel 2
  temps.lastTempIllumination = (out[0] + out[1]) / 2;
  return 2;
}

int Chip::temperatureKalmanFilter(int16_t *values, int count) {
  if (values == nullptr) return count;
  const int n = std::min(count, static_cast<int>(temps.smoothing.size()));
  for (int k = 0; k < n; ++k) {
    int16_t &s = temps.smoothing[static_cast<std::size_t>(k)];
    s = static_cast<int16_t>(std::trunc(s * 0.5 + values[k] * 0.5));
    values[k] = s;
  }
  return count;
}

}  // namespace vx::chip

using vx::chip::current;

extern "C" {

VEXIL_API void temperatureInit(int /*deviceAddress*/) { VX_GUARDED_VOID({ current().temperatureInit(); }); }

VEXIL_API int temperatureGetTemperatures(int /*deviceAddress*/, uint8_t *out, int capacity) {
  return VX_GUARDED(0, { return current().temperatureGetTemperatures(out, capacity); });
}

VEXIL_API int temperatureGetTemperatureChip(int /*deviceAddress*/, uint8_t *out, int capacity) {
  return VX_GUARDED(0, { return current().temperatureGetTemperatures(out, capacity); });
}

VEXIL_API int temperatureGetTemperature(void) { return VX_GUARDED(0, { return current().temperatureGetTemperature(); }); }

VEXIL_API void temperatureSetTemperatureByFrameHeader(const int16_t *values) {
  VX_GUARDED_VOID({
    if (values == nullptr) return;
    vx::chip::Temperatures &t = current().temps;
    t.headerChip.store(values[0]);
    t.headerIb.store(static_cast<uint16_t>(values[1]));
  });
}

VEXIL_API int temperatureGetTemperatureByFrameHeader(void) {
  return VX_GUARDED(0, { return static_cast<int>(static_cast<uint16_t>(current().temps.headerChip.load())); });
}

VEXIL_API int temperatureGetIbTemperatureByFrameHeader(void) {
  return VX_GUARDED(0, { return static_cast<int>(current().temps.headerIb.load()); });
}

VEXIL_API int temperatureGetTemperatureRegister(int /*deviceAddress*/, SensorTemperatures *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().temperatureGetTemperatureRegister(*out) : -1; });
}

VEXIL_API int temperatureGetTemperatureIllumination(int16_t *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().temperatureGetTemperatureIllumination(out) : -1; });
}

VEXIL_API int temperatureGetLastTempChip(void) {
  return VX_GUARDED(0, { return static_cast<int>(static_cast<uint16_t>(current().temps.lastTempChip)); });
}

VEXIL_API int temperatureGetLastTempIllumination(void) {
  return VX_GUARDED(0, { return static_cast<int>(static_cast<uint16_t>(current().temps.lastTempIllumination)); });
}

VEXIL_API int temperatureKalmanFilter(int16_t *values, int count) {
  return VX_GUARDED(count, { return current().temperatureKalmanFilter(values, count); });
}

VEXIL_API uint16_t temperatureGetGrayscalePixel(int index) {
  return VX_GUARDED(uint16_t{0}, {
    const auto &g = current().temps.grayscale;
    return index >= 0 && static_cast<std::size_t>(index) < g.size() ? g[static_cast<std::size_t>(index)] : uint16_t{0};
  });
}

VEXIL_API uint16_t *temperatureGetGrayscaleData(void) {
  return VX_GUARDED(static_cast<uint16_t *>(nullptr), { return current().temps.grayscale.data(); });
}

}  // extern "C"
