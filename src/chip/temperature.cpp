// Temperatures in tenths of a degree Celsius: from the frame header, from
// device parameter 15, from the sensor's temperature registers, and from
// the illumination board's ADC (a fixed reading on the host).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "chip/chip.h"
#include "core/guard.h"
#include "depth/depth.h"

namespace vx::chip {
namespace {

// Reads raw temperature values by several routes and converts them to 16-bit tenths of a degree.
// The parameter and register routes only read, while the routes that need a frame first save the
// chip's mode and settings, change them for one grayscale frame and then put the mode and frame
// settings back. Those frames land in the shared grayscale image, and the register and ROI routes
// also leave their mean in lastTempChip. The exported functions at the end apply all this to the
// current chip and ignore their device address.
constexpr uint8_t kRegTemperature = 0x60;
constexpr uint8_t kRegTrims = 0xE8;
// A trim byte of 0xFF means no trim, and the nominal offset or slope stays. Otherwise 127 is the
// neutral value, and the distance from it is the correction.
constexpr uint8_t kTrimNone = 0xFF;
constexpr uint8_t kRegReadout = 0x94;
constexpr uint8_t kRegWindow = 0x96;
constexpr uint8_t kRegSequencer = 0x92;
constexpr uint8_t kRegMeasureA = 0xD3, kRegMeasureB = 0xD5, kRegMeasureC = 0xDA, kRegMeasureD = 0xDC;
constexpr uint8_t kRegMeasureSetup = 0x3A, kRegMeasureClock = 0x3C;
constexpr double kSlope660 = 3.7424012151;
constexpr int kOffset660 = 1082;

// The temperature pixels of a four-sensor part in the image of the ROI
// readout (328 columns, two lines per half): four samples per sensor.
constexpr std::array<std::array<std::size_t, 4>, 4> kSensorPixels{{
    {0, 1, 656, 657},
    {326, 327, 982, 983},
    {328, 329, 984, 985},
    {654, 655, 1310, 1311},
}};


// The evaluation board's ADC does not exist on the host: channels 0-7 open,
// and every reading is the same raw value.
int adc_open(int channel) { return channel < 8 ? channel : -1; }
int adc_value(int /*channel*/) { return 1024; }

}  // namespace

// A slope that the trims drove to zero or below has no meaning: the
// reading is converted with what stays finite, and clamped to 16 bits.
int16_t sensor_temperature(double raw, double offset, double slope, double base) {
  // With raw 1119, offset 1082, slope 3.7424 and base 25, this is 37 / 3.7424 + 25 = 34.89
  // degrees, returned as 348.
  const double t = ((raw - offset) / slope + base) * 10.0;
  // A zero slope gives infinity or NaN. NaN would pass through the clamp, and converting it to an
  // integer is undefined, so it has to be caught here.
  if (!std::isfinite(t)) return INT16_MAX;
  return static_cast<int16_t>(std::clamp(std::trunc(t), -32768.0, 32767.0));
}

void Chip::temperatureInit() {
  temps.illuminationAdcChannels = {adc_open(2), adc_open(4)};
}

// The capacity is in bytes but the result counts 16-bit values, so an odd last byte is copied and
// not counted. A failed parameter read returns 0 and leaves the buffer untouched.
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
  // The values are little-endian and signed: the bytes 2C 01 are 300, which is 30.0 degrees.
  const auto at = [&](std::size_t i) { return static_cast<int16_t>(value[2 * i] | (value[2 * i + 1] << 8)); };
  // Part types other than 2 and 3 report their first value alone, whatever else the camera sent.
  if (part_type != 2 && part_type != 3) return at(0);
  // The four sensor values come first; only those the camera sent count.
  const std::size_t n = std::min<std::size_t>(sent, 4);
  int sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += at(i);
  return sum / static_cast<int>(n);
}

