/*
 * Depth pipelines of the chip layer: distance, amplitude and grayscale images
 * from the current raw frame (see chip/pru.h), and the corrections of the
 * distance image (DRNU, temperature, offset).
 *
 * Distance images hold phase codes, 30000ths of the unambiguous range
 * (0..29999), or the invalid-pixel codes 65300 (low amplitude), 65400
 * (saturated) and 65500 (outside the ADC window, or beyond the calibrated
 * range); values from 65300 up are codes and pass every correction unchanged.
 *
 * Result buffers belong to the chip's state: a pointer handed out stays
 * valid until the next call of the same pipeline or variant on that chip.
 * Image arguments of the corrections are the caller's and hold at least
 * columns x rows values of the current geometry (half the rows in dual-MGX
 * mode).
 *
 * Threads: one thread at a time per chip; these act on the chip bound as
 * current.
 */
#ifndef VEXIL_CHIP_CALCULATION_H
#define VEXIL_CHIP_CALCULATION_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Mode switches selecting the calculation variant. Each setter returns the flag. */
VEXIL_API int calculationEnablePiDelay(int flag); /* 1: four DCS per pixel (initial), 0: two */
VEXIL_API int calculationIsPiDelay(void);
VEXIL_API int calculationEnableDualMGX(int flag);
VEXIL_API int calculationIsDualMGX(void);
VEXIL_API int calculationEnablePN(int flag);
VEXIL_API int calculationIsPN(void);
VEXIL_API int calculationEnableHDR(int flag); /* stored for the chip layer and driver */
VEXIL_API int calculationIsHDR(void);
/** Does nothing. \returns 0. */
VEXIL_API int calculationEnableLinear(int flag);
/** \returns the low 16 bits of `value`; does nothing else. */
VEXIL_API uint16_t setEnableImaging(uint32_t value);

/** Distance pipeline: the selected variant, then DRNU correction or temperature
 *  compensation, then the offset. `*out` (may be NULL) receives the image.
 *  \returns the number of values. */
VEXIL_API int calculationDistanceSorted(uint16_t **out);
/** As above; the amplitude image follows the distance image. \returns twice the pixels. */
VEXIL_API int calculationDistanceAndAmplitudeSorted(uint16_t **out);
/** Amplitude image (amplitudes or codes). \returns the pixel count. */
VEXIL_API int calculationAmplitudeSorted(uint16_t **out);
/** Grayscale images, one per DCS, in sorted order. \returns the sample count. */
VEXIL_API int calcBWSorted(uint16_t **out);
VEXIL_API int calculationBWSorted(uint16_t **out);
VEXIL_API int calculationDCSSorted(uint16_t **out);
/** Masks the raw frame to 12 bits in place (FLIM mode: the two signed halves).
 *  `*out` receives the frame. \returns the sample count. */
VEXIL_API int calculationBW(uint16_t **out);

/** The eight calculation variants; kind 0 distance, 1 amplitude, 2 both.
 *  \returns the number of values written to `*out`. */
VEXIL_API int calcDefNoPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcDefPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcMGXNoPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcMGXPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcPNDefNoPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcPNDefPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcPNMGXNoPiDelayGetDataSorted(int kind, uint16_t **out);
VEXIL_API int calcPNMGXPiDelayGetDataSorted(int kind, uint16_t **out);

/** Running variance of pixel `index` (0..82655): n = 0 resets it; the n-th value
 *  (n > 1) returns the sample variance so far, else 0. */
VEXIL_API double calculationVariance(double value, int n, int index);

/** DRNU mode 1 (look-up table) on `*image` in place. \returns 0, -1 for NULL. */
VEXIL_API int calculationCorrectDRNU(uint16_t **image);
/** DRNU mode 2 (per-pixel calibration curves) from `src` into `dst` (may be the same).
 *  Pixels outside the calibrated window are left uncorrected. \returns 0, -1 for NULL. */
