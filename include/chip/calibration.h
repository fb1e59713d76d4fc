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

/** Loads the distance images of `set` (0, or nonzero for set 1) from the data
 *  folder: as many whole images as the file holds (at most 30; all 30 when
 *  its size cannot be taken) become the set's calibration curves and the
 *  number of distances, and the per-pixel bounds are recomputed.
 *  \returns 0, or -1 when the file is missing, holds less than one image or
 *  is shorter than announced; the images and the number of distances then
 *  stay as they were. */
VEXIL_API int calibrationLoadDistanceImages(int set);
/** Writes the distance images of the current modulation-frequency mode's set
 *  (number of distances x width x height values) to that set's file in the
 *  data folder; the file appears whole or not at all.
 *  \returns 0, or -1 when there are no images or the file cannot be written. */
VEXIL_API int calibrationSaveDistanceImages(void);
/** \returns 0; writes nothing. */
VEXIL_API int calibrationSaveDistanceImagesTXT(void);
/** Loads the binary parameter file of the current modulation-frequency mode's
 *  set: 24 bytes (frequency kHz u32, offset DRNU i32, calibration temperature
 *  i32, step mm double, illumination temperature i32, little-endian), 20
 *  bytes (without the frequency) or 16 bytes (without the illumination
 *  temperature, which then is the calibration temperature + 100). The
 *  illumination temperature in use is the file's + 200. A missing file, any
 *  other length or a step that is not above 0 gives the defaults (offset
 *  8364, temperature 361, illumination 341, step 298.2 mm). The default
 *  offset phase becomes 885000 / range in cm - offset DRNU.
 *  \returns 0. */
VEXIL_API int calibrationLoadDRNU_LUT(void);
/** Takes the current modulation frequency as the calibration frequency and
 *  writes the text parameter file ("..._drnu_W%03i_C%03i" + frequency suffix
 *  + "csv") and then the 24-byte binary file of the current mode's set. The
 *  illumination temperature is written as its file held it (or as the value
 *  in use less 200 once it changed), so that loading gives the value in use
 *  back. \returns 0, or -1 when either file cannot be written. */
VEXIL_API int calibrationSaveDRNU_LUT(void);
/** Reads the chip temperature of each calibration step from
 *  "..._temperature_drnu_W%03i_C%03i" + frequency suffix + "csv" (one integer
 *  a line, up to the number of distances) and sets the calibration
 *  temperature to their integer mean.
 *  \returns the 30-entry per-step table, owned by the current chip and valid
 *  while it is open; null, with nothing changed, when the file is missing
 *  or holds fewer values than the number of distances. */
VEXIL_API const int16_t *calibrationLoadTemperatureDRNU(void);
/** Writes the per-step chip and illumination temperatures, one a line for the
 *  number of distances. \returns 0, or -1 when either file cannot be written. */
VEXIL_API int calibrationSaveTemperatureDRNU(void);
/** Reads the bad pixels of the current chip from
 *  "calibration/PT%02i_W%03i_C%03i_bad_pixels.txt" in the data folder, one
 *  "column row" pair a line, into `out` (the caller's, `capacity` values).
 *  Stops, with a warning in the log, when `out` is full.
 *  \returns the number of values stored (two per pixel), or -1 when the file
 *  is missing, a line does not hold exactly two 16-bit numbers (`out` may
 *  then hold the pixels of the lines before it), or the arguments are
 *  refused. */
VEXIL_API int calibrationGetBadPixels(int16_t *out, int capacity);

#ifdef __cplusplus
}
#endif

#endif
