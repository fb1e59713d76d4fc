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

/* ---- calibration files ----
 *
 * A camera's DRNU calibration lives in files of the data folder
 * (vexil_path_get) named after the sensor's wafer and chip numbers:
 * "rvk_ex_images_drnu_W%03i_C%03i" (distance images) and
 * "rvk_ex_drnu_param_W%03i_C%03i" (parameters), "epc635_..." for part
 * types 4 and 5, followed by the set suffix "_20." (set 0, external
 * modulation) or "_10." (set 1, modulation-frequency mode 2) and "bin".
 */

/** Size of the buffers the name functions write into, terminator included. */
#define VX_CALIB_NAME_SIZE 256

/** Writes the distance-images file name of `set` (0, or any other value for
 *  set 1) of the current chip into `name`, which must hold
 *  VX_CALIB_NAME_SIZE bytes (the caller's; not kept).
 *  \returns `set`, or -1 when `name` is null. */
VEXIL_API int calibrationGetDistanceImagesName(char *name, int set);
/** The same for the binary parameter file of `set`. */
VEXIL_API int calibrationGetParamName(char *name, int set);
/** \returns 0 when the distance images of `set` open for reading in the data
 *  folder, -1 otherwise. */
VEXIL_API int calibrationDataFileCheck(int set);
/** Appends the suffix of the current modulation frequency f ("_20." when
 *  f > 19999 kHz, "_10." when f > 9999 kHz, else "_5.") and then `extension`
 *  to the text in `name`, a buffer of VX_CALIB_NAME_SIZE bytes.
 *  \returns 0, or -1 (name unchanged) when name is null, not terminated
 *  within the buffer, or the result would not fit. */
VEXIL_API int configAddEndFileName(char *name, const char *extension);

#ifdef __cplusplus
}
#endif

#endif