VEXIL_API int calculationCorrectDRNU2_opt(uint16_t *dst, uint16_t *src);
/** The same correction with a linear search over the steps. */
VEXIL_API int calculationCorrectDRNU2(uint16_t *image);
/** Temperature compensation without DRNU, when it is on (no temperature terms while no
 *  calibration of the camera is loaded). \returns 0. */
VEXIL_API int calculationTemperatureCompensation(uint16_t *image);
/** Adds the offset, wrapping into 0..29999. \returns 0. */
VEXIL_API int calculationAddOffset(uint16_t *image);
/** c + e * (a - b) / (d - b) rounded half away from zero; c rounded when d equals b. */
VEXIL_API int calculationInterpolate(double a, double b, double c, double d, double e);

/** DRNU mode 0 (off), 1 or 2 (clamped to that range); writes the chip's DRNU registers.
 *  DRNU is not applied while the modulation frequency differs from the calibration's.
 *  \returns the offset phase. */
VEXIL_API int calculationSetEnableDRNU(int mode);
/** The same without register writes. */
VEXIL_API int calculationSetEnableDRNU_simulate(int mode);
VEXIL_API int calculationGetEnableDRNU(void);
/** Temperature compensation on or off; writes the DRNU registers. \returns the flag. */
VEXIL_API int calculationSetEnableTemperature(int flag);
VEXIL_API int calculationSetEnableTemperature_simulate(int flag);
VEXIL_API int calculationGetEnableTemperature(void);
/** Temperature difference used while ambient-light correction is on. \returns it. */
VEXIL_API int16_t calculationSetDiffTemp(int16_t diff);

/** Ambient-light correction: DCS samples lose the pixel's background light, the
 *  chip's gray value (of its last pixel-based readout) less 2048, over the factor.
 *  Results saturate in the sample's range; invalid-pixel codes stay. */
VEXIL_API int calculationSetEnableAmbientLight(int flag); /* \returns the flag */
VEXIL_API int calculationGetEnableAmbientLight(void);
/** Factor (initially 250); \returns 0, -1 (kept) for a factor that is not finite and > 0. */
VEXIL_API int calculationSetAmbientLightFactor(double factor);
VEXIL_API double calculationGetAmbientLightFactor(void);
/** Base factor; the chip configuration keeps factor = base / sqrt(3D integration time). */
VEXIL_API int calculationSetAmbientLightFactorOrg(double factor);
VEXIL_API double calculationGetAmbientLightFactorOrg(void);
/** One sample less round((gray - 2048) / factor) (part types 4/5: in 16ths). */
VEXIL_API uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray);
/** DCS0 and DCS1 of sorted gray images (`pixels_per_dcs` samples each) in place.
 *  \returns 0, -1 for NULL or a count beyond the buffers. */
VEXIL_API int calculationAmbientDCSCorrection(uint16_t **out, int pixels_per_dcs);

/** Kalman filtering of the distance image: mode 0 off, 1 smoother, 2 scalar Kalman
 *  filter, 3 smoother with a change-dependent gain. Clears the frame counts.
 *  A pixel whose phase jumps by more than half the range restarts.
 *  \returns the mode. */
VEXIL_API int calculationEnableKalman(int mode);
/** Setters \return 0, or -1 (kept) for a refused value: K, Kdiff finite; Q finite and > 0. */
VEXIL_API int calculationSetKalmanK(double k);
VEXIL_API int calculationSetKalmanKdiff(double kdiff);
VEXIL_API int calculationSetKalmanQ(double q);
/** which 1: the smoother's jump threshold; other: mode 2's over its first 10 frames. */
VEXIL_API int calculationSetKalmanThreshold(int which, int value);
VEXIL_API int calculationSetKalmanNumCheck(int count);
/** Filters `*out` (columns x output rows) in place. \returns 0, -1 for NULL. */
VEXIL_API int calculationFalmanFiltering(uint16_t **out);
/** One step of the smoother for pixel `index` (0..82655). \returns the estimate. */
VEXIL_API double calculationSimpleKalmanFilter(double value, int index, double gain);
/** One step of the scalar filter; Q must be > 0 and R >= 0, else `value` is returned. */
VEXIL_API double calculationKalmanFilter(int value, int index, double q, double r);
/** Initialises the error covariances (chip configuration start). \returns 0. */
VEXIL_API int calculationInitKalman(void);

