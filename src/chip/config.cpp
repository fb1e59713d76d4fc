// The sensor's operating configuration: start-up, modulation clock,
// integration times, sequencer and readout registers. The mirror in
// Chip::config is updated whatever the bus answered (the bus prints its
// errors), so that it always says what was asked of the chip.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "chip/chip.h"
#include "core/guard.h"
#include "core/log.h"
#include "depth/calib_files.h"
#include "depth/depth.h"

namespace vx::chip {
namespace {

// The addresses lie three apart, and modifyPhaseRegisters depends on that spacing to find each one
// in its block read.
constexpr uint8_t kRegAbs[4] = {0x22, 0x25, 0x28, 0x2B};
constexpr uint8_t kRegClockControl = 0x80;
constexpr uint8_t kRegClockShift = 0x81;
constexpr uint8_t kRegModDivider = 0x85;
constexpr uint8_t kRegSequencer = 0x92;
constexpr uint8_t kRegReadout = 0x94;
constexpr uint8_t kRegRoi = 0x96;
constexpr uint8_t kRegHdrCount = 0x9E;

// The register holds the divisor less one: index 2 writes 0x01 and divides by 2, index 6 writes
// 0x1F and divides by 32. Indices 0 and 1 share a divider and differ only in the clock control
// register.
constexpr uint8_t kDividers[7] = {0x00, 0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F};
constexpr unsigned kMax2D = 65535;  // parameter 13 carries 16 bits
constexpr unsigned kMax3D = 4000;

// Rows follow the selector 1 to 7, columns the choice 0 to 4; pnSelectPolynomial clamps both
// before it looks here.
constexpr uint16_t kPolynomials[7][5] = {
    {0x402B, 0x4039, 0x4053, 0x405F, 0x7FE7}, {0x201B, 0x2027, 0x2035, 0x2053, 0x3FFD},
    {0x1053, 0x1069, 0x107B, 0x107D, 0x1FC9}, {0x0805, 0x0817, 0x082B, 0x082D, 0x0FE9},
    {0x0409, 0x041B, 0x0427, 0x042D, 0x07F9}, {0x0211, 0x021B, 0x0221, 0x022D, 0x03FB},
    {0x011D, 0x012B, 0x012D, 0x014D, 0x01F5}};

// Any index outside the table falls back to 2, which is 12000 kHz at a 96000 kHz system clock.
int valid_index(int index) { return index < 0 || index > 6 ? 2 : index; }

// The parameter takes the low byte first, unlike write16: 700 is 0x02BC and goes out as 0xBC,
// 0x02. Bits above 16 are lost, so callers check the range where it matters.
void send_intg_time(Chip &c, unsigned time) {
  const uint8_t v[2] = {static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8)};
  c.param_set(PARAM_INTG_TIME, v);
}

// "%.Nf" in the C locale, whatever LC_NUMERIC the application set.
struct Fixed {
  char text[48];
  Fixed(double v, int precision) {
    // The end pointer leaves one byte for the terminator. A number that does not fit gives an
    // empty string.
    const auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, precision);
    *(r.ec == std::errc() ? r.ptr : text) = '\0';
  }
};

