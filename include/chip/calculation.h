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

#ifdef __cplusplus
}
#endif

#endif