/** Grayscale and FLIM flat-field correction of sorted gray images. Switches
 *  \return the flag. The grayscale pipeline applies the FLIM correction in
 *  FLIM mode once it is available, else the grayscale correction when set. */
VEXIL_API int setCorrectGrayscaleOffset(int flag);
VEXIL_API int setCorrectGrayscaleGain(int flag);
VEXIL_API int calculationCorrectFlimOffset(int flag);
VEXIL_API int calculationCorrectFlimGain(int flag);
VEXIL_API int calculateSetFlimCorrectionAvailable(int flag);
VEXIL_API int calculateIsFlimCorrectionAvailable(void);
/** Corrects columns x rows gray values in place (codes stay; results 0..4095).
 *  \returns 0, -1 for NULL. */
VEXIL_API int calculateGrayscaleCorrection(uint16_t *image);
/** Corrects the two gate images (`samples` / 2 each, signed 16-bit) in place. */
VEXIL_API int calculationFlimCorrection(uint16_t **out, int samples);
/** Mean of `count` gray frames into `out` (columns x rows values); the chip is
 *  switched to grayscale mode and back. Saturated samples are left out (a pixel
 *  saturated in every frame reads 65400). \returns 0, -1 when a frame does not
 *  come or the mode cannot be set. */
VEXIL_API int calculationGrayscaleMean(int count, int32_t *out);
/** Mean of `count` images of FLIM gate `gate` (0 MGA, else MGB) into `out`
 *  (samples / 2 values). \returns the last frame's sample count, -1 on failure. */
VEXIL_API int calculationFlimMean(int count, int32_t *out, int gate);
/** Tables from the bright and dark means. \returns 0. */
VEXIL_API int calculationGrayscaleGainOffset(void);
VEXIL_API int calculationFlimGainOffset(int gate);
/** Grayscale calibration over two calls: step 1 the bright scene (kept in
 *  "./grayscale_temp_image.txt"), any other step the dark one, which computes
 *  and writes the table file. \returns 0, -1 on failure. */
VEXIL_API int calculationCalibrateGrayscale(int step);
/** FLIM halves: 1 bright MGA, 3 bright MGB, 0 dark MGA, other dark MGB. */
VEXIL_API int calculationCalibrateFlim(int step);
/** Both halves of gate "mga" (else MGB) in one call, darkening through the
 *  flash settings, which are restored on every path. \returns 0, -1. */
VEXIL_API int calculationFlimCalibration(const char *gate);
/** The bright mean image <-> temporary image file. \returns 0, -1. */
VEXIL_API int calculateSaveGrayscaleImage(void);
VEXIL_API int calculateLoadGrayscaleImage(void);
VEXIL_API int calculateSaveFlimImage(void);
VEXIL_API int calculateLoadFlimImage(void);
/** Tables <-> "./grayscale660_gain_offset_W%03i_C%03i.txt" (epc635 parts:
 *  grayscale635), "./epc502_mga_…" / "./epc502_mgb_…" (epc503). Files hold
 *  the calibration image (calibrateGetWidth x calibrateGetHeight): one line
 *  per row of gains, then of offsets. Loading refuses (-1, tables kept) a
 *  missing file, a short or missing row, or a value that is not a finite
 *  number. \returns 0, -1. */
VEXIL_API int calculateSaveGrayscaleGainOffset(void);
VEXIL_API int calculateLoadGrayscaleGainOffset(void);
VEXIL_API int calculateSaveFlimGainOffset(int gate);
VEXIL_API int calculateLoadFlimGainOffset(int gate);

#ifdef __cplusplus
}
#endif

#endif
