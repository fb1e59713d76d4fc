/*
 * Calibration values read by the DRNU correction, temperature compensation
 * and offset (see chip/calculation.h).
 *
 * Units: phase values in 30000ths of the unambiguous range, offsets given in
 * centimetres, temperatures as the chip's integer readings, steps in mm.
 * Setters return the value stored.
 *
 * Threads: one thread at a time per chip; these act on the chip bound as
 * current.
 */
#ifndef VEXIL_CHIP_CALIBRATION_H
#define VEXIL_CHIP_CALIBRATION_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

VEXIL_API double calibrateSetSpeedOfLightDiv2(double metresPerSecond);
VEXIL_API double calibrateGetSpeedOfLightDiv2(void);
/** Temperature coefficients (mm per temperature unit): one for part types 4 and 5, one
 *  for all others, chosen by `partType`. */
VEXIL_API double calibrateSetTempCoef(double value, int partType);
VEXIL_API double calibrateGetTempCoef(int partType);
VEXIL_API double calibrateSetIbTempCoef(double value, int partType);
VEXIL_API double calibrateGetIbTempCoef(int partType);

/** Values of the loaded calibration. */
VEXIL_API int calibrationGetOffsetDRNU(void);
VEXIL_API int calibrateGetTempCalib(void);
VEXIL_API int calibrateGetIbTempCalib(void);
VEXIL_API double calibrateGetStepCalMM(void);

/** Calibration steps in the distance images (0..30, clamped). */
VEXIL_API int calibrateSetNumDistances(int n);
VEXIL_API int calibrateGetNumDistances(void);
/** Size of one calibration image (320 x 240, or 160 x 60 for part types 4 and 5). */
VEXIL_API int calibrateSetWidth(int width);
VEXIL_API int calibrateGetWidth(void);
VEXIL_API int calibrateSetHeight(int height);
VEXIL_API int calibrateGetHeight(void);
VEXIL_API int calibrateSetDRNUCalibrateDelay(int microseconds);
VEXIL_API int calibrateGetDRNUCalibrateDelay(void);
VEXIL_API int calibrateSetDRNUDiffTemp(int diff);
VEXIL_API int calibrateGetDRNUDiffTemp(void);
VEXIL_API int calibrateSetDRNUAverage(int frames);
VEXIL_API int calibrateGetDRNUAverage(void);
/** Active-area size for the bad-pixel search: store columns - 8 and rows - 12. */
VEXIL_API uint16_t calibrationSetNumberOfColumnsMax(uint16_t columns);
VEXIL_API uint16_t calibrationSetNumberOfRowsMax(uint16_t rows);

/** The offset added to every distance, in phase units. */
VEXIL_API int calibrationSetOffsetPhase(int phase);
VEXIL_API int calibrationGetOffsetPhase(void);
VEXIL_API int calibrationSetDefaultOffsetPhase(int phase);
/** Flag set: the offset phase becomes the default offset phase. \returns 1 or 0. */
VEXIL_API int calibrationEnableDefaultOffset(int flag);
VEXIL_API int calibrationIsDefaultEnabled(void);
/** \returns 0. */
VEXIL_API int calibrateGetoffsetPhaseDefaultFPN(void);
/** Offset phase from centimetres at the current modulation frequency (truncated).
 *  \returns the offset phase. */
VEXIL_API int calibrationSetOffset(int centimetres, int deviceAddress);
/** The default offset phase in centimetres (truncated). */
VEXIL_API int calibrationGetOffset(int deviceAddress);

/** Look-up table entry of mode 1 (0 outside the filled steps or the 328 x 252 array). */
VEXIL_API int32_t calibrateGetDRNULutPixel(int step, int row, int column);
/** Value `index` (image x width x height + pixel) of the distance images of the current
 *  modulation-frequency mode's set (0 outside the store). */
VEXIL_API uint16_t calibrateGetDistImagePixel(int index);

#ifdef __cplusplus
}
#endif

#endif