// Truncates a finite value into int range.
int to_int(double v) {
  // Converting NaN, infinity or an out-of-range double to int is undefined behaviour, so the first
  // two become 0 and the rest is clamped before the cast.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

// The low five bits of 0x82 plus one multiply 4000 kHz, and bits 4-5 of 0x81 halve the product up
// to three times. With 0x82 = 0x17, 24 * 4000 gives 96000; 0x81 = 0x10 then makes it 48000.
int system_clock_khz(uint8_t reg81, uint8_t reg82) {
  return ((reg82 & 0x1F) + 1) * 4000 >> ((reg81 >> 4) & 3);
}

// Returns kHz, or 0 when the registers could not be read. A successful read cannot give 0, as the
// smallest clock is 4000 >> 3 = 500.
int Chip::sysClk() {
  std::array<uint8_t, 2> r{};
  if (!read(kRegClockShift, r)) return 0;
  return system_clock_khz(r[0], r[1]);
}

// The period of the modulation clock in nanoseconds, or 0.0 when the registers could not be read.
// A 96000 kHz system clock with 0x85 = 1 gives 48000 kHz, so about 20.83 ns.
double Chip::tModClk() {
  std::array<uint8_t, 5> r{};  // 0x81 .. 0x85
  if (!read(kRegClockShift, r)) return 0.0;
  const double mod_khz = static_cast<double>(system_clock_khz(r[0], r[1])) / ((r[4] & 0x1F) + 1);
  return 1000000.0 / mod_khz;
}

// The test keeps a failed clock read from becoming a division by zero.
double Chip::tPllClk() {
  const int s = sysClk();
  return s > 0 ? 1000000.0 / s : 0.0;
}

// Entry 0 is fixed; the others start at a quarter of the system clock and halve each time. 96000
// kHz gives 24000, 12000, 6000, 3000, 1500 and 750, and the last one is returned. With simulate
// the clock is taken as 96000 and not read from the bus.
unsigned Chip::configFindModulationFrequencies(bool simulate) {
  const int s = simulate ? 96000 : sysClk();
  auto &t = config.modulationFrequencies;
  t[0] = 36000;
  for (int i = 1; i < 7; ++i) t[i] = static_cast<uint16_t>(s / (4 << (i - 1)));
  return t[6];
}

// Start-up after the identity is known: partType must be set before, because it decides the image
// size and the small-part settings. With simulate the DLL steps and the camera defaults are left
// out and the system clock is assumed. The result is 0 even when calibration files fail to load;
// the enabled flags tell what was found.
int Chip::configInit(bool simulate) {
  if (!simulate) {
    dllDetermineAndSetDemodulationDelay();
    dllBypassDLL(1);
  }
  Config &c = config;
  c.gX = 0x10;
  c.gY = 0x39;
  c.gM = 0x34;
  c.gC = 0x8D;
  c.gL = 0;
  c.gZ = -268;
  c.sequencerVersion = 9;
  c.isFLIM = 0;
  c.modulationFrequency = 12000;
  // Part types 4 and 5 have a 160 x 60 image, all others are handled as 320 x 240.
  const bool small = c.partType == 4 || c.partType == 5;
  depth.cal.height = small ? 60 : 240;
  depth.cal.width = small ? 160 : 320;
  // The table has to be filled before a frequency is selected, because
  // configSetModulationFrequency copies its value from there.
  configFindModulationFrequencies(simulate);
  if (c.isFLIM == 0) depth.cal.num_distances = 30;
  temperatureInit();
  vx::depth::pru_init(depth);
  if (c.isFLIM != 0) {
    vx_log(VEXIL_LOG_DBG, "DBG", "[%s] FLIM enabled\n", "configInit");
    if (simulate) configSetModulationFrequencySimulate(1);
    else configSetModulationFrequency(1);
    flimSetDelay(3, 2);
    flimSetDelay(4, 1);
    flimSetDelay(5, 1);
    flimSetDelay(6, 4);
    flimSetDelay(7, 6);
    flimSetRepetitions(1000);
    flimSetDelay(2, 1);
    flimSetDelay(1, 1);
  }
  if (small) {
    depth.calc.pixel_mask = 0xFFFF;
    depth.check.adc_min = 16;
    depth.check.adc_max = 65503;
    write1(0xCB, 0x63);
    // Calibration search window: 168 x 72 less the border the search keeps.
    depth.cal.columns_max = 168 - 8;
    // The differences are 160 columns and 60 rows, the same size as the calibration width and
    // height set above for these parts.
    depth.cal.rows_max = 72 - 12;
  }
  // The flags are cleared first, so a repeated start-up cannot keep a correction whose data fails
  // to load this time.
  c.enabledDRNU = 0;
  c.enabledDRNU2 = 0;
  c.enabledTemperatureCorrection = 0;
  c.enabledAmbientLightCorrection = 0;
  if (c.isFLIM != 0) {
    c.enabledGrayscale = 0;
    vx::depth::load_table(depth, 0);
    vx::depth::load_table(depth, 1);
  } else {
    // A negative result means no table was loaded, and grayscale correction stays off.
    c.enabledGrayscale = vx::depth::load_table(depth, -1) < 0 ? 0 : 1;
    // Parameters and images of the one set this camera runs with: the
    // camera defaults pick its modulation frequency by the same rule.
    const int set = vx::depth::ext_mod_set(extModEnable != 0);
    c.enabledDRNU = 1;
    vx::depth::load_params(depth, set);
    // This runs after load_params, so its constants have the last word on the fields it sets.
    configLoadParameters();
    c.enabledDRNU2 = 1;
    if (vx::depth::load_distance_images(depth, set) < 0) {
      // Without distance images the second DRNU stage is off. The first stage goes off too, unless
      // the camera runs with external modulation.
      c.enabledDRNU2 = 0;
      if (extModEnable == 0) c.enabledDRNU = 0;
      // Curves of an earlier load are not this file's.
      if (depth.cal.drnu_mode == 2) vx::depth::set_drnu_mode(depth, 0, !simulate);
    }
    vx::depth::kalman_init(depth);
    // Curve mode 2 and the temperature correction are switched on only when the distance images
    // were loaded.
    if (c.enabledDRNU2 != 0) {
      vx::depth::set_drnu_mode(depth, 2, !simulate);
      c.enabledTemperatureCorrection = 1;
      vx::depth::set_temperature_enabled(depth, 1, !simulate);
    }
  }
  printChipParam();
  // The camera defaults come last, on top of the loaded calibration, and need a bound device.
  if (!simulate && dev_ != nullptr) applyCameraDefaults();
  return 0;
}

// Only mode 2 writes anything. Part type 3 in version 7 gets two more registers, set ahead of the
// common one.
void Chip::configInitRegisters(int mode) {
  if (mode != 2) return;
  if (config.partType == 3 && config.partVersion == 7) {
    write1(0xD1, 0x0F);
    write1(0xD8, 0x0F);
  }
  write1(0x88, 0x3F);
}

// The parameters are constants set here, each logged and then stored; nothing is read from a file,
// and the result is 0.
int Chip::configLoadParameters() {
  const char *fn = "configLoadParameters";
  vx::depth::Calibration &cal = depth.cal;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] ambientLightFactor = %s\n", fn, Fixed(250.0, 4).text);
  depth.ambient.factor_org = 250.0;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] print = %d\n", fn, 0);
  config.gPrint = 0;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] diffTemp = %d\n", fn, 7);
  cal.drnu_diff_temp = 7;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] drnuDelay = %d\n", fn, 5000);
  cal.drnu_delay_us = 5000;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] numAveragedFrames = %d\n", fn, 25);
  cal.drnu_average = 25;
  // Coefficients per family: [0] the epc660 parts, [1] the epc635 parts.
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] epc635_TemperatureCoeff = %s\n", fn, Fixed(1.56131, 6).text);
  cal.temp_coef[1] = 1.56131;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] epc660_TemperatureCoeff = %s\n", fn, Fixed(2.2, 6).text);
  cal.temp_coef[0] = 2.2;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] speed of light div 2 = %s\n", fn, Fixed(149896229.0, 2).text);
  cal.speed_of_light_div2 = 149896229.0;
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] epc660_IbTemperatureCoeff = %s\n", fn, Fixed(0.51765, 6).text);
  cal.ib_temp_coef[0] = 0.51765;
  // This has to follow the assignment of factor_org above, since the factor is derived from it.
  updateAmbientLightFactor();
  return 0;
}

