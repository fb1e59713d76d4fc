// The control interface of the depth computation: offsets, corrections,
// calibration settings, Kalman filter, FLIM, image filters and the image
// pipelines.
#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>

#include <chip/api.h>
#include "chip/api_support.h"
#include "core/arg_check.h"
#include "core/guard.h"
#include "depth/calib_files.h"
#include "depth/depth.h"

namespace vx::chip {
namespace {

using vx::depth::DepthState;

// The configuration mirror says which corrections are in force; it follows
// the depth pipeline's switches so that its getters stay true.
int mirror_corrections(Chip &c, const DepthState &s) {
  // drnu_mode can hold more than on and off, so any non-zero mode is folded to 1 for the getters.
  c.config.enabledDRNU = s.cal.drnu_mode != 0 ? 1 : 0;
  c.config.enabledTemperatureCorrection = s.cal.temperature_enabled != 0 ? 1 : 0;
  c.config.enabledAmbientLightCorrection = s.switches.ambient_light ? 1 : 0;
  // The constant 0 lets the exported setters return this call directly as their success code.
  return 0;
}

// The value truncated toward zero, when it is finite and fits an int.
bool to_int(double v, int &out) {
  // Truncating first lets 2147483647.5 pass as INT_MAX. The tests must come before the cast, since
  // converting NaN or an out-of-range double to int is undefined; on refusal out is left as it
  // was.
  const double t = std::trunc(v);
  if (!std::isfinite(t) || t < INT_MIN || t > INT_MAX) return false;
  out = static_cast<int>(t);
  return true;
}

// Turns the depth module's accepted-or-refused answer into the interface's 0 or -1.
int ok(bool accepted) { return accepted ? 0 : -1; }

// "%2.2f" in the C locale, whatever LC_NUMERIC the application set.
void print_speed(double v) {
  char text[48];
  // One byte is held back for the terminator. 299792458 prints as "299792458.00"; a value such as
  // 1e300 needs more digits than the buffer holds, so to_chars reports an error and the text
  // becomes empty.
  const auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 2);
  *(r.ec == std::errc() ? r.ptr : text) = '\0';
  emitf("apiSetSpeedOflight: %s\n", text);
}

// The pipelines always hand out their image; a caller may not want it.
template <class Pipeline>
int run_pipeline(uint16_t **image, Pipeline &&pipeline) {
  // A null image is replaced by this local pointer, so the pipeline still runs in full and has
  // somewhere to put its result.
  uint16_t *unused = nullptr;
  return pipeline(current().depth, image != nullptr ? image : &unused);
}

// The index selects the FLIM time: 1 is the flash width, 2 the flash delay, 3 to 6 are T1 to T4
// and 7 is TREP. The exported setters below must keep to this numbering.
int flim_delay(int index, unsigned value) { return current().flimSetDelay(index, value); }

}  // namespace
}  // namespace vx::chip

using vx::chip::current;
using vx::depth::DepthState;