// A result of 0 can mean a true 0.0 degrees, a failed parameter read or an empty value; the caller
// cannot tell these apart.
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
    // The reading is 14 bits with the high byte first; the mask drops the top two bits of that
    // byte.
    const int code = ((reading[2 * k] * 256) & 0x3FFF) | reading[2 * k + 1];
    // Quarters the code and takes off the middle of the range. Code 0x3000 is 12288, so raw is
    // 1024; with offset 1082 and slope 3.7424 and no trims, the result is (1024 - 1082) / 3.7424 +
    // 27 = 11.5 degrees, stored as 115.
    const auto raw = static_cast<int16_t>(std::trunc(code * 0.25 + 0.5 - 2048));
    // Adjustments carry over from one sensor to the next.
    if (trims[2 * k] != kTrimNone) offset -= (trims[2 * k] - 127) / offset_div;
    if (trims[2 * k + 1] != kTrimNone) slope -= (trims[2 * k + 1] - 127) / slope_div;
    // Because the trims add up, the slope can pass zero: four slope trims of 254 each take 1.0 off
    // 3.74, which leaves -0.26 at the last sensor. The nominal slope then serves for the
    // conversion, while the running value is kept.
    const double s = slope > 0.0 ? slope : slope_base;
    out.sensor[k] = sensor_temperature(raw, offset, s, 27.0);
    sum += out.sensor[k];
  }
  // The plain mean, as the pixel-based readouts store it.
  temps.lastTempChip = sum / n;
  return n;
}

// Returns how many samples were stored. Entries past that count still hold an earlier frame, so a
// caller must not read beyond it.
std::size_t Chip::keep_grayscale(std::span<const uint16_t> samples) {
  // The image can hold more samples than the full array (several DCS).
  const std::size_t n = std::min(samples.size(), temps.grayscale.size());
  std::copy_n(samples.begin(), n, temps.grayscale.begin());
  return n;
}

// The application layer's mode switch: grayscale takes one DCS, time of
// flight gets back the DCS count `tof_dcs` that was in use before.
void Chip::load_mode(int mode, int tof_dcs) {
  if (mode == 1) {
    vx::depth::pru_set_dcs(depth, tof_dcs);
    configLoad(1);
  } else {
    vx::depth::pru_set_dcs(depth, 1);
    configLoad(0);
  }
}

