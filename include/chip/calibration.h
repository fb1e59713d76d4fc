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
/* ---- DRNU calibration ------------------------------------------------------
 *
 * The camera looks at the calibration box (29.5 cm along every pixel's ray)
 * while the illumination delay is stepped through register 115; each step's
 * averaged distance image becomes one image of the current modulation-
 * frequency mode's set, and the look-up table of DRNU mode 1 is built from
 * them. Step arguments marked "0.1 mm" are in tenths of a millimetre.
 *
 * Threads: the procedure runs on the caller's thread and captures frames of
 * the current chip's camera (starting and stopping capture per frame); one
 * thread at a time per chip, as for every chip-layer call.
 */

/** Calibration steps a table and a summary hold. */
#define VX_DRNU_MAX_STEPS 30
/** Restarts the procedure allows when the chip temperature drifts. */
#define VX_DRNU_MAX_RESTARTS 5

/** Per-step results: the mean table error (phase units) and the chip
 *  temperature of each calibration step; entries past the number of
 *  distances are 0. 120 bytes. */
typedef struct drnuSummary_t {
  int16_t meanError[VX_DRNU_MAX_STEPS];
  int16_t temperature[VX_DRNU_MAX_STEPS];
} drnuSummary_t;

/** Progress of a running calibration: `step` (0-based) of `steps` has been
 *  measured, `pass` counts the measurements restarted for temperature drift
 *  (0 for the first), `chipTemperature` is the step's mean chip reading.
 *  Runs on the calibrating thread, between frames; it must not call into the
 *  chip layer. */
typedef void (*drnuProgress_t)(void *context, int step, int steps, int pass, int chipTemperature);
/** Sets the progress callback of the current chip's calibrations (null:
 *  none). `context` is handed back unchanged; the caller keeps both valid
 *  until it sets another callback or the chip is released. */
VEXIL_API void calibrationSetDRNUProgress(drnuProgress_t callback, void *context);

/** The whole procedure: three-dimensional mode, full active area, DRNU,
 *  temperature, ambient corrections, offset and minimum amplitude off while
 *  it measures; then the table, the best step, the calibration files and the
 *  package. The window stays at the full active area; everything else is put
 *  back. A chip temperature that drifts more than the DRNU temperature
 *  difference restarts the measurement, at most VX_DRNU_MAX_RESTARTS times.
 *  \returns 0; -1 when a frame or temperature does not come, fewer than two
 *  steps are set, or the temperature never held (nothing is saved then and
 *  the previous calibration stays in force). */
VEXIL_API int calibrationDRNU(void);
/** Measures step `step` (0..29) averaging `frames` (1 or more) distance
 *  images: image `step` of the current set, the step's temperatures and
 *  table plane; step 0 also sets the offset DRNU. The readout window must
 *  be the full active area, as the procedure sets it. \returns 0, or -1
 *  (bad arguments, another window, no frame, no temperatures). */
VEXIL_API int calibrationCreateDRNU_LUT(int step, int frames);
/** Rebuilds the table from the loaded distance images at `step` (0.1 mm,
 *  above 0), reloading the temperature file and saving the parameters.
 *  \returns 0, or -1 for a step of 0 or below. */
VEXIL_API int calibrationDRNU_FromFile(int step);
/** Variance of the per-step mean errors of the table built at `step`
 *  (0.1 mm) from set `set`'s images (the table keeps those entries);
 *  -1 when no step is set. */
VEXIL_API float _calibrationCalcDRNUStd(int step, int set);
/** Searches the step (270.0 to 340.0 mm, coarse then fine) that makes the
 *  per-step errors flattest and rebuilds the table at it. \returns 1 when
 *  found (step saved), 0 when the best lies at an end of the range. */
VEXIL_API int calibrationAutoRenew(void);
/** Recomputes the table from the current set's stored images at `step`
 *  (0.1 mm; 0: the current step; negative: searched first) and writes the
 *  package. \returns the chip's summary record (valid until the next renew
 *  or show on that chip, or until it is released), or null on failure. */
VEXIL_API drnuSummary_t *calibrateRenewDRNU(int step);
/** Fills the summary from the current table and the temperature file.
 *  \returns the chip's summary record (lifetime as above). */
VEXIL_API drnuSummary_t *calibrateShowDRNU(void);
/** After a change of modulation frequency, with DRNU on: the new mode's set
 *  becomes current and the offsets follow. \returns 1 when recomputed, else 0. */
VEXIL_API int calibrationUpdateFrequency(void);
/** Logs the delay trim (register 233) the current step implies; writes
 *  nothing to the chip. \returns 0. */
VEXIL_API int calibrationTestStep(void);
/** The calibration values set `set` (0 or 1) brought become current.
 *  \returns 0, or -1 when that set has none. */
VEXIL_API int calibrationChangeDRNU_LUT(int set);
/** (mean of table plane `step` - mean of plane 0) / (step + 1); 0 outside
 *  the filled planes. */
VEXIL_API double calibrationFindLine(int step);
/** Least-squares line through every (step, table entry) pair of the filled
 *  steps. \returns 0, or -1 (outputs untouched) for fewer than two steps or
 *  a null output. */
VEXIL_API int calibrationLinearRegresion(double *slope, double *intercept);
/** Subtracts slope x step + intercept from each entry (truncated). \returns 0. */
VEXIL_API int calibrationCorrectDRNU_LUT(double slope, double intercept);
/** 15000 / step in mm, rounded; 0 (with an error log) when no step is set. */
VEXIL_API int calibrationErrorCurveEndIndex(void);
/** Plane 1 of the three-plane error array becomes the mean of planes 0 and 2. \returns 0. */
VEXIL_API int calibrationCorrectDRNU_Error(void);
/** Writes the pixels of one gray frame outside 2000..2096 to the bad-pixel
 *  file (the folder "calibration" must exist); binning, row reduction,
 *  modulation frequency, ABS, pi delay, dual MGX, mode and window are put
 *  back. \returns the count, or -1. */
VEXIL_API int calibrationSearchBadPixelsWithMin(void);

/* Chip control API: the calibration calls. */
/** calibrationDRNU. */
VEXIL_API int apiCalibrateDRNU(void);
/** calibrateRenewDRNU(value). */
VEXIL_API drnuSummary_t *apiRenewDRNU(int value);
/** calibrateShowDRNU. */
VEXIL_API drnuSummary_t *apiShowDRNU(void);
/** calibrationLoadTemperatureDRNU. */
VEXIL_API const int16_t *apiLoadTemperatureDRNU(void);

#ifdef __cplusplus
}
#endif

#endif
