/*
 * Chip layer: the flat control interface. One function per setting or
 * action, each running the configuration, readout, calculation and filter
 * functions of the other chip headers in a fixed order on the current chip
 * (see epc_adapter.h for binding and selection). Nothing is rolled back:
 * when a step fails, the steps after it still run.
 *
 * Results are plain integers: the value set, 0, or -1 where a function says
 * so. A deviceAddress argument is the sensor's bus address (0x20); it is
 * passed on to the register bus where a register is read or written
 * directly, and ignored elsewhere.
 *
 * Threads: one thread at a time per chip (the application's, or the EPC
 * driver's on the caller's thread); these change sensor and depth state
 * without locks. No function keeps a pointer it is given beyond the call.
 */
#ifndef VEXIL_CHIP_API_H
#define VEXIL_CHIP_API_H

#include <stdint.h>

#include "chip/epc_adapter.h"
#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Version of the chip control interface: major * 10000 + minor * 100 + patch. */
#define VX_CHIP_API_VERSION 20800
/** Bytes apiGetTemperature writes at most: four chip sensors and the illumination board. */
#define VX_CHIP_API_TEMPERATURE_BYTES 10

/* ==== readout geometry ====
   A geometry refresh maps the bad-pixel list onto the new window and takes
   a new reference frame for the difference filter. */

/**
 * Readout window, inclusive sensor coordinates: first column even and at
 * least 0, last column odd from 5 to 327; first row even and at least 0,
 * last row odd from 1 to 125 (rows per half); and at least 6 x column
 * reduction columns and 2 x row reduction rows. Programs the window, sizes
 * the image buffer and refreshes the geometry.
 * \returns 0; -1 with "bad x coordinates", "bad y coordinates" or
 * "size too small: min size = C x R" printed, nothing changed.
 */
VEXIL_API int apiSetROI(int topLeftX, int bottomRightX, int topLeftY, int bottomRightY, int deviceAddress);
/** Column binning on the sensor and halved columns in the image buffer. \returns the flag as 0 or 1. */
VEXIL_API int apiEnableHorizontalBinning(int flag, int deviceAddress);
/** Row binning; switching it on first sets row reduction code 1 unless the reduction is 4 or more,
 *  switching it off clears the row reduction. \returns the flag as 0 or 1. */
VEXIL_API int apiEnableVerticalBinning(int flag, int deviceAddress);
/** Row reduction code 0..3 (2^code; other counts are clamped). \returns the code set. */
VEXIL_API int apiSetRowReduction(int count, int deviceAddress);
/** Dual-MGX readout: sets the DCS count with the pi-delay switch (see apiGetDcsCount), reprograms the
 *  3D integration time and switches the depth pipeline. \returns the flag as 0 or 1. */
VEXIL_API int apiEnableDualMGX(int flag, int deviceAddress);
/** HDR readout, as configEnableHDR. \returns the flag as 0 or 1. */
VEXIL_API int apiEnableHDR(int flag, int deviceAddress);

/* ==== mode, modulation and sequencer ==== */

/** Mode 1 time of flight with apiGetDcsCount() DCS per frame; any other mode grayscale with one.
 *  \returns the mode passed. */
VEXIL_API int apiLoadConfig(int mode, int deviceAddress);
/** Modulation 0 sine, 1 pseudo-noise (negative counts as 0, positive as 1). \returns the mode set. */
VEXIL_API int apiSelectMode(int flag, int deviceAddress);
/** \returns the polynomial written, as pnSelectPolynomial. */
VEXIL_API int apiSelectPolynomial(int selector, int choice, int deviceAddress);
/** Modulation frequency index 0..6 of apiGetModulationFrequencies.
 *  \returns 0; -1 for another index (nothing changed). */
VEXIL_API int apiSetModulationFrequency(int index, int deviceAddress);
/** \returns the 7 frequencies (kHz) of the current chip; the chip owns them, valid while it is bound. */
VEXIL_API uint16_t *apiGetModulationFrequencies(void);
/** Four DCS per pixel (pi delay) or two; sets the DCS count with the dual-MGX switch.
 *  \returns the flag as 0 or 1. */
VEXIL_API int apiEnablePiDelay(int flag, int deviceAddress);
/** Background suppression on the four phase registers. \returns the flag passed. */
VEXIL_API int apiEnableABS(int flag, int deviceAddress);
/** Restart the sensor in time-of-flight or FLIM operation (configRestartTOF / FLIM). \returns 0. */
VEXIL_API int apiTOF(void);
VEXIL_API int apiFLIM(void);
VEXIL_API int apiIsFLIM(void);
/** DCS images per time-of-flight frame the switches chose: pi delay and dual MGX 2, pi delay only 4,
 *  dual MGX only 1, neither 2 (initially 4). */
VEXIL_API int apiGetDcsCount(void);

/* ==== integration and imaging ==== */

/** Integration times in microseconds. \returns 0; -1 for a negative time or one the
 *  configSetIntegrationTime... function refuses. */
