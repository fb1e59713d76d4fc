// The chip layer of one camera: register bus, identity, configuration
// mirror, temperatures and timing state. Each EPC camera owns one Chip; the
// flat C functions act on the current one (see registry below), so two
// cameras never share a configuration.
#pragma once

#include <array>
#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chip/chip_config.h"
#include "chip/chip_temperature.h"
#include "chip/epc_adapter.h"
#include "depth/chip_link.h"
#include "depth/depth_state.h"
#include "vexil.h"

namespace vx::chip {

// Register addresses are 8 bits: one transfer never runs past 0xFF.
inline constexpr unsigned kRegisterCount = 256;
inline constexpr int kDeviceAddress = 0x20;

// The sensor's configuration as the host last programmed it.
struct Config {
  // identity
  int chip_type = 0;
  int icVersion = 0;
  int partType = 0;
  int partVersion = 0;
  uint16_t waferID = 0;
  uint16_t chipID = 0;
  uint16_t sequencerVersion = 0;
  int devAddress = 0;
  // operation
  int currentMode = 0;
  int currentFreq = 2;
  int modulationFrequency = 12000;
  std::array<uint16_t, 7> modulationFrequencies{};
  int integrationTime2D = 700;
  int integrationTime3D = 700;
  int integrationTime3DHDR = 700;
  uint8_t nDCSTOF = 4;
  int absEnabled = 1;
  int isFLIM = 0;
  int correctionBGMode = 0;
  int enabledDRNU = 0;
  int enabledDRNU2 = 0;
  int enabledGrayscale = 0;
  int enabledTemperatureCorrection = 0;
  int enabledAmbientLightCorrection = 0;
  int gPrint = 0;
  uint8_t gX = 0, gY = 0, gM = 0, gC = 0, gL = 0;
  int gZ = 0;
  // HDR integration arithmetic of the last programming
  double tModClkNs = 0;
  double hdrGranularityUs = 0;
  // AddArg threshold: a line over the 3D integration time
  int addArgEnabled = 0;
  int dcsAddThreshold = 8000;
  int addArgMin = 80;
  int addArgMinTime = 150;
  int addArgMax = 280;
  int addArgMaxTime = 2000;
  double addArgGain = 0.10811;
  // readout window, inclusive sensor coordinates
  uint16_t topLeftX = 4;
  uint16_t bottomRightX = 323;
  uint8_t topLeftY = 6;
  uint8_t bottomRightY = 125;
};

struct Timing {
  uint16_t fineCtrlExt = 0;
  uint8_t coarseCtrlExt = 0;
  bool dllInitInProgress = false;
  int illuminationEnabled = 0;
  uint16_t flimRepetitions = 1;
  uint16_t flimFlashWidth = 0;
};

struct Temperatures {
  // Written by the thread that describes frames, read by the one that
  // converts them.
  std::atomic<int16_t> headerChip{0};
  std::atomic<uint16_t> headerIb{0};
  int lastTempChip = 0;
  int lastTempIllumination = 0;
  std::array<int, 2> illuminationAdcChannels{-1, -1};
  std::array<int16_t, 8> smoothing{};
  std::vector<uint16_t> grayscale = std::vector<uint16_t>(VX_CHIP_GRAYSCALE_PIXELS, 0);
};

// Four slots of one full raw frame each, allocated on first use.
class FrameQueue {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotBytes = 661248;
  void init();
  // Refuses copies larger than a slot (returns 0).
  int enqueue(std::span<const uint8_t> bytes);
  int dequeue(uint8_t **out);
  bool empty() const { return count_ == 0; }
  uint8_t error() const { return error_; }
  int succ(int index) const { return (index + 1) % static_cast<int>(kSlots); }
  int count() const { return count_; }

 private:
  std::vector<std::vector<uint8_t>> slots_;
  int rear_ = -1, front_ = -1, count_ = 0;
  uint8_t error_ = 0;
};

// Also the depth computation's link to this camera: the chip holds the
// camera's DepthState and binds it whenever it becomes current.
class Chip final : public vx::depth::ChipLink {
 public:
  // A chip not bound to any camera: register access fails as with no device.
  // The chip is the link of its own depth state from the start, so the
  // start-up's depth calls read this camera's settings.
  Chip() { depth.chip = this; }
  explicit Chip(vexil_dev_t *dev) : dev_(dev) { depth.chip = this; }
  ~Chip() override;
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  // A chip for `dev`, findable by vexil_chip_select until destroyed. The
  // caller owns it (an EPC driver instance, or the flat binding's table).
  static std::unique_ptr<Chip> create(vexil_dev_t *dev);

