/*
 * Chip layer: temperatures in tenths of a degree Celsius, from the frame
 * header, from device parameter 15 and from the sensor's registers; acting
 * on the current chip (see epc_adapter.h).
 */
#ifndef VEXIL_CHIP_TEMPERATURE_H
#define VEXIL_CHIP_TEMPERATURE_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Samples of the full sensor array (328 x 252). */
#define VX_CHIP_GRAYSCALE_PIXELS 82656

/** Sensors 0-3; single-sensor parts (types 4, 5) fill only the first. */
typedef struct SensorTemperatures {
  int16_t sensor[4];
} SensorTemperatures;

VEXIL_API void temperatureInit(int deviceAddress);
/**
 * Copies the value bytes of parameter 15 into `out` (at most `capacity`
 * bytes; the caller's buffer). \returns the number of 16-bit values copied,
 * 0 when the camera did not answer.
 */
VEXIL_API int temperatureGetTemperatures(int deviceAddress, uint8_t *out, int capacity);
VEXIL_API int temperatureGetTemperatureChip(int deviceAddress, uint8_t *out, int capacity);
/** Mean of the sensor values the camera sent (types 2, 3) or the first; 0 without an answer. */
VEXIL_API int temperatureGetTemperature(void);
/**
 * Stores the two values of a frame header (chip, illumination board).
 * These three functions may be called from any thread while the current
 * chip stays bound (one thread describes frames, another converts them).
 */
VEXIL_API void temperatureSetTemperatureByFrameHeader(const int16_t *values);
VEXIL_API int temperatureGetTemperatureByFrameHeader(void);
VEXIL_API int temperatureGetIbTemperatureByFrameHeader(void);
/** From registers 0x60-0x67 and the trims 0xE8-0xEF. \returns the sensor count (1 or 4), -1 for NULL. */
VEXIL_API int temperatureGetTemperatureRegister(int deviceAddress, SensorTemperatures *out);
/**
 * From the sensor's temperature pixels: one grayscale frame of a small
 * readout window (one pixel block per sensor), converted with the trims
 * 0xE8-0xEF. A one-sensor part (types 4, 5) takes the mean of its window.
 * Mode, window, binning and image geometry are put back afterwards; capture
 * must not run meanwhile. \returns the sensor count (1 or 4), -1 for NULL.
 */
VEXIL_API int temperatureGetTemperatureROI(int deviceAddress, SensorTemperatures *out);
/**
 * Part version 7: the chip's own measurement in registers 0x60-0x67 after
 * one grayscale frame at 100 us. \returns 4, -1 for NULL.
 */
VEXIL_API int temperatureGetTemperatureROI_EPC660_CHIP7(int deviceAddress, SensorTemperatures *out);
/** The epc635's measurement, trimmed by gX, gY and gZ. \returns 1, -1 for NULL. */
VEXIL_API int temperatureGetTemperature635(int deviceAddress, int16_t *out);
/** The mean of the ROI readout's sensors, degrees Celsius. */
VEXIL_API double temperatureGetAveragedChipTemperature(int deviceAddress);
/** From the illumination ADC substitute. \returns 2, -1 for NULL. */
VEXIL_API int temperatureGetTemperatureIllumination(int16_t *out);
VEXIL_API int temperatureGetLastTempChip(void);
VEXIL_API int temperatureGetLastTempIllumination(void);
/** Smooths values[0..count-1] in place (count clamped to 8). \returns count. */
VEXIL_API int temperatureKalmanFilter(int16_t *values, int count);
/** \returns the sample, 0 outside 0..VX_CHIP_GRAYSCALE_PIXELS-1. */
VEXIL_API uint16_t temperatureGetGrayscalePixel(int index);
/** \returns the current chip's image (VX_CHIP_GRAYSCALE_PIXELS samples), valid while it is bound. */
VEXIL_API uint16_t *temperatureGetGrayscaleData(void);

#ifdef __cplusplus
}
#endif

#endif
