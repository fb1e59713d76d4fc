/*
 * Phase and amplitude calculator for one pixel, and its checkers:
 * saturation, ADC window, minimum-amplitude hysteresis, arctangent table.
 *
 * Phase codes are 30000ths of the modulation period (0..29999 for sine,
 * 0..30000 for pseudo-noise modulation). Invalid pixels carry codes:
 * 65400 saturated, 65500 outside the ADC window, 65300 amplitude below the
 * minimum; every value from 65300 up is a code.
 *
 * Threads: one thread at a time per chip; the state belongs to the chip
 * bound as current. A SetArgs call sets the pixel the getters that follow read.
 */
#ifndef VEXIL_CHIP_CALCULATOR_H
#define VEXIL_CHIP_CALCULATOR_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Amplitude divider (1 for two DCS, 2 for four; other values are clamped to that range);
 *  takes the minimum amplitude and the chip's part type. */
VEXIL_API void calculatorInit(int divider);
/** Two-DCS pixel: arguments 2048 - sample (12-bit reading). The indices select the
 *  pixel's hysteresis state (memory) and are kept (cal). */
VEXIL_API void calculatorSetArgs2DCS(uint16_t dcs0, uint16_t dcs1, int32_t memoryIndex, int32_t calIndex);
/** Four-DCS pixel: arguments DCS3 - DCS1 and DCS2 - DCS0. */
VEXIL_API void calculatorSetArgs4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3,
                                     int32_t memoryIndex, int32_t calIndex);
/** \returns the amplitude, or 65400 / 65500. */
VEXIL_API uint16_t calculatorGetAmpSine(void);
/** \returns amplitude << 16 | phase code; a code in both halves for an invalid pixel.
 *  Updates the pixel's hysteresis state. */
VEXIL_API uint32_t calculatorGetDistAndAmpSine(void);
VEXIL_API uint16_t calculatorGetAmpPN(void);
VEXIL_API uint32_t calculatorGetDistAndAmpPN(void);
VEXIL_API uint16_t calculatorGetPixelMask(void);
/** Mask applied to the samples (0x0FFF, or 0xFFFF for part types 4 and 5). \returns it. */
VEXIL_API uint16_t calculatorSetPixelMask(uint16_t mask);

/** Saturation flag from raw samples: a sample whose 12-bit reading is 4095 (for part
 *  types 4 and 5 the upper 12 bits). \returns the flag. */
VEXIL_API uint8_t saturationSet1DCS(uint16_t dcs0);
VEXIL_API uint8_t saturationSet2DCS(uint16_t dcs0, uint16_t dcs1);
VEXIL_API uint8_t saturationSet4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3);
/** \returns the last flag while saturation checking is enabled, else 0. */
VEXIL_API uint8_t saturationCheck(void);
/** \returns the flag given. */
VEXIL_API int saturationEnable(int enable);
/** Does nothing. \returns the bit given. */
VEXIL_API int saturationSetSaturationBit(int bit);

/** ADC window (initially 1..4094). The setters return the value set. */
VEXIL_API uint16_t adcOverflowGetMin(void);
VEXIL_API uint16_t adcOverflowSetMin(uint16_t value);
VEXIL_API uint16_t adcOverflowGetMax(void);
VEXIL_API uint16_t adcOverflowSetMax(uint16_t value);
VEXIL_API int adcOverflowEnable(int enable);
VEXIL_API int adcOverflowIsEnabled(void);
/** \returns 1 when checking is enabled and a sample lies outside the window, else 0. */
VEXIL_API int adcOverflowCheck1DCS(uint16_t dcs0);
VEXIL_API int adcOverflowCheck2DCS(uint16_t dcs0, uint16_t dcs1);
VEXIL_API int adcOverflowCheck4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3);

/** Valid from `upper` up, invalid below upper - width. The pixel states are cleared
 *  only when a threshold changes. \returns the width. */
VEXIL_API int hysteresisSetThresholds(int32_t upper, int32_t width);
/** New upper threshold, the width kept; states cleared only on a change. \returns upper. */
VEXIL_API int hysteresisUpdateThresholds(int32_t upper);
/** \returns 1 (valid) or 0 for pixel `index` (0..82655) at `amplitude`, updating its state. */
VEXIL_API int hysteresisUpdate(int32_t index, int16_t amplitude);
/** \returns the stored state of pixel `index` (0 outside the array). */
VEXIL_API int hysteresisIsEnabled(int32_t index);

/** Builds the arctangent table (once per process; it is immutable). \returns 0. */
VEXIL_API int atan2lut_Init(void);
/** \returns the angle of (x, y) in 30000ths of a turn, 0..29999. */
VEXIL_API int atan2_lut(int32_t y, int32_t x);

#ifdef __cplusplus
}
#endif

#endif