  vexil_dev_t *device() const { return dev_; }
  void set_device(vexil_dev_t *dev) { dev_ = dev; }

  // ---- register bus (i2c semantics; 0 or -1)
  int i2c(unsigned devAddress, int operation, unsigned reg, unsigned count, uint8_t *data);
  // Reads `out.size()` registers from `reg`; on failure `out` keeps what it held.
  bool read(unsigned reg, std::span<uint8_t> out);
  uint8_t read1(unsigned reg);
  bool write(unsigned reg, std::span<const uint8_t> bytes);
  bool write1(unsigned reg, uint8_t value);
  bool write16(unsigned reg, unsigned value);  // high byte first
  // Read-modify-write: bits in `mask` take `bits`.
  void modify(unsigned reg, uint8_t mask, uint8_t bits);
  void modifyPhaseRegisters(uint8_t mask, const std::array<uint8_t, 4> &bits);
  bool param_set(int id, std::span<const uint8_t> value);
  bool param_get(int id, vexil_param_t &out);

  // ---- adapter and identity
  int adapterInit();  // identity from parameter 7 and configInit; non-zero on success
  void applyCameraDefaults();
  bool owns_device = false;
  uint8_t extModEnable = 0;
  // DCS per time-of-flight frame that the pi-delay and dual-MGX switches of
  // the control interface chose.
  int apiDcsCount = 4;
  uint8_t frameValid = 0;
  int setPartType(int v);
  int setPartVersion(int v);
  uint8_t eepromRead(uint8_t cell);
  uint16_t eepromRead16(uint8_t cell);
  int chipInfoGetInfo(ChipInfo &info);
  int bootGetPartType();
  int bootGetPartVersion();
  int bootGetIcVersion();
  int bootGetWaferID();
  int bootGetChipID();
  void bootNormalMode();
  unsigned boot();
  void bootReset();

  // ---- configuration
  int configInit(bool simulate = false);
  void configInitRegisters(int mode);
  int configLoad(int mode);
  int configLoadParameters();
  // The ambient-light factor from its base and the 3D integration time.
  void updateAmbientLightFactor();
  // Bad-pixel map and difference reference after a change of the window.
  void geometryChanged();
  unsigned configFindModulationFrequencies(bool simulate = false);
  int configSetModulationFrequency(int index);
  void configSetModulationFrequencySimulate(int index);
  int configSetIntegrationTime2D(unsigned time);
  int configSetIntegrationTime3D(unsigned time);
  int configSetIntegrationTime3DHDR(unsigned time);
  int configSetIntegrationTime(unsigned time);
  void configSetIntegrationTimesHDR();
  int configSetAddArgMin(int value);
  int configSetAddArgMax(int value);
  void configSetDCS(int count);
  void configSetMode(int flag);
  void configEnableABS(int flag);
  int configIsABS();
  int configEnableHDR(int flag);
  int configRestart(bool flim);
  int pnSelectPolynomial(int selector, int choice);
  void readOutEnableHorizontalBinning(int flag);
  int readOutIsHorizontalBinning();
  void readOutEnableVerticalBinning(int flag);
  int readOutIsVerticalBinning();
  void readOutSetRowReduction(int count);
  void readOutEnableDualMGX(int flag);
  void readOutEnableHDR(int flag);
  void readOutSetROI(unsigned x0, unsigned x1, unsigned y0, unsigned y1);
  int sysClk();
  double tModClk();
  double tPllClk();
  void printChipParam();
  int print(int enable, int level, const char *fmt, va_list ap);
  int dumpAllRegisters(uint16_t *out);
  // The application layer's mode switch: mode 1 time of flight with
  // `tof_dcs` DCS, any other grayscale with one.
  void load_mode(int mode, int tof_dcs);