// The factor scales the gray image to one DCS sample's share of ambient
// light. An integration time of 0 has no root to divide by: the factor
// then keeps its last value.
void Chip::updateAmbientLightFactor() {
  if (config.integrationTime3D <= 0) return;
  // With a base of 250, an integration time of 625 gives 250 / 25 = 10, and 2500 gives 250 / 50 =
  // 5.
  vx::depth::set_ambient_factor(depth, depth.ambient.factor_org / std::sqrt(static_cast<double>(config.integrationTime3D)));
}

// A new window moves the bad pixels and invalidates the difference
// filter's reference image.
void Chip::geometryChanged() { vx::depth::geometry_changed(depth); }

int Chip::configLoad(int mode) {
  Config &c = config;
  if (mode == 1) {
    // The count is stored less one in bits 4-5: 4 DCS give 0x30, 1 gives 0x00.
    modify(kRegSequencer, 0x30, static_cast<uint8_t>(((c.nDCSTOF - 1) & 3) << 4));
    // The mode has to be set before the integration time, because configSetIntegrationTime3D sends
    // the time to the camera only while currentMode is 1.
    c.currentMode = 1;
    if (depth.switches.hdr != 0) configSetIntegrationTimesHDR();
    else configSetIntegrationTime3D(static_cast<unsigned>(c.integrationTime3D));
  } else {
    // Any mode other than 1 and 2 is mirrored as 0, the mode in which the 2D integration time is
    // sent.
    c.currentMode = mode == 2 ? 2 : 0;
  }
  const uint8_t v = static_cast<uint8_t>(mode);
  // The mode parameter goes out last, after the sequencer and the integration time have been
  // prepared for it.
  param_set(PARAM_CHIP_MODE, {&v, 1});
  return 0;
}

int Chip::configSetModulationFrequency(int index) {
  Config &c = config;
  const int i = valid_index(index);
  c.modulationFrequency = c.modulationFrequencies[static_cast<std::size_t>(i)];
  // The index is kept as passed, while the frequency and the divider use the checked one.
  c.currentFreq = index;
  write1(kRegModDivider, kDividers[i]);
  // Index 0 alone gets 0x7F. As indices 0 and 1 have the same divider, this write is what tells
  // them apart on the sensor.
  write1(kRegClockControl, c.currentFreq != 0 ? 0x3F : 0x7F);
  // The cast turns a negative time into a very large number, so one comparison covers both ends of
  // the range.
  if (static_cast<unsigned>(c.integrationTime2D) <= kMax2D && c.currentMode == 0)
    send_intg_time(*this, static_cast<unsigned>(c.integrationTime2D));
  // The 3D time is set again after the divider has been written: with HDR on, its counts are
  // computed from the modulation clock read back from the sensor.
  if (static_cast<unsigned>(c.integrationTime3D) <= kMax3D)
    configSetIntegrationTime3D(static_cast<unsigned>(c.integrationTime3D));
  return 0;
}

// Changes the mirror only; no register is written and no integration time is sent.
void Chip::configSetModulationFrequencySimulate(int index) {
  config.currentFreq = index;
  config.modulationFrequency = config.modulationFrequencies[static_cast<std::size_t>(valid_index(index))];
}

// Outside mode 0 the time is only remembered. A time above 65535 is refused with -1 and the old
// one stays.
int Chip::configSetIntegrationTime2D(unsigned time) {
  if (time > kMax2D) return -1;
  if (config.currentMode == 0) send_intg_time(*this, time);
  config.integrationTime2D = static_cast<int>(time);
  return 0;
}

int Chip::configSetIntegrationTime3D(unsigned time) {
  if (time > kMax3D) return -1;
  Config &c = config;
  if (depth.switches.hdr != 0) {
    // The time must be stored before the HDR call, which takes both times from the configuration.
    // The AddArg threshold is not recomputed on this path.
    c.integrationTime3D = static_cast<int>(time);
    configSetIntegrationTimesHDR();
    updateAmbientLightFactor();
    return 0;
  }
  if (c.currentMode == 1) send_intg_time(*this, time);
  c.integrationTime3D = static_cast<int>(time);
  const int t = static_cast<int>(time);
  // Up to addArgMinTime the threshold is flat at addArgMin, then it rises along the line. With the
  // defaults, 700 gives 80 + 550 * 0.10811 = 139.46, stored as 139, and 150 gives 80.
  c.dcsAddThreshold = t > c.addArgMinTime ? to_int(c.addArgMin + (t - c.addArgMinTime) * c.addArgGain) : c.addArgMin;
  updateAmbientLightFactor();
  return 0;
}

