// The control interface's configuration: mode, modulation, sequencer,
// integration times, thresholds, register access, identity, temperatures
// and the interface version.
#include <algorithm>
#include <array>
#include <cmath>

#include <chip/api.h>
#include "chip/api_support.h"
#include "core/guard.h"
#include "depth/depth.h"

namespace vx::chip {
namespace {

// Exposes the current chip's settings as plain calls that return values or status codes. Most
// setters go to the chip, its config mirror or its depth state, and several must update more than
// one so that capture and computation agree. Changes of mode, modulation frequency, pi delay or
// ABS also discard the reference of the difference filter. Register access goes straight to the
// bus and is the one place where the device address argument is used; elsewhere it is ignored.
constexpr int kMajor = 2, kMinor = 8, kPatch = 0;
// Ties these numbers to the public header: 2 * 10000 + 8 * 100 + 0 = 20800. Changing only one side
// stops the build.
static_assert(kMajor * 10000 + kMinor * 100 + kPatch == VX_CHIP_API_VERSION);

// Valid frequency indices are therefore 0 to 6.
constexpr int kModulationFrequencies = 7;
constexpr int kImagingTime = 15000;

// Callers use this after a change of capture settings, so a reference from before the change no
// longer counts as taken.
void difference_init(vx::depth::DepthState &s) { s.filters.reference_taken = false; }

int enable_pi_delay(Chip &c, int flag) {
  vx::depth::DepthState &s = c.depth;
  const int on = flag != 0 ? 1 : 0;
  // The count depends on both pi delay and the dual MGX switch. It is kept in the chip object,
  // then sent to the chip's configuration and to the depth side; all three must match or frames
  // would be interpreted with the wrong number of DCS.
  c.apiDcsCount = dcs_count(on != 0, s.switches.dual_mgx != 0);
  c.configSetDCS(c.apiDcsCount);
  vx::depth::pru_set_dcs(s, c.apiDcsCount);
  s.switches.pi_delay = on;
  difference_init(s);
  return on;
}

int set_integration(int time, int (Chip::*set)(unsigned)) {
  // Negative times are stopped before the cast, which would turn -1 into 4294967295. The member
  // pointer lets the 2D, 3D and HDR setters share this check.
  if (time < 0) return -1;
  return (current().*set)(static_cast<unsigned>(time));
}

// Tenths of a degree as a signed 16-bit value; 0x7FFF stands for no
// finite reading, as the sensor readouts report it.
uint16_t tenths(double degrees) {
  // 25.37 degrees becomes 253, and -1.25 becomes -12, stored as 0xFFF4. The finite test comes
  // before the clamp, and the clamp before the cast, because casting a double that does not fit is
  // undefined.
  const double t = std::trunc(degrees * 10.0);
  if (!std::isfinite(t)) return 0x7FFF;
  return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(t, -32768.0, 32767.0)));
}

}  // namespace
}  // namespace vx::chip

using vx::chip::current;

extern "C" {

// Only mode 1 loads configuration 1; every other value loads 0. The current DCS count is passed
// along, and the mode is returned as given.
VEXIL_API int apiLoadConfig(int mode, int /*deviceAddress*/) {
  return VX_GUARDED(mode, {
    vx::chip::Chip &c = current();
    c.load_mode(mode == 1 ? 1 : 0, c.apiDcsCount);
    return mode;
  });
}

// Only positive flags select PN mode, so a negative flag means off here. The depth switch is set
// to the same value as the chip, and the result is the 0 or 1 that was applied.
VEXIL_API int apiSelectMode(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(-1, {
    const int pn = flag > 0 ? 1 : 0;
    current().configSetMode(pn);
    vx::depth::DepthState &s = current().depth;
    s.switches.pn = pn;
    vx::chip::difference_init(s);
    return pn;
  });
}

VEXIL_API int apiSelectPolynomial(int selector, int choice, int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().pnSelectPolynomial(selector, choice); });
}

VEXIL_API int apiSetModulationFrequency(int index, int /*deviceAddress*/) {
  return VX_GUARDED(-1, {
    if (index < 0 || index >= vx::chip::kModulationFrequencies) return -1;
    current().configSetModulationFrequency(index);
    vx::chip::difference_init(current().depth);
    // The offsets belong to the calibration set of the new frequency.
    vx::depth::update_frequency(current().depth);
    return 0;
  });
}

// The pointer leads into the current chip's own config, not to a copy: writes through it change
// that table, and it must not outlive the chip.
VEXIL_API uint16_t *apiGetModulationFrequencies(void) {
  return VX_GUARDED(static_cast<uint16_t *>(nullptr), { return current().config.modulationFrequencies.data(); });
}

// Returns the normalised 0 or 1, whereas apiEnableABS hands back its flag unchanged.
VEXIL_API int apiEnablePiDelay(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::enable_pi_delay(current(), flag); });
}

VEXIL_API int apiEnableABS(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(flag, {
    current().configEnableABS(flag);
    vx::chip::difference_init(current().depth);
    return flag;
  });
}

// Time-of-flight and FLIM are two outcomes of the same restart; the boolean chooses FLIM.
VEXIL_API int apiTOF(void) {
  return VX_GUARDED(0, {
    current().configRestart(false);
    return 0;
  });
}

VEXIL_API int apiFLIM(void) {
  return VX_GUARDED(0, {
    current().configRestart(true);
    return 0;
  });
}

VEXIL_API int apiIsFLIM(void) { return VX_GUARDED(0, { return current().config.isFLIM; }); }
VEXIL_API int apiGetDcsCount(void) { return VX_GUARDED(0, { return current().apiDcsCount; }); }