int Chip::temperatureGetTemperatureROI(SensorTemperatures &out) {
  const bool tof = config.currentMode == 1;
  // This copy has to be taken before load_mode, which sets the DCS count to 1; the restore at the
  // end relies on the old numbers.
  const vx::depth::Geometry before = depth.geometry;
  if (tof) load_mode(0, before.dcs);

  const uint8_t readout = read1(kRegReadout);
  std::array<uint8_t, 6> window{};
  read(kRegWindow, window);
  const int col_factor = before.column_reduction;
  const int row_factor = before.row_reduction;
  // Reduction is switched off so that the frame has one sample per pixel; the fixed positions in
  // kSensorPixels count on full lines of 328 columns.
  if (col_factor >= 2) vx::depth::pru_set_column_reduction(depth, 0);
  if (row_factor >= 2) vx::depth::pru_set_row_reduction(depth, 0);
  write1(kRegReadout, 0);

  const bool small = config.partType == 4 || config.partType == 5;
  const int sensors = small ? 1 : 4;
  // Columns 156-167 x rows 64-65, or columns 0-327 x rows 124-125.
  static constexpr std::array<uint8_t, 6> kWindow635{0x00, 0x9C, 0x00, 0xA7, 0x40, 0x41};
  // The bytes are first and last column, high byte first, then first and last row: 0x0147 is
  // column 327, and 0x7C and 0x7D are rows 124 and 125.
  static constexpr std::array<uint8_t, 6> kWindow660{0x00, 0x00, 0x01, 0x47, 0x7C, 0x7D};
  // The size given to the depth layer must match the window registers: columns 156 to 167 make 12,
  // and both windows span two rows.
  if (small) vx::depth::pru_set_size(depth, 12, 2);
  else vx::depth::pru_set_size(depth, 328, 2);
  write(kRegWindow, small ? kWindow635 : kWindow660);

  uint16_t *image = nullptr;
  const int count = vx::depth::bw_in_place(depth, &image);
  const std::size_t kept =
      image != nullptr && count > 0 ? keep_grayscale({image, static_cast<std::size_t>(count)}) : 0;
  // Samples the frame did not hold read as 0, like a frame that never came.
  const auto sample = [&](std::size_t i) { return i < kept ? int{temps.grayscale[i]} : 0; };

  std::array<int16_t, 4> raw{};
  // This is the dark level of four samples together, 2048 each, and it is zero when isFLIM is set.
  const int dark = config.isFLIM != 0 ? 0 : 8192;
  if (small) {
    // The single sensor's window: its mean, less the level of a dark pixel,
    // as the four-sensor parts take theirs.
    long sum = 0;
    for (std::size_t i = 0; i < kept; ++i) sum += sample(i);
    raw[0] = kept > 0 ? static_cast<int16_t>(std::floor(static_cast<double>(sum) / static_cast<double>(kept) -
                                                         dark / 4.0))
                      : int16_t{0};
  } else {
    // Four samples of 3130 sum to 12520; less 8192 and divided by 4 that is 1082, which is 25.0
    // degrees without trims. If no frame came and the dark level applies, raw becomes -2048.
    for (std::size_t k = 0; k < 4; ++k) {
      int sum = -dark;
      for (std::size_t i : kSensorPixels[k]) sum += sample(i);
      raw[k] = static_cast<int16_t>(std::floor(sum / 4.0));
    }
  }

  std::array<uint8_t, 8> trims{};
  read(kRegTrims, trims);
  int total = 0;
  for (int k = 0; k < sensors; ++k) {
    const uint8_t ot = trims[static_cast<std::size_t>(2 * k)];
    const uint8_t st = trims[static_cast<std::size_t>(2 * k + 1)];
    // Each sensor starts again from the nominal values here, unlike in the register readout, where
    // trims carry over. An offset trim of 137 gives 1072. The slope cannot fall below about 2.74,
    // so no fallback is needed.
    const double offset = ot != kTrimNone ? kOffset660 - (ot - 127) : kOffset660;
    const double slope = st != kTrimNone ? kSlope660 - (st - 127) / 127.0 : kSlope660;
    // The base is 25 degrees here and 27 in the register readout, so the two routes are not
    // interchangeable.
    out.sensor[k] = sensor_temperature(raw[static_cast<std::size_t>(k)], offset, slope, 25.0);
    total += out.sensor[k];
  }
  temps.lastTempChip = total / sensors;

  if (tof) load_mode(1, before.dcs);
  if (col_factor >= 2) vx::depth::pru_set_column_reduction(depth, 1);
  // The setter takes a code, not the factor: 2, 4 and 8 become 1, 2 and 3. A factor without a code
  // only gets the warning, and row reduction stays off.
  if (row_factor == 2 || row_factor == 4 || row_factor == 8) {
    vx::depth::pru_set_row_reduction(depth, row_factor == 2 ? 1 : row_factor == 4 ? 2 : 3);
  } else if (row_factor >= 2) {
    emit("WARNING: Invalid reduction.\n");
  }
  vx::depth::pru_set_size(depth, static_cast<uint32_t>(before.base_columns), static_cast<uint32_t>(before.base_rows));
  // The saved registers are written after all the depth calls, so nothing those calls write can
  // replace them.
  write1(kRegReadout, readout);
  write(kRegWindow, window);
  return sensors;
}

double Chip::temperatureGetAveragedChipTemperature() {
  SensorTemperatures t{};
  const int n = temperatureGetTemperatureROI(t);
  // The mean of the sensors measured: a one-sensor part has one value.
  double sum = 0;
  for (int k = 0; k < n; ++k) sum += t.sensor[k];
  // The sensor values are tenths, so dividing by 10 times their number gives degrees: 301, 303,
  // 305 and 307 sum to 1216, and 1216 / 40 is 30.4. The count is 1 or 4, never zero.
  return sum / (10.0 * n);
}

// The frame that the chip's own temperature measurement needs: grayscale at
// 100 us with the measurement clock on. Undone by its destructor.
class Chip::MeasurementFrame {
 public:
  explicit MeasurementFrame(Chip &chip)
      : chip_(chip),
        tof_(chip.config.currentMode == 1),
        integration_(chip.config.integrationTime2D),
        dcs_(chip.depth.geometry.dcs),
        sequencer_(chip.read1(kRegSequencer)) {
    // The old settings are already saved by the initialisers above; changing the integration time
    // any earlier would save 100 as the value to restore.
    chip_.configSetIntegrationTime2D(100);
  }
  // Callers declare the frame as their first local, so this runs after their own closing register
  // writes.
  ~MeasurementFrame() {
    chip_.write1(kRegSequencer, sequencer_);
    chip_.configSetIntegrationTime2D(static_cast<unsigned>(integration_));
    if (tof_) chip_.load_mode(1, dcs_);
  }
  // A copy would restore the chip a second time when it is destroyed, so copying is ruled out.
  MeasurementFrame(const MeasurementFrame &) = delete;
  MeasurementFrame &operator=(const MeasurementFrame &) = delete;