// Both HDR times are programmed again, because they share one multiplier and a change of one can
// alter the count of the other.
int Chip::configSetIntegrationTime3DHDR(unsigned time) {
  if (time > kMax3D) return -1;
  config.integrationTime3DHDR = static_cast<int>(time);
  configSetIntegrationTimesHDR();
  return 0;
}

// Sends the time as it is, without a range check and without touching the mirror, so the next mode
// or frequency change may replace it.
int Chip::configSetIntegrationTime(unsigned time) {
  send_intg_time(*this, time);
  return 0;
}

// Both times are expressed as a 16-bit count of modulation clocks, repeated by a common
// multiplier.
void Chip::configSetIntegrationTimesHDR() {
  Config &c = config;
  const double tmod = tModClk();
  if (tmod <= 0.0) return;  // clock registers unreadable: nothing sensible to program
  c.tModClkNs = tmod;
  // The longest time one 16-bit count can span, in microseconds: a period of 20.83 ns gives about
  // 1365.
  c.hdrGranularityUs = tmod * 65536.0 / 1000.0;
  const double t1 = c.integrationTime3D, t2 = c.integrationTime3DHDR;
  // The longer time decides the multiplier, so that both counts fit 16 bits. For 700 and 4000 at a
  // granularity of 1365.33, the quotients plus one truncate to 1 and 3, so the multiplier is 3 and
  // the counts come to about 11199 and 63999.
  const int m = std::max(to_int(t1 / c.hdrGranularityUs + 1), to_int(t2 / c.hdrGranularityUs + 1));
  const auto count = [&](double t) {
    // A time of 0 gives a count of 0, and the clamp keeps rounding at the edges from leaving the
    // 16 bits.
    return t > 0 ? std::clamp(to_int(t / m * 1000.0 / tmod - 1), 0, 0xFFFF) : 0;
  };
  const int n1 = count(t1), n2 = count(t2);
  // 0x9E-0x9F second count, 0xA0-0xA1 multiplier, 0xA2-0xA3 first count.
  const std::array<uint8_t, 6> b = {static_cast<uint8_t>(n2 >> 8), static_cast<uint8_t>(n2),
                                    static_cast<uint8_t>(m >> 8),  static_cast<uint8_t>(m),
                                    static_cast<uint8_t>(n1 >> 8), static_cast<uint8_t>(n1)};
  write(kRegHdrCount, b);
}

// Equal end-point times leave the gain as it was: the line through one
// point has no slope to compute.
int Chip::configSetAddArgMin(int value) {
  Config &c = config;
  // The end point is tied to the 3D integration time in force, so that time has to be set before
  // this call. The threshold follows the new line only at the next configSetIntegrationTime3D with
  // HDR off.
  c.addArgMinTime = c.integrationTime3D;
  c.addArgMin = value;
  if (c.addArgMaxTime != c.addArgMinTime)
    c.addArgGain = static_cast<double>(c.addArgMax - value) / (c.addArgMaxTime - c.addArgMinTime);
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] gain: %s \n", "configSetAddArgMin", Fixed(c.addArgGain, 4).text);
  return value;
}

int Chip::configSetAddArgMax(int value) {
  Config &c = config;
  // As for the lower end point, the current 3D time is taken. With 80 at 150 as the lower point,
  // 280 at 2000 gives 200 / 1850 = 0.10811, the default gain.
  c.addArgMaxTime = c.integrationTime3D;
  c.addArgMax = value;
  if (c.addArgMaxTime != c.addArgMinTime)
    c.addArgGain = static_cast<double>(value - c.addArgMin) / (c.addArgMaxTime - c.addArgMinTime);
  vx_log(VEXIL_LOG_DBG, "DBG", "[%s] gain: %s \n", "configSetAddArgMax", Fixed(c.addArgGain, 4).text);
  return value;
}

// The count is mirrored because configLoad writes it again on entering mode 1. Only two bits reach
// the register, so the useful range is 1 to 4.
void Chip::configSetDCS(int count) {
  config.nDCSTOF = static_cast<uint8_t>(count);
  modify(kRegSequencer, 0x30, static_cast<uint8_t>(((count - 1) & 3) << 4));
}

// Register 0x92 is shared: bits 0-2 hold the polynomial selector, bit 3 HDR, bits 4-5 the DCS
// count and bit 6 this flag. Each setter therefore changes only its own bits.
void Chip::configSetMode(int flag) { modify(kRegSequencer, 0x40, flag != 0 ? 0x40 : 0); }

// The four DCS phase registers 0x22, 0x25, 0x28, 0x2B: one read of the span
// that holds them, then one write per register.
void Chip::modifyPhaseRegisters(uint8_t mask, const std::array<uint8_t, 4> &bits) {
  // Ten registers cover 0x22 to 0x2B, and the phase registers sit at offsets 0, 3, 6 and 9. The
  // ones between are read but not written back.
  std::array<uint8_t, 10> span{};
  read(kRegAbs[0], span);
  for (std::size_t i = 0; i < 4; ++i) {
    const uint8_t v = span[3 * i];
    write1(kRegAbs[i], static_cast<uint8_t>((v & ~mask) | (bits[i] & mask)));
  }
}