VEXIL_API int apiSetIntegrationTime2D(int time, int deviceAddress);
VEXIL_API int apiSetIntegrationTime3D(int time, int deviceAddress);
VEXIL_API int apiSetIntegrationTime3DHDR(int time, int deviceAddress);
/** \returns 15000. */
VEXIL_API int apiGetImagingTime(void);
/** Does nothing. \returns the low 16 bits of `value`. */
VEXIL_API uint16_t apiSetEnableImaging(uint32_t value);

/* ==== thresholds and validity ==== */

VEXIL_API int apiEnableAddArgThreshold(int value);
VEXIL_API int apiSetAddArgThreshold(int value);
VEXIL_API int apiSetAddArgMin(int value);
VEXIL_API int apiSetAddArgMax(int value);
/** Minimum amplitude, also the hysteresis's upper threshold. \returns the amplitude. */
VEXIL_API int apiSetMinAmplitude(int amplitude);
VEXIL_API int apiGetMinAmplitude(void);
/** Hysteresis width below the minimum amplitude. \returns the width. */
VEXIL_API int apiSetHysteresis(int hysteresis);
/** \returns the flag passed. */
VEXIL_API int apiEnableSaturation(int flag);
VEXIL_API int apiEnableAdcOverflow(int flag);

/* ==== offsets, calibration and corrections ==== */

/** Distance offset in centimetres at the current modulation frequency. \returns the offset phase. */
VEXIL_API int apiSetOffset(int offset, int deviceAddress);
/** \returns the default offset in centimetres. */
VEXIL_API int apiGetOffset(int deviceAddress);
/** \returns 1 or 0, as calibrationEnableDefaultOffset. */
VEXIL_API int apiEnableDefaultOffset(int flag);
/**
 * The bad-pixel list of the camera's calibration (see
 * calibrationGetBadPixels): column and row of each pixel, into the caller's
 * `out` of `capacity` values. \returns the number of values stored, or -1
 * (missing or malformed file, refused arguments).
 */
VEXIL_API int apiGetBadPixels(int16_t *out, int capacity);
/** Grayscale calibration step (see calculationCalibrateGrayscale). \returns 0, -1. */
VEXIL_API int apiCalibrateGrayscale(int value);
/** Grayscale offset / gain correction on or off. \returns 0. */
VEXIL_API int apiCorrectGrayscaleOffset(int flag);
VEXIL_API int apiCorrectGrayscaleGain(int flag);
/** DRNU mode (0..2), temperature compensation, ambient-light correction. \returns 0. */
VEXIL_API int apiCorrectDRNU(int value);
VEXIL_API int apiCorrectTemperature(int value);
VEXIL_API int apiCorrectAmbientLight(int value);
VEXIL_API int apiIsEnabledDRNUCorrection(void);
VEXIL_API int apiIsEnabledGrayscaleCorrection(void);
VEXIL_API int apiIsEnabledTemperatureCorrection(void);
VEXIL_API int apiIsEnabledAmbientLightCorrection(void);
/** Delay between the frames of a DRNU calibration, milliseconds (0 to 2147483).
 *  \returns 0; -1 outside that range (kept). */
VEXIL_API int apiSetDRNUDelay(int milliseconds);
/** Largest chip temperature drift of a DRNU calibration, degrees Celsius (kept in tenths).
 *  \returns 0; -1 for a value that is not finite or whose tenths do not fit an int (kept). */
VEXIL_API int apiSetDRNUDiffTemp(double degrees);
/** Frames averaged per DRNU calibration step. \returns the frames; -1 below 1 (kept). */
VEXIL_API int apiSetDRNUAverage(int frames);
/** Temperature coefficient of the current part type. \returns 0; -1 when not finite (kept). */
VEXIL_API int apiSetTempCoef(double value);
/** Speed of light in m/s; prints "apiSetSpeedOflight: %2.2f". \returns 0; -1 when not finite and
 *  positive (kept: every distance divides by it). */
VEXIL_API int apiSetSpeedOfLight(double metresPerSecond);
/** \returns half the speed of light in use. */
VEXIL_API double apiGetSpeedOfLightDev2(void);
/** Ambient-light base factor; the factor in use is base / sqrt(3D integration time).
 *  \returns 0; -1 for a factor not above 0 or a 3D integration time of 0 (factor in use kept). */
VEXIL_API int apiSetAmbientLightFactor(int factor);
/** Print level of the chip layer's console. \returns the level. */
VEXIL_API int apiPrint(int level);

/* ==== Kalman filter of the distance image ==== */