  // ---- temperatures
  int temperatureGetTemperatures(uint8_t *out, int capacity);
  int temperatureGetTemperature();
  int temperatureGetTemperatureRegister(SensorTemperatures &out);
  // Pixel-based readouts: each takes one frame of its own and puts the
  // sensor's configuration back before it returns.
  int temperatureGetTemperatureROI(SensorTemperatures &out);
  int temperatureGetTemperatureROI_EPC660_CHIP7(SensorTemperatures &out);
  int temperatureGetTemperature635(int16_t &out);
  double temperatureGetAveragedChipTemperature();
  void temperatureInit();
  int temperatureGetTemperatureIllumination(int16_t *out);
  int temperatureKalmanFilter(int16_t *values, int count);

  // ---- timing
  int dllDetermineAndSetDemodulationDelay();
  void dllResetDemodulationDelay();
  int dllBypassDLL(int flag);
  int dllInitialize();
  int dllLockAutomatically();
  int dllEnablePreheat(int flag);
  int illumination(bool on);
  int flimSetDelay(int index, unsigned value);
  unsigned flimSetRepetitions(unsigned count);
  void flimSkip(int bit, bool set);
  unsigned flimGetStep();

  // ---- the depth computation's view (vx::depth::ChipLink)
  vx::depth::ChipSettings settings() const override;
  int chip_temperature() override { return temperatureGetTemperature(); }
  vx::depth::FrameTemperatures frame_temperatures() const override;
  void write_register(uint8_t address, uint8_t value) override { write1(address, value); }
  bool capture_frame(std::span<uint16_t> samples, vexil_frame_info_t &info) override;
  void console(std::string_view text) override;
  std::span<const uint16_t> grayscale_image() override;
  bool load_mode(int mode) override;
  int flim_repetitions() override;
  int flim_flash_width() override;
  bool set_flim_flash(int repetitions, int width) override;

  Config config;
  vx::depth::DepthState depth;
  Timing timing;
  Temperatures temps;
  FrameQueue queue;

 private:
  class MeasurementFrame;
  // Copies an image into temps.grayscale, at most its size; returns the count.
  std::size_t keep_grayscale(std::span<const uint16_t> samples);

  vexil_dev_t *dev_ = nullptr;
};

// ---- which chip the flat functions act on

// The current chip: the one bound most recently by epc_adapter_init or
// chosen with vexil_chip_select, else the process-wide unbound chip.
Chip &current();
// Makes `chip` current (null: the unbound chip). Owners call it when the
// chip becomes the one the flat functions serve.
void make_current(Chip *chip);
// The chip bound to `dev` (flat-bound or registered by its owner), or null.
Chip *find(vexil_dev_t *dev);

// Makes a chip current for the scope's life, for calls that go through the
// flat functions; then the chip current before comes back (none when it was
// destroyed meanwhile).
class CurrentScope {
 public:
  explicit CurrentScope(Chip *chip);
  ~CurrentScope();
  CurrentScope(const CurrentScope &) = delete;
  CurrentScope &operator=(const CurrentScope &) = delete;

 private:
  Chip *previous_;
  vx::depth::DepthState *previous_depth_;
};

// External modulation of the camera bound next by the flat call.
void set_next_ext_mod(uint8_t flag);
uint8_t next_ext_mod();

// Called when `dev` is being closed: its flat-bound chip is released and
// no chip of it stays current.
void release_device(vexil_dev_t *dev);

// The flat binding: a chip the registry itself owns, or the chip the
// camera's driver already holds (initialised again, owned by the driver).
int adapter_init(vexil_dev_t *dev);
void adapter_uninit();

// ---- console output of the layer

// Writes `text` to the layer's sink (standard output unless redirected).
void emit(const char *text);
// printf-style, bounded; returns the length written.
int emitf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vemitf(const char *fmt, va_list ap);
// The depth pipeline's console print: nothing unless `enable` and the
// current chip's print level reach `level`; at most 515 characters.
int print(int enable, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Waits are given in microseconds; the platform sleeps whole milliseconds.
void wait_us(unsigned us);

// ---- pure arithmetic, shared with tests

int system_clock_khz(uint8_t reg81, uint8_t reg82);
// Bit length for the DLL fine value; `previous` for values >= 0x8000.
int dll_bit_length(unsigned x, int previous);
// The chip temperature of a parameter 15 value: the mean of the sensor
// values sent (part types 2, 3) or the first; 0 for none.
int mean_temperature(std::span<const uint8_t> value, int part_type);
// trunc((raw - offset) / slope + base) * 10, or 0x7FFF when not finite.
int16_t sensor_temperature(double raw, double offset, double slope, double base);

}  // namespace vx::chip