void Chip::configEnableABS(int flag) {
  config.absEnabled = flag != 0 ? 1 : 0;
  const uint8_t b = flag != 0 ? 0x30 : 0;
  modifyPhaseRegisters(0x30, {b, b, b, b});
}

// One register stands for all four, since configEnableABS gives them the same bits. Both bits must
// be set to count as on.
int Chip::configIsABS() { return (read1(kRegAbs[0]) & 0x30) == 0x30 ? 1 : 0; }

// The sensor is switched first, then the depth state and its corrections, then the integration
// counts, which are programmed for either state of the flag.
int Chip::configEnableHDR(int flag) {
  const int on = flag != 0 ? 1 : 0;
  readOutEnableHDR(on);
  depth.switches.hdr = on;
  vx::depth::transform_corrections(depth);
  configSetIntegrationTimesHDR();
  // A reference image from before the switch belongs to the other readout and must not be compared
  // with new frames.
  depth.filters.reference_taken = false;
  return on;
}

// Switches a part between its two variants, restarts the sensor and runs the whole start-up again.
// Settings that configInit sets, such as the correction flags, do not survive it.
int Chip::configRestart(bool flim) {
  Config &c = config;
  vx_log(VEXIL_LOG_DBG, "DBG",
         flim ? "[%s] ------------------restart FLIM---------------------\n"
              : "[%s] ---------------restart TOF--------------\n",
         flim ? "configRestartFLIM" : "configRestartTOF");
  // Types 2 and 4 become 3 and 5 for FLIM, and the reverse for time of flight. A part that already
  // has the wanted type skips the write and is only restarted.
  const bool change = flim ? (c.partType == 2 || c.partType == 4) : (c.partType == 3 || c.partType == 5);
  if (change) {
    const std::array<uint8_t, 2> cell = {0xFA, static_cast<uint8_t>(c.partType + (flim ? 1 : -1))};
    // This must come before the reset, as the part type is read back from the sensor only after
    // it.
    write(0x11, cell);
  }
  bootReset();
  // The identity is read again before configInit, which picks the image size by part type.
  setPartType(bootGetPartType());
  setPartVersion(bootGetPartVersion());
  c.icVersion = bootGetIcVersion();
  c.waferID = static_cast<uint16_t>(bootGetWaferID());
  c.chipID = static_cast<uint16_t>(bootGetChipID());
  bootNormalMode();
  // The illumination stays off while the sensor is being configured and comes back on only when
  // that is done.
  illumination(false);
  configInit();
  illumination(true);
  return 0;
}

// Both arguments are clamped: selector 0 counts as 1, choice 9 as 4. The polynomial written is
// returned, for example 0x402B for selector 1 and choice 0.
int Chip::pnSelectPolynomial(int selector, int choice) {
  const int s = std::clamp(selector, 1, 7);
  const int k = std::clamp(choice, 0, 4);
  modify(kRegSequencer, 0x07, static_cast<uint8_t>(s));
  const uint16_t poly = kPolynomials[s - 1][k];
  emitf("i2cData[0] = %X\n", poly >> 8);
  emitf("i2cData[1] = %X\n", poly & 0xFF);
  // The high byte goes to 0x8C and the low byte to 0x8D.
  write16(0x8C, poly);
  return poly;
}

// Bits 0 and 4 are set and cleared together, so the query below needs to look only at bit 4.
void Chip::readOutEnableHorizontalBinning(int flag) { modify(kRegReadout, 0x11, flag != 0 ? 0x11 : 0); }
int Chip::readOutIsHorizontalBinning() { return (read1(kRegReadout) >> 4) & 1; }
void Chip::readOutEnableVerticalBinning(int flag) { modify(kRegReadout, 0x20, flag != 0 ? 0x20 : 0); }
int Chip::readOutIsVerticalBinning() { return (read1(kRegReadout) >> 5) & 1; }
// The code sits in bits 2-3, so 3 is written as 0x0C. The binning bits of the same register are
// left alone.
void Chip::readOutSetRowReduction(int count) {
  modify(kRegReadout, 0x0C, static_cast<uint8_t>((count & 3) << 2));
}

void Chip::readOutEnableDualMGX(int flag) {
  const bool on = flag != 0;
  // readOutEnableHDR writes this same bit, so the later of the two calls decides it.
  modify(kRegReadout, 0x80, on ? 0x80 : 0);
  // Only the low half of the phase registers changes; the ABS bits in the upper half stay.
  modify(kRegAbs[0], 0x0F, on ? 0x4 : 0x0);
  modify(kRegAbs[1], 0x0F, on ? 0xE : 0x5);
}

void Chip::readOutEnableHDR(int flag) {
  const bool on = flag != 0;
  modify(kRegReadout, 0x80, on ? 0x80 : 0);
  // All four phase registers get a new low half for either state, again without touching the ABS
  // bits.
  modifyPhaseRegisters(0x0F, on ? std::array<uint8_t, 4>{0x0, 0x5, 0xA, 0xF} : std::array<uint8_t, 4>{0x4, 0x1, 0xE, 0xB});
  modify(kRegSequencer, 0x08, on ? 0x08 : 0);
}