/** Mode 0 off, 1..3 (see calculationEnableKalman). \returns 0. */
VEXIL_API int apiEnableKalman(int flag);
/** \returns 0; -1 for a value the filter refuses (not finite; Q not above 0), kept. */
VEXIL_API int apiSetKalmanKdiff(double kdiff);
VEXIL_API int apiSetKalmanK(double k);
VEXIL_API int apiSetKalmanQ(double q);
/** Jump thresholds of the smoother (1) and of mode 2's first frames (2), and its check count. \returns 0. */
VEXIL_API int apiSetKalmanThreshold(int value);
VEXIL_API int apiSetKalmanThreshold2(int value);
VEXIL_API int apiSetKalmanNumCheck(int value);

/* ==== FLIM ==== */

/** The flimSet... function of the same name. \returns its result (-1 refused). */
VEXIL_API int apiFLIMSetT1(unsigned value);
VEXIL_API int apiFLIMSetT2(unsigned value);
VEXIL_API int apiFLIMSetT3(unsigned value);
VEXIL_API int apiFLIMSetT4(unsigned value);
VEXIL_API int apiFLIMSetTREP(unsigned value);
VEXIL_API int apiFLIMSetRepetitions(unsigned value);
VEXIL_API int apiFLIMSetFlashDelay(unsigned value);
VEXIL_API int apiFLIMSetFlashWidth(unsigned value);
/** \returns the modulation clock period in ps. */
VEXIL_API unsigned apiFLIMGetStep(void);
/** FLIM offset / gain correction on or off; prints "correctFlimOffset %d" / "correctFlimGain %d"
 *  at print level 1. \returns 0. */
VEXIL_API int apiCorrectFlimOffset(int value);
VEXIL_API int apiCorrectFlimGain(int value);
/** Calibrates FLIM gate "mga" (any other text or NULL: MGB). \returns 0, -1. */
VEXIL_API int apiCalibrateFlim(const char *gate);
VEXIL_API int apiIsFlimCorrectionAvailable(void);

/* ==== image filters (see chip/image.h) ==== */

/** \returns the flag. */
VEXIL_API int apiEnableImageCorrection(int flag);
/** Depth of the temporal average. \returns the depth stored. */
VEXIL_API int apiSetImageAveraging(unsigned count);
/** 0 off, 1 four-, 2 eight-neighbour averaging. \returns the mode stored. */
VEXIL_API int apiSetImageProcessing(unsigned mode);
/** \returns the threshold. */
VEXIL_API int apiSetImageDifferenceThreshold(int threshold);

/* ==== image data (see chip/calculation.h) ====
   `*image` (may be NULL) receives the result, which the chip owns until the
   next call of the same pipeline. The raw frame is the pending image (see
   pruSetImage) or one frame captured from the camera. */

/** \returns the sample count of the sorted gray images. */
VEXIL_API int apiGetBWSorted(uint16_t **image);
/** Sorted gray images with the ambient-light correction. \returns the sample count. */
VEXIL_API int apiGetDCSSorted(uint16_t **image);
/** Phase codes with every enabled filter and correction. \returns the pixel count. */
VEXIL_API int apiGetDistanceSorted(uint16_t **image);
VEXIL_API int apiGetAmplitudeSorted(uint16_t **image);
/** Distances, then amplitudes. \returns twice the pixel count. */
VEXIL_API int apiGetDistanceAndAmplitudeSorted(uint16_t **image);

/* ==== registers, identity, temperature and version ==== */

/**
 * Sensor registers `first` .. `first + count - 1` (at most 256, within
 * 0..255) into / from the caller's `values`, which holds `count` bytes.
 * \returns `count`; -1 when refused (bad range, NULL) or the camera failed.
 */
VEXIL_API int apiReadRegister(int first, int count, uint8_t *values, int deviceAddress);
VEXIL_API int apiWriteRegister(int first, int count, const uint8_t *values, int deviceAddress);
/** Fills the caller's `info` from the sensor. \returns 8, or -1 for NULL. */
VEXIL_API int apiGetChipInfo(int deviceAddress, ChipInfo *info);
VEXIL_API int apiGetIcVersion(void);
VEXIL_API int apiGetPartVersion(void);
/**
 * The camera's temperature values (little-endian int16 tenths of a degree:
 * chip sensors, then the illumination board) into the caller's `out`, at
 * most VX_CHIP_API_TEMPERATURE_BYTES bytes.
 * \returns the number of 16-bit values written, 0 without an answer or for NULL.
 */
VEXIL_API int apiGetTemperature(int deviceAddress, uint8_t *out);
/** Mean chip temperature from the temperature pixels (a frame is taken), in tenths of a degree as
 *  the 16 bits of a signed value; 0x7FFF when there is no finite reading. */
VEXIL_API uint16_t apiGetAveragedTemperature(int deviceAddress);
/** \returns VX_CHIP_API_VERSION (20800). */
VEXIL_API int apiGetVersion(void);
/** \returns 2, 8 and 0. */
VEXIL_API int apiGetMajor(void);
VEXIL_API int apiGetMinor(void);
VEXIL_API int apiGetPatch(void);
/** Prints "test... ". \returns the low 16 bits of `value`. */
VEXIL_API uint16_t apiTest(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