  // Takes the frame into the grayscale image; the registers then hold the
  // measurement.
  void take() {
    // The mode is loaded before the two register writes, so that loading it cannot replace them.
    if (tof_) chip_.load_mode(0, dcs_);
    chip_.write1(kRegSequencer, 0xC4);
    chip_.write1(kRegMeasureClock, 0x26);
    chip_.keep_grayscale(vx::depth::pru_get_image(chip_.depth));
  }

 private:
  Chip &chip_;
  bool tof_;
  int integration_;
  int dcs_;
  uint8_t sequencer_;
};

// T = (reading - 8192) x 0.134 + offset, in tenths.
static int16_t measured_temperature(int reading, int offset) {
  // Reading 10400 with offset -271 gives 2208 x 0.134 - 271 = 24.87 degrees, so 248. The largest
  // 16-bit readings exceed the range of the result, hence the clamp.
  const double t = std::trunc(((reading - 8192) * 0.134 + offset) * 10.0);
  return static_cast<int16_t>(std::clamp(t, -32768.0, 32767.0));
}

int Chip::temperatureGetTemperatureROI_EPC660_CHIP7(SensorTemperatures &out) {
  MeasurementFrame frame(*this);
  const std::array<uint8_t, 4> regs{kRegMeasureA, kRegMeasureB, kRegMeasureC, kRegMeasureD};
  std::array<uint8_t, 4> kept{};
  for (std::size_t i = 0; i < 4; ++i) kept[i] = read1(regs[i]);
  write1(kRegMeasureSetup, 0x00);
  std::array<int16_t, 4> offset{};
  // The offset trims are every second register from kRegTrims. A trim of 127 gives 27.02 - 299,
  // cut to -271; 0xFF has no special meaning here and is converted like any other value.
  for (std::size_t k = 0; k < 4; ++k)
    offset[k] = static_cast<int16_t>(std::trunc(read1(static_cast<unsigned>(kRegTrims + 2 * k)) / 4.7 - 299));
  // Bits 5 and 6 are set in A and C and the upper half of B and D is cleared before the frame is
  // taken; the temperature registers are read only after it.
  write1(kRegMeasureA, kept[0] | 0x60);
  write1(kRegMeasureB, kept[1] & 0x0F);
  write1(kRegMeasureC, kept[2] | 0x60);
  write1(kRegMeasureD, kept[3] & 0x0F);
  frame.take();
  for (std::size_t k = 0; k < 4; ++k) {
    const int hi = read1(static_cast<unsigned>(kRegTemperature + 2 * k));
    const int lo = read1(static_cast<unsigned>(kRegTemperature + 2 * k + 1));
    out.sensor[k] = measured_temperature(hi * 256 + lo, offset[k]);
  }
  // The masks decide the upper bits on the way out, not the state found at the start: an A of 0x05
  // was raised to 0x65 and goes back as 0x05, while B and D always end with bits 4 and 5 set.
  write1(kRegMeasureA, kept[0] & 0x1F);
  write1(kRegMeasureB, kept[1] | 0x30);
  write1(kRegMeasureC, kept[2] & 0x1F);
  write1(kRegMeasureD, kept[3] | 0x30);
  return 4;
}

int Chip::temperatureGetTemperature635(int16_t &out) {
  MeasurementFrame frame(*this);
  // The same masks as in the four-sensor version, but the base values come from the configuration
  // and are not read from the chip.
  write1(kRegMeasureA, config.gX | 0x60);
  write1(kRegMeasureB, config.gY & 0x0F);
  frame.take();
  std::array<uint8_t, 2> v{};
  read(kRegTemperature, v);
  // The two bytes are taken as a signed number, so a reading from 0x8000 up turns negative; the
  // four-sensor version keeps it positive.
  out = measured_temperature(static_cast<int16_t>(v[0] << 8 | v[1]), config.gZ);
  write1(kRegMeasureA, config.gX & 0x1F);
  write1(kRegMeasureB, config.gY | 0x30);
  return 1;
}