// The window is taken unchecked; set_roi does the checking for the control interface. X takes two
// bytes, high byte first, and Y one: 4..323 by 6..125 is sent as 00 04 01 43 06 7D to 0x96 through
// 0x9B.
void Chip::readOutSetROI(unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
  Config &c = config;
  c.topLeftX = static_cast<uint16_t>(x0);
  c.bottomRightX = static_cast<uint16_t>(x1);
  c.topLeftY = static_cast<uint8_t>(y0);
  c.bottomRightY = static_cast<uint8_t>(y1);
  const std::array<uint8_t, 6> b = {static_cast<uint8_t>(c.topLeftX >> 8),     static_cast<uint8_t>(c.topLeftX),
                                    static_cast<uint8_t>(c.bottomRightX >> 8), static_cast<uint8_t>(c.bottomRightX),
                                    c.topLeftY,                                c.bottomRightY};
  write(kRegRoi, b);
}

void Chip::printChipParam() {
  // Leaves at once when debug logging is off, which spares the formatting of several dozen lines.
  if (!vx::log::enabled(VEXIL_LOG_DBG)) return;
  const Config &c = config;
  const char *fn = "printChipParam";
  const auto line = [&](const char *label, int v) {
    vx_log(VEXIL_LOG_DBG, "DBG", "[%s] %s: %d \n", fn, label, v);
  };
  const auto hex = [&](const char *label, int v) {
    vx_log(VEXIL_LOG_DBG, "DBG", "[%s] %s: 0x%x \n", fn, label, static_cast<unsigned>(v));
  };
  const auto head = [&](const char *text) { vx_log(VEXIL_LOG_DBG, "DBG", "[%s] %s\n", fn, text); };
  head("*** device type and IDs: ");
  line("chip_type", c.chip_type);
  line("icType", c.icVersion);
  line("partVersion", c.partVersion);
  line("waferID", c.waferID);
  line("chipID", c.chipID);
  line("sequencerVersion", c.sequencerVersion);
  hex("devAddress", c.devAddress);
  line("currentMode", c.currentMode);
  line("currentFreq", c.currentFreq);
  line("modulationFrequency", c.modulationFrequency);
  for (int i = 0; i < 7; ++i)
    vx_log(VEXIL_LOG_DBG, "DBG", "[%s] modulationFrequencies[%d]: %d \n", fn, i,
           c.modulationFrequencies[static_cast<std::size_t>(i)]);
  head("*** runtime settings: ");
  line("integrationTime2D", c.integrationTime2D);
  line("integrationTime3D", c.integrationTime3D);
  line("integrationTime3DHDR", c.integrationTime3DHDR);
  line("nDCSTOF", c.nDCSTOF);
  line("absEnabled", c.absEnabled);
  line("isFLIM", c.isFLIM);
  head("*** calibration/correction settings: ");
  line("correctionBGMode", c.correctionBGMode);
  line("enabledDRNU", c.enabledDRNU);
  line("enabledDRNU2", c.enabledDRNU2);
  line("enabledGrayscale", c.enabledGrayscale);
  line("enabledTemperatureCorrection", c.enabledTemperatureCorrection);
  line("enabledAmbientLightCorrection", c.enabledAmbientLightCorrection);
  head("*** Print level: ");
  line("gPrint", c.gPrint);
  head("*** trimming values for temperature readout level: ");
  hex("gX", c.gX);
  hex("gY", c.gY);
  line("gM", c.gM);
  line("gC", c.gC);
  line("gL", c.gL);
  line("gZ", c.gZ);
}

int Chip::print(int enable, int level, const char *fmt, va_list ap) {
  // Only the low byte of enable counts, so 0x100 is the same as off. A message is shown when its
  // level does not exceed gPrint.
  if ((enable & 0xFF) == 0 || config.gPrint < level || fmt == nullptr) return 0;
  char buf[516];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return 0;
  emit(buf);
  // vsnprintf reports the length the full text would have had, so a cut message has to be brought
  // back to the 515 characters that were written.
  return std::min<int>(n, static_cast<int>(sizeof buf) - 1);
}

// The caller provides room for 256 entries, one per register, each byte widened to 16 bits. On a
// failed read the buffer is not touched.
int Chip::dumpAllRegisters(uint16_t *out) {
  std::array<uint8_t, kRegisterCount> r{};
  if (!read(0, r)) return -1;
  std::copy(r.begin(), r.end(), out);
  return 0;
}

// Only the indices are reset; the slot memory, once allocated, is kept for reuse. An index of -1
// marks the empty queue.
void FrameQueue::init() {
  rear_ = front_ = -1;
  count_ = 0;
  error_ = 0;
}

// A full queue drops its oldest frame: the newest ones are what a reader
// wants, and front never points at a slot being overwritten.
int FrameQueue::enqueue(std::span<const uint8_t> bytes) {
  // The slot does not record a length, so a frame shorter than the one stored there before leaves
  // old bytes behind its end.
  if (bytes.size() > kSlotBytes) return 0;
  if (slots_.empty()) slots_.assign(kSlots, std::vector<uint8_t>(kSlotBytes));
  int slot;
  if (rear_ < 0) {
    slot = rear_ = front_ = 0;
    count_ = 1;
  } else {
    // With front 0, rear 3 and a count of 4, the new frame goes into slot 0, front moves to 1, and
    // the count stays at 4.
    slot = succ(rear_);
    if (count_ == static_cast<int>(kSlots)) front_ = succ(front_);
    else ++count_;
    rear_ = slot;
  }
  std::copy(bytes.begin(), bytes.end(), slots_[static_cast<std::size_t>(slot)].begin());
  return 1;
}