VEXIL_API int apiSetIntegrationTime2D(int time, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::set_integration(time, &vx::chip::Chip::configSetIntegrationTime2D); });
}
VEXIL_API int apiSetIntegrationTime3D(int time, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::set_integration(time, &vx::chip::Chip::configSetIntegrationTime3D); });
}
VEXIL_API int apiSetIntegrationTime3DHDR(int time, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::set_integration(time, &vx::chip::Chip::configSetIntegrationTime3DHDR); });
}
// A fixed figure that does not follow the integration times set above.
VEXIL_API int apiGetImagingTime(void) { return vx::chip::kImagingTime; }
// Changes no setting; it returns the low 16 bits, so 0x12345 gives 0x2345.
VEXIL_API uint16_t apiSetEnableImaging(uint32_t value) { return static_cast<uint16_t>(value); }

VEXIL_API int apiEnableAddArgThreshold(int value) {
  return VX_GUARDED(0, { return current().config.addArgEnabled = value; });
}
VEXIL_API int apiSetAddArgThreshold(int value) {
  return VX_GUARDED(0, { return current().config.dcsAddThreshold = value; });
}
VEXIL_API int apiSetAddArgMin(int value) { return VX_GUARDED(0, { return current().configSetAddArgMin(value); }); }
VEXIL_API int apiSetAddArgMax(int value) { return VX_GUARDED(0, { return current().configSetAddArgMax(value); }); }
// The amplitude is stored for apiSetHysteresis, which reads it back, and the hysteresis thresholds
// are updated at once. Either setter can therefore be called first.
VEXIL_API int apiSetMinAmplitude(int amplitude) {
  return VX_GUARDED(amplitude, {
    vx::depth::DepthState &s = current().depth;
    s.geometry.min_amplitude = amplitude;
    vx::depth::hysteresis_update_thresholds(s, amplitude);
    return amplitude;
  });
}
VEXIL_API int apiGetMinAmplitude(void) {
  return VX_GUARDED(0, { return current().depth.geometry.min_amplitude; });
}
// The thresholds are built from the stored minimum amplitude plus this argument, so the amplitude
// need not be passed again.
VEXIL_API int apiSetHysteresis(int hysteresis) {
  return VX_GUARDED(0, {
    vx::depth::DepthState &s = current().depth;
    return vx::depth::hysteresis_set_thresholds(s, s.geometry.min_amplitude, hysteresis);
  });
}
VEXIL_API int apiEnableSaturation(int flag) {
  return VX_GUARDED(0, {
    current().depth.check.saturation_enabled = flag != 0;
    return flag;
  });
}
VEXIL_API int apiEnableAdcOverflow(int flag) {
  return VX_GUARDED(0, {
    current().depth.check.adc_enabled = flag != 0;
    return flag;
  });
}

// Success returns the number of registers requested, not 0; any non-zero bus result becomes -1.
VEXIL_API int apiReadRegister(int first, int count, uint8_t *values, int deviceAddress) {
  return VX_GUARDED(-1, {
    const int r = current().i2c(static_cast<unsigned>(deviceAddress), 'r', static_cast<unsigned>(first),
                                static_cast<unsigned>(count), values);
    return r == 0 ? count : -1;
  });
}

// The bus stages what it writes; the caller's bytes are only read.
VEXIL_API int apiWriteRegister(int first, int count, const uint8_t *values, int deviceAddress) {
  // The copy runs only for counts from 1 to the size of the array, so it cannot write past its
  // end. A null source is passed on as null, so that it does not look like a buffer of zeros.
  return VX_GUARDED(-1, {
    std::array<uint8_t, vx::chip::kRegisterCount> copy{};
    const bool fits = values != nullptr && count > 0 && count <= static_cast<int>(copy.size());
    if (fits) std::copy_n(values, count, copy.begin());
    const int r = current().i2c(static_cast<unsigned>(deviceAddress), 'w', static_cast<unsigned>(first),
                                static_cast<unsigned>(count), values != nullptr ? copy.data() : nullptr);
    return r == 0 ? count : -1;
  });
}

VEXIL_API int apiGetChipInfo(int /*deviceAddress*/, ChipInfo *info) {
  return VX_GUARDED(-1, { return info != nullptr ? current().chipInfoGetInfo(*info) : -1; });
}
VEXIL_API int apiGetIcVersion(void) { return VX_GUARDED(-1, { return current().config.icVersion; }); }
VEXIL_API int apiGetPartVersion(void) { return VX_GUARDED(-1, { return current().config.partVersion; }); }
// out must have room for VX_CHIP_API_TEMPERATURE_BYTES bytes, the size passed on for it.
VEXIL_API int apiGetTemperature(int /*deviceAddress*/, uint8_t *out) {
  return VX_GUARDED(0, { return current().temperatureGetTemperatures(out, VX_CHIP_API_TEMPERATURE_BYTES); });
}
// The result must be read as signed tenths: 0xFFF4 is -1.2 degrees, and 0x7FFF means no reading.
VEXIL_API uint16_t apiGetAveragedTemperature(int /*deviceAddress*/) {
  return VX_GUARDED(uint16_t{0x7FFF}, { return vx::chip::tenths(current().temperatureGetAveragedChipTemperature()); });
}

VEXIL_API int apiGetVersion(void) { return VX_CHIP_API_VERSION; }
VEXIL_API int apiGetMajor(void) { return vx::chip::kMajor; }
VEXIL_API int apiGetMinor(void) { return vx::chip::kMinor; }
VEXIL_API int apiGetPatch(void) { return vx::chip::kPatch; }
// Prints a line and echoes the low 16 bits of the argument, so 65537 comes back as 1.
VEXIL_API uint16_t apiTest(uint32_t value) {
  return VX_GUARDED(static_cast<uint16_t>(value), {
    vx::chip::emit("test... \n");
    return static_cast<uint16_t>(value);
  });
}

}  // extern "C"