int Chip::temperatureGetTemperatureIllumination(int16_t *out) {
  std::array<long, 2> sums{};
  for (int i = 0; i < 10; ++i)
    for (std::size_t ch = 0; ch < 2; ++ch) sums[ch] += adc_value(temps.illuminationAdcChannels[ch]);
  // A higher reading means a lower temperature: 1452.13 stands for 25 degrees, with 4.41 counts
  // per degree. The fixed reading of 1024 gives 25 + 428.13 / 4.41 = 122.08 degrees, so both
  // results are 1220 on the host.
  const auto convert = [](long sum) {
    const auto mean = static_cast<int16_t>(sum / 10);
    return static_cast<int16_t>(std::trunc((25 - (mean - 1452.13) / 4.41) * 10));
  };
  out[0] = convert(sums[1]);  // channel 4
  out[1] = convert(sums[0]);  // channel 2
  temps.lastTempIllumination = (out[0] + out[1]) / 2;
  return 2;
}

// Smooths in place, with a state per index that lasts between calls, so a given sensor must keep
// its position. Values beyond the state array stay as they are, yet the full count is returned.
int Chip::temperatureKalmanFilter(int16_t *values, int count) {
  if (values == nullptr) return count;
  const int n = std::min(count, static_cast<int>(temps.smoothing.size()));
  for (int k = 0; k < n; ++k) {
    int16_t &s = temps.smoothing[static_cast<std::size_t>(k)];
    // Old state and new value weigh half each: state 300 and value 310 give 305, then 307.
    // Fractions are cut toward zero, so a steady 310 approached from below settles at 309.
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

// Expects two values, the chip temperature first and the Ib temperature second; a null pointer
// leaves the stored ones unchanged.
VEXIL_API void temperatureSetTemperatureByFrameHeader(const int16_t *values) {
  VX_GUARDED_VOID({
    if (values == nullptr) return;
    vx::chip::Temperatures &t = current().temps;
    t.headerChip.store(values[0]);
    t.headerIb.store(static_cast<uint16_t>(values[1]));
  });
}

// The value comes back as unsigned 16 bits, so -50 reads as 65486 and the caller must convert it
// to int16_t to get the sign. The Ib and last-temperature getters do the same.
VEXIL_API int temperatureGetTemperatureByFrameHeader(void) {
  return VX_GUARDED(0, { return static_cast<int>(static_cast<uint16_t>(current().temps.headerChip.load())); });
}

VEXIL_API int temperatureGetIbTemperatureByFrameHeader(void) {
  return VX_GUARDED(0, { return static_cast<int>(current().temps.headerIb.load()); });
}

VEXIL_API int temperatureGetTemperatureRegister(int /*deviceAddress*/, SensorTemperatures *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().temperatureGetTemperatureRegister(*out) : -1; });
}

// This takes a frame and reconfigures the chip while it runs, so it should not overlap other use
// of the same chip.
VEXIL_API int temperatureGetTemperatureROI(int /*deviceAddress*/, SensorTemperatures *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().temperatureGetTemperatureROI(*out) : -1; });
}

VEXIL_API int temperatureGetTemperatureROI_EPC660_CHIP7(int /*deviceAddress*/, SensorTemperatures *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().temperatureGetTemperatureROI_EPC660_CHIP7(*out) : -1; });
}

VEXIL_API int temperatureGetTemperature635(int /*deviceAddress*/, int16_t *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().temperatureGetTemperature635(*out) : -1; });
}

VEXIL_API double temperatureGetAveragedChipTemperature(int /*deviceAddress*/) {
  return VX_GUARDED(0.0, { return current().temperatureGetAveragedChipTemperature(); });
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

// An index outside the image gives 0, which a dark sample could also hold.
VEXIL_API uint16_t temperatureGetGrayscalePixel(int index) {
  return VX_GUARDED(uint16_t{0}, {
    const auto &g = current().temps.grayscale;
    return index >= 0 && static_cast<std::size_t>(index) < g.size() ? g[static_cast<std::size_t>(index)] : uint16_t{0};
  });
}

// The pointer leads into the current chip's own storage: a later measurement overwrites the
// samples, and it must not be used once that chip is gone.
VEXIL_API uint16_t *temperatureGetGrayscaleData(void) {
  return VX_GUARDED(static_cast<uint16_t *>(nullptr), { return current().temps.grayscale.data(); });
}

}  // extern "C"