// Hands out a pointer into the queue's own slot, not a copy. The caller must be done with it
// before later frames reach that slot again, and must not free it.
int FrameQueue::dequeue(uint8_t **out) {
  if (count_ == 0 || out == nullptr) return 0;
  *out = slots_[static_cast<std::size_t>(front_)].data();
  // Taking the last frame sets both indices back to -1, which the next enqueue reads as empty and
  // starts again at slot 0.
  if (front_ == rear_) front_ = rear_ = -1;
  else front_ = succ(front_);
  count_ = std::max(count_ - 1, 0);
  return 1;
}

}  // namespace vx::chip

using vx::chip::current;

extern "C" {

// The flat functions act on the current chip; the device address is accepted in the signature and
// ignored.
VEXIL_API int configInit(int /*deviceAddress*/) { return VX_GUARDED(0, { return current().configInit(false); }); }
VEXIL_API int configInit_simulate(int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().configInit(true); });
}
VEXIL_API void configInitRegisters(int mode) { VX_GUARDED_VOID({ current().configInitRegisters(mode); }); }
VEXIL_API int configLoad(int mode, int /*deviceAddress*/) { return VX_GUARDED(0, { return current().configLoad(mode); }); }
VEXIL_API int configRestartTOF(void) { return VX_GUARDED(0, { return current().configRestart(false); }); }
VEXIL_API int configRestartFLIM(void) { return VX_GUARDED(0, { return current().configRestart(true); }); }
VEXIL_API int configLoadParameters(void) { return VX_GUARDED(0, { return current().configLoadParameters(); }); }
// Stores nothing and reports 0, as the parameters are constants set by configLoadParameters.
VEXIL_API int configSaveParameters(void) { return 0; }
VEXIL_API int configGetCurrentMode(void) { return VX_GUARDED(0, { return current().config.currentMode; }); }
VEXIL_API int configIsFLIM(void) { return VX_GUARDED(0, { return current().config.isFLIM; }); }
VEXIL_API int configGetModeCount(void) { return 3; }
VEXIL_API int configIsEnabledDRNUCorrection(void) { return VX_GUARDED(0, { return current().config.enabledDRNU; }); }
VEXIL_API int configIsEnabledGrayscaleCorrection(void) {
  return VX_GUARDED(0, { return current().config.enabledGrayscale; });
}
VEXIL_API int configIsEnabledTemperatureCorrection(void) {
  return VX_GUARDED(0, { return current().config.enabledTemperatureCorrection; });
}
VEXIL_API int configIsEnabledAmbientLightCorrection(void) {
  return VX_GUARDED(0, { return current().config.enabledAmbientLightCorrection; });
}
VEXIL_API uint8_t configGetGX(void) { return VX_GUARDED(uint8_t{0}, { return current().config.gX; }); }
VEXIL_API uint8_t configGetGY(void) { return VX_GUARDED(uint8_t{0}, { return current().config.gY; }); }
VEXIL_API uint8_t configGetGM(void) { return VX_GUARDED(uint8_t{0}, { return current().config.gM; }); }
VEXIL_API uint8_t configGetGC(void) { return VX_GUARDED(uint8_t{0}, { return current().config.gC; }); }
VEXIL_API uint8_t configGetGL(void) { return VX_GUARDED(uint8_t{0}, { return current().config.gL; }); }
VEXIL_API int configGetGZ(void) { return VX_GUARDED(0, { return current().config.gZ; }); }

VEXIL_API int configSetModulationFrequency(int index, int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().configSetModulationFrequency(index); });
}
VEXIL_API void configSetModulationFrequency_simulate(int index) {
  VX_GUARDED_VOID({ current().configSetModulationFrequencySimulate(index); });
}
VEXIL_API int configGetModulationFrequency(void) {
  return VX_GUARDED(0, { return current().config.modulationFrequency; });
}
VEXIL_API int configGetModFreqMode(void) { return VX_GUARDED(0, { return current().config.currentFreq; }); }
// The pointer leads into the current chip's own table of seven entries. It shows later
// recalculations, and it must not be used after that chip is destroyed.
VEXIL_API uint16_t *configGetModulationFrequencies(void) {
  return VX_GUARDED(static_cast<uint16_t *>(nullptr), { return current().config.modulationFrequencies.data(); });
}
VEXIL_API int configFindModulationFrequencies(void) {
  return VX_GUARDED(0, { return static_cast<int>(current().configFindModulationFrequencies(false)); });
}
VEXIL_API int configFindModulationFrequencies_simulate(void) {
  return VX_GUARDED(0, { return static_cast<int>(current().configFindModulationFrequencies(true)); });
}
// Must agree with the size of the modulationFrequencies array.
VEXIL_API int configGetModFreqCount(void) { return 7; }