extern "C" {

// The offset is given in centimetres. The getter below reads the default offset, not a copy of
// this argument.
VEXIL_API int apiSetOffset(int offset, int /*deviceAddress*/) {
  return VX_GUARDED(0, { return vx::depth::set_offset_cm(current().depth, offset); });
}
VEXIL_API int apiGetOffset(int /*deviceAddress*/) {
  return VX_GUARDED(0, { return vx::depth::default_offset_cm(current().depth); });
}
VEXIL_API int apiEnableDefaultOffset(int flag) {
  return VX_GUARDED(0, { return vx::depth::enable_default_offset(current().depth, flag); });
}
// Capacity counts int16_t elements. It is checked before the span is built, because a negative
// value cast to size_t would become an enormous length.
VEXIL_API int apiGetBadPixels(int16_t *out, int capacity) {
  return VX_GUARDED(-1, {
    const char *fn = "apiGetBadPixels";
    if (!vx::core::in_range(fn, "capacity", capacity, 0, INT_MAX) || !vx::core::has_buffer(fn, "out", out, capacity))
      return -1;
    return vx::depth::get_bad_pixels(current().depth, std::span<int16_t>(out, static_cast<std::size_t>(capacity)));
  });
}
VEXIL_API int apiCalibrateGrayscale(int value) {
  return VX_GUARDED(-1, { return vx::depth::calibrate_gray(current().depth, value); });
}
// Any non-zero flag turns the correction on. Offset and gain are separate switches, so either can
// be used without the other.
VEXIL_API int apiCorrectGrayscaleOffset(int flag) {
  return VX_GUARDED(0, {
    current().depth.gray.offset_on = flag != 0;
    return 0;
  });
}
VEXIL_API int apiCorrectGrayscaleGain(int flag) {
  return VX_GUARDED(0, {
    current().depth.gray.gain_on = flag != 0;
    return 0;
  });
}
// The mirror is refreshed from the depth state after the call, not from the argument, so the
// getter reports the mode actually in force.
VEXIL_API int apiCorrectDRNU(int value) {
  return VX_GUARDED(0, {
    DepthState &s = current().depth;
    vx::depth::set_drnu_mode(s, value, true);
    return vx::chip::mirror_corrections(current(), s);
  });
}
// Follows the same order as the DRNU setter: change the depth state first, then copy its switches
// to the mirror.
VEXIL_API int apiCorrectTemperature(int value) {
  return VX_GUARDED(0, {
    DepthState &s = current().depth;
    vx::depth::set_temperature_enabled(s, value, true);
    return vx::chip::mirror_corrections(current(), s);
  });
}
// The switch is set directly here, so mirror_corrections must follow or
// apiIsEnabledAmbientLightCorrection would keep the old answer.
VEXIL_API int apiCorrectAmbientLight(int value) {
  return VX_GUARDED(0, {
    DepthState &s = current().depth;
    s.switches.ambient_light = value != 0;
    return vx::chip::mirror_corrections(current(), s);
  });
}
// Reads the mirror, which holds 0 or 1 and not the mode number passed to apiCorrectDRNU.
VEXIL_API int apiIsEnabledDRNUCorrection(void) { return VX_GUARDED(0, { return current().config.enabledDRNU; }); }
VEXIL_API int apiIsEnabledGrayscaleCorrection(void) {
  return VX_GUARDED(0, { return current().config.enabledGrayscale; });
}
VEXIL_API int apiIsEnabledTemperatureCorrection(void) {
  return VX_GUARDED(0, { return current().config.enabledTemperatureCorrection; });
}
VEXIL_API int apiIsEnabledAmbientLightCorrection(void) {
  return VX_GUARDED(0, { return current().config.enabledAmbientLightCorrection; });
}

// Calibration settings live in the chip's state only: there is no
// parameter file to save them to. The delay is kept in microseconds.
VEXIL_API int apiSetDRNUDelay(int milliseconds) {
  // The limit keeps the product within int: 2147483 ms becomes 2147483000 us, while 2147484 ms
  // would overflow. A refused value leaves the old delay.
  return VX_GUARDED(-1, {
    if (milliseconds < 0 || milliseconds > INT_MAX / 1000) return -1;
    current().depth.cal.drnu_delay_us = milliseconds * 1000;
    return 0;
  });
}
VEXIL_API int apiSetDRNUDiffTemp(double degrees) {
  // Kept in whole tenths of a degree, truncated toward zero: 2.57 becomes 25. NaN, infinities and
  // values too large for an int return -1 and change nothing.
  return VX_GUARDED(-1, {
    int tenths = 0;
    if (!vx::chip::to_int(degrees * 10.0, tenths)) return -1;
    current().depth.cal.drnu_diff_temp = tenths;
    return 0;
  });
}
// Each calibration step divides by the number of frames it averaged.
VEXIL_API int apiSetDRNUAverage(int frames) {
  // On success the result is the frame count itself, not 0, so callers should test for -1.
  return VX_GUARDED(-1, {
    if (frames < 1) return -1;
    return current().depth.cal.drnu_average = frames;
  });
}
VEXIL_API int apiSetTempCoef(double value) {
  // There are two coefficients, slot 1 for upper-aligned parts and slot 0 for the rest. Only the
  // slot of the current part type is written, so the part type must be settled before this call.
  return VX_GUARDED(-1, {
    if (!std::isfinite(value)) return -1;
    const bool epc635 = vx::depth::upper_aligned_part(current().config.partType);
    current().depth.cal.temp_coef[epc635 ? 1 : 0] = value;
    return 0;
  });
}
// Ranges and offsets divide by the speed of light.
VEXIL_API int apiSetSpeedOfLight(double metresPerSecond) {
  // The value is printed before it is checked, so refused ones show up in the output too. The
  // negated comparison also catches NaN. Half the speed is stored because light covers the
  // distance twice: 299792458 is kept as 149896229.
  return VX_GUARDED(-1, {
    vx::chip::print_speed(metresPerSecond);
    if (!(metresPerSecond > 0.0) || !std::isfinite(metresPerSecond)) return -1;
    current().depth.cal.speed_of_light_div2 = metresPerSecond * 0.5;
    return 0;
  });
}
// Returns the stored half, so a caller wanting the speed of light has to double it.
VEXIL_API double apiGetSpeedOfLightDev2(void) {
  return VX_GUARDED(0.0, { return current().depth.cal.speed_of_light_div2; });
}
// A 3D integration time of 0 has no root to scale by: the factor in use stays.
VEXIL_API int apiSetAmbientLightFactor(int factor) {
  // The unscaled factor is handed over first, even when the call then returns -1 for the
  // integration time. The working factor is divided by the root of that time: factor 100 at time
  // 400 gives 5.
  return VX_GUARDED(-1, {
    DepthState &s = current().depth;
    vx::depth::set_ambient_factor_org(s, factor);
    const int t = current().config.integrationTime3D;
    if (t <= 0) return -1;
    return vx::chip::ok(vx::depth::set_ambient_factor(s, factor / std::sqrt(static_cast<double>(t))));
  });
}
// Returns the level just stored, not a status.
VEXIL_API int apiPrint(int level) { return VX_GUARDED(level, { return current().config.gPrint = level; }); }

// A value the filter refuses is reported, not taken for success.
VEXIL_API int apiEnableKalman(int flag) {
  return VX_GUARDED(0, {
    vx::depth::kalman_enable(current().depth, flag);
    return 0;
  });
}
VEXIL_API int apiSetKalmanKdiff(double kdiff) {
  return VX_GUARDED(-1, { return vx::chip::ok(vx::depth::set_kalman_kdiff(current().depth, kdiff)); });
}
VEXIL_API int apiSetKalmanK(double k) {
  return VX_GUARDED(-1, { return vx::chip::ok(vx::depth::set_kalman_k(current().depth, k)); });
}
VEXIL_API int apiSetKalmanQ(double q) {
  return VX_GUARDED(-1, { return vx::chip::ok(vx::depth::set_kalman_q(current().depth, q)); });
}
// Both thresholds and the check count are stored as given and always report 0, unlike K, Kdiff and
// Q, which the filter can refuse.
VEXIL_API int apiSetKalmanThreshold(int value) {
  return VX_GUARDED(0, {
    current().depth.kalman.threshold1 = value;
    return 0;
  });
}
VEXIL_API int apiSetKalmanThreshold2(int value) {
  return VX_GUARDED(0, {
    current().depth.kalman.threshold2 = value;
    return 0;
  });
}
VEXIL_API int apiSetKalmanNumCheck(int value) {
  return VX_GUARDED(0, {
    current().depth.kalman.num_check = value;
    return 0;
  });
}

VEXIL_API int apiFLIMSetFlashWidth(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(1, value); }); }
VEXIL_API int apiFLIMSetFlashDelay(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(2, value); }); }
VEXIL_API int apiFLIMSetT1(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(3, value); }); }
VEXIL_API int apiFLIMSetT2(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(4, value); }); }
VEXIL_API int apiFLIMSetT3(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(5, value); }); }
VEXIL_API int apiFLIMSetT4(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(6, value); }); }
VEXIL_API int apiFLIMSetTREP(unsigned value) { return VX_GUARDED(-1, { return vx::chip::flim_delay(7, value); }); }
// Returns what flimSetRepetitions reports, as an int, so the result is not a 0 or -1 status.
VEXIL_API int apiFLIMSetRepetitions(unsigned value) {
  return VX_GUARDED(0, { return static_cast<int>(current().flimSetRepetitions(value)); });
}
VEXIL_API unsigned apiFLIMGetStep(void) { return VX_GUARDED(0u, { return current().flimGetStep(); }); }
// Sets the FLIM offset switch, which is separate from the grayscale one; the message shows the raw
// argument, while the switch keeps only zero or non-zero.
VEXIL_API int apiCorrectFlimOffset(int value) {
  return VX_GUARDED(0, {
    vx::chip::print(1, 1, "correctFlimOffset %d\n", value);
    current().depth.gray.flim_offset_on = value != 0;
    return 0;
  });
}
VEXIL_API int apiCorrectFlimGain(int value) {
  return VX_GUARDED(0, {
    vx::chip::print(1, 1, "correctFlimGain %d\n", value);
    current().depth.gray.flim_gain_on = value != 0;
    return 0;
  });
}
// Only the exact text "mga" selects gate 0; any other string, and null, selects 1. Null is tested
// first because a string_view cannot be built from it.
VEXIL_API int apiCalibrateFlim(const char *gate) {
  return VX_GUARDED(-1, {
    const bool mga = gate != nullptr && std::string_view(gate) == "mga";
    return vx::depth::calibrate_flim(current().depth, mga ? 0 : 1);
  });
}
VEXIL_API int apiIsFlimCorrectionAvailable(void) {
  return VX_GUARDED(0, { return current().depth.gray.flim_available ? 1 : 0; });
}

// Hands back the flag as received, so 5 returns 5 although the switch only records that it is on.
VEXIL_API int apiEnableImageCorrection(int flag) {
  return VX_GUARDED(0, {
    current().depth.filters.correction = flag != 0;
    return flag;
  });
}
// The result comes from set_pictures, so read it rather than assume the requested count was taken.
VEXIL_API int apiSetImageAveraging(unsigned count) {
  return VX_GUARDED(0, { return static_cast<int>(vx::depth::set_pictures(current().depth, count)); });
}
VEXIL_API int apiSetImageProcessing(unsigned mode) {
  return VX_GUARDED(-1, { return vx::depth::set_processing(current().depth, mode); });
}
VEXIL_API int apiSetImageDifferenceThreshold(int threshold) {
  return VX_GUARDED(-1, { return vx::depth::set_difference_threshold(current().depth, threshold); });
}

// This and the getters below run their pipeline on the current chip's depth state on each call.
// Passing null for image is allowed and yields just the return value.
VEXIL_API int apiGetBWSorted(uint16_t **image) {
  return VX_GUARDED(0, { return vx::chip::run_pipeline(image, vx::depth::gray_pipeline); });
}
VEXIL_API int apiGetDCSSorted(uint16_t **image) {
  return VX_GUARDED(0, { return vx::chip::run_pipeline(image, vx::depth::dcs_sorted); });
}
// distance_sorted takes an extra selector, so a lambda fixes it to fit run_pipeline's two-argument
// call; the combined getter below differs only in passing Kind::both.
VEXIL_API int apiGetDistanceSorted(uint16_t **image) {
  return VX_GUARDED(0, {
    return vx::chip::run_pipeline(
        image, [](DepthState &s, uint16_t **out) { return vx::depth::distance_sorted(s, vx::depth::Kind::distance, out); });
  });
}
VEXIL_API int apiGetAmplitudeSorted(uint16_t **image) {
  return VX_GUARDED(0, { return vx::chip::run_pipeline(image, vx::depth::amplitude_sorted); });
}
VEXIL_API int apiGetDistanceAndAmplitudeSorted(uint16_t **image) {
  return VX_GUARDED(0, {
    return vx::chip::run_pipeline(
        image, [](DepthState &s, uint16_t **out) { return vx::depth::distance_sorted(s, vx::depth::Kind::both, out); });
  });
}

}  // extern "C"