VEXIL_API int configSetIntegrationTime2D(unsigned time) {
  return VX_GUARDED(-1, { return current().configSetIntegrationTime2D(time); });
}
VEXIL_API int configSetIntegrationTime3D(unsigned time) {
  return VX_GUARDED(-1, { return current().configSetIntegrationTime3D(time); });
}
VEXIL_API int configSetIntegrationTime3DHDR(unsigned time) {
  return VX_GUARDED(-1, { return current().configSetIntegrationTime3DHDR(time); });
}
VEXIL_API int configSetIntegrationTime(unsigned time) {
  return VX_GUARDED(-1, { return current().configSetIntegrationTime(time); });
}
VEXIL_API void configSetIntegrationTimesHDR(void) { VX_GUARDED_VOID({ current().configSetIntegrationTimesHDR(); }); }
VEXIL_API int configGetIntegrationTime2D(void) { return VX_GUARDED(0, { return current().config.integrationTime2D; }); }
VEXIL_API int configGetIntegrationTime3D(void) { return VX_GUARDED(0, { return current().config.integrationTime3D; }); }
VEXIL_API int configGetIntegrationTime3DHDR(void) {
  return VX_GUARDED(0, { return current().config.integrationTime3DHDR; });
}
VEXIL_API int configGetImagingTime(void) { return 15000; }
VEXIL_API int configEnableHDR(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().configEnableHDR(flag); });
}
VEXIL_API int configIsHDR(void) { return VX_GUARDED(0, { return current().depth.switches.hdr; }); }

VEXIL_API int configEnableAddArg(int value) { return VX_GUARDED(0, { return current().config.addArgEnabled = value; }); }
VEXIL_API int configStatusEnableAddArg(void) { return VX_GUARDED(0, { return current().config.addArgEnabled; }); }
// The value holds until the next configSetIntegrationTime3D with HDR off, which computes the
// threshold anew.
VEXIL_API int configSetDcsAdd_threshold(int value) {
  return VX_GUARDED(0, { return current().config.dcsAddThreshold = value; });
}
VEXIL_API int configGetDcsAdd_threshold(void) { return VX_GUARDED(0, { return current().config.dcsAddThreshold; }); }
VEXIL_API int configSetAddArgMin(int value) { return VX_GUARDED(0, { return current().configSetAddArgMin(value); }); }
VEXIL_API int configSetAddArgMax(int value) { return VX_GUARDED(0, { return current().configSetAddArgMax(value); }); }

VEXIL_API void configSetDCS(int count, int /*deviceAddress*/) { VX_GUARDED_VOID({ current().configSetDCS(count); }); }
VEXIL_API void configSetMode(int flag, int /*deviceAddress*/) { VX_GUARDED_VOID({ current().configSetMode(flag); }); }
VEXIL_API void configEnableABS(int flag, int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().configEnableABS(flag); });
}
VEXIL_API int configIsABS(int /*deviceAddress*/) { return VX_GUARDED(0, { return current().configIsABS(); }); }
VEXIL_API int pnSelectPolynomial(int selector, int choice, int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().pnSelectPolynomial(selector, choice); });
}

// The readOut functions from here on program the sensor and its mirror only. The api functions for
// binning, row reduction and the window also update the depth geometry, which otherwise keeps its
// former size.
VEXIL_API void readOutEnableHorizontalBinning(int flag, int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().readOutEnableHorizontalBinning(flag); });
}
VEXIL_API int readOutIsHorizontalBinning(int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().readOutIsHorizontalBinning(); });
}
VEXIL_API void readOutEnableVerticalBinning(int flag, int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().readOutEnableVerticalBinning(flag); });
}
VEXIL_API int readOutIsVerticalBinning(int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().readOutIsVerticalBinning(); });
}
// The code is masked to two bits and not clamped: 4 acts as 0 here, while apiSetRowReduction turns
// it into 3.
VEXIL_API void readOutSetRowReduction(int count, int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().readOutSetRowReduction(count); });
}
VEXIL_API void readOutEnableDualMGX(int flag, int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().readOutEnableDualMGX(flag); });
}
VEXIL_API void readOutEnableHDR(int flag, int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().readOutEnableHDR(flag); });
}
VEXIL_API void readOutSetROI(unsigned topLeftX, unsigned bottomRightX, unsigned topLeftY, unsigned bottomRightY,
                             int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().readOutSetROI(topLeftX, bottomRightX, topLeftY, bottomRightY); });
}
VEXIL_API uint16_t readOutGetTopLeftX(void) { return VX_GUARDED(uint16_t{0}, { return current().config.topLeftX; }); }
VEXIL_API uint16_t readOutGetBottomRightX(void) {
  return VX_GUARDED(uint16_t{0}, { return current().config.bottomRightX; });
}
VEXIL_API uint8_t readOutGetTopLeftY(void) { return VX_GUARDED(uint8_t{0}, { return current().config.topLeftY; }); }
VEXIL_API uint8_t readOutGetBottomRightY(void) {
  return VX_GUARDED(uint8_t{0}, { return current().config.bottomRightY; });
}

VEXIL_API int configGetSysClk(void) { return VX_GUARDED(0, { return current().sysClk(); }); }
VEXIL_API double configGetTModClk(void) { return VX_GUARDED(0.0, { return current().tModClk(); }); }
VEXIL_API double configGetTPLLClk(void) { return VX_GUARDED(0.0, { return current().tPllClk(); }); }

VEXIL_API void printChipParam(void) { VX_GUARDED_VOID({ current().printChipParam(); }); }
VEXIL_API int configSetPrint(int level) { return VX_GUARDED(0, { return current().config.gPrint = level; }); }
VEXIL_API int configPrint(void) { return VX_GUARDED(0, { return current().config.gPrint; }); }
// The null test is made here because the method copies into the buffer without one.
VEXIL_API int dumpAllRegisters(int /*deviceAddress*/, uint16_t *out) {
  return VX_GUARDED(-1, { return out != nullptr ? current().dumpAllRegisters(out) : -1; });
}

}  // extern "C"
