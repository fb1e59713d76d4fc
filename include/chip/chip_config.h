/*
 * Chip layer: modulation, integration, readout configuration and the
 * start-up sequence of the sensor, acting on the current chip (see
 * epc_adapter.h for binding, selection and threads). Register and parameter
 * errors are printed by the bus and not passed on: the configuration mirror
 * is updated whatever the camera answered. A deviceAddress argument is the
 * sensor's bus address (0x20).
 */
#ifndef VEXIL_CHIP_CONFIG_H
#define VEXIL_CHIP_CONFIG_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Start-up sequence: DLL bypass and delay, clock table, temperatures,
 *  part-type registers, defaults; a bound camera then gets its camera
 *  defaults again, so the mirror equals the registers. \returns 0. */
VEXIL_API int configInit(int deviceAddress);
/** The same without reading the clock (96 MHz assumed). \returns 0. */
VEXIL_API int configInit_simulate(int deviceAddress);
VEXIL_API void configInitRegisters(int mode);
/** Mode 0 grayscale, 1 TOF, 2 FLIM (others count as 0); sends parameter 10. \returns 0. */
VEXIL_API int configLoad(int mode, int deviceAddress);
VEXIL_API int configRestartTOF(void);
VEXIL_API int configRestartFLIM(void);
VEXIL_API int configLoadParameters(void);
VEXIL_API int configSaveParameters(void);
VEXIL_API int configGetCurrentMode(void);
VEXIL_API int configIsFLIM(void);
VEXIL_API int configGetModeCount(void);
VEXIL_API int configIsEnabledDRNUCorrection(void);
VEXIL_API int configIsEnabledGrayscaleCorrection(void);
VEXIL_API int configIsEnabledTemperatureCorrection(void);
VEXIL_API int configIsEnabledAmbientLightCorrection(void);
VEXIL_API uint8_t configGetGX(void);
VEXIL_API uint8_t configGetGY(void);
VEXIL_API uint8_t configGetGM(void);
VEXIL_API uint8_t configGetGC(void);
VEXIL_API uint8_t configGetGL(void);
VEXIL_API int configGetGZ(void);

/** Index 0..6 of the modulation table (any other index programs entry 2 and is kept as the mode). \returns 0. */
VEXIL_API int configSetModulationFrequency(int index, int deviceAddress);
VEXIL_API void configSetModulationFrequency_simulate(int index);
VEXIL_API int configGetModulationFrequency(void);
VEXIL_API int configGetModFreqMode(void);
/** \returns the 7-entry table (kHz) of the current chip, valid while it is bound. */
VEXIL_API uint16_t *configGetModulationFrequencies(void);
VEXIL_API int configFindModulationFrequencies(void);
VEXIL_API int configFindModulationFrequencies_simulate(void);
VEXIL_API int configGetModFreqCount(void);

/* Integration times in microseconds; -1 refuses a time above the limit. */
VEXIL_API int configSetIntegrationTime2D(unsigned time);      /* limit 65535 (parameter 13 is 16 bits) */
VEXIL_API int configSetIntegrationTime3D(unsigned time);      /* limit 4000 */
VEXIL_API int configSetIntegrationTime3DHDR(unsigned time);   /* limit 4000 */
VEXIL_API int configSetIntegrationTime(unsigned time);
VEXIL_API void configSetIntegrationTimesHDR(void);
VEXIL_API int configGetIntegrationTime2D(void);
VEXIL_API int configGetIntegrationTime3D(void);
VEXIL_API int configGetIntegrationTime3DHDR(void);
VEXIL_API int configGetImagingTime(void);
VEXIL_API int configEnableHDR(int flag, int deviceAddress);
VEXIL_API int configIsHDR(void);

VEXIL_API int configEnableAddArg(int value);
VEXIL_API int configStatusEnableAddArg(void);
VEXIL_API int configSetDcsAdd_threshold(int value);
VEXIL_API int configGetDcsAdd_threshold(void);
/** End points of the threshold line at the current 3D time; equal times keep the previous gain. */
VEXIL_API int configSetAddArgMin(int value);
VEXIL_API int configSetAddArgMax(int value);

/** DCS count 1, 2 or 4 per TOF frame (register field masked to 2 bits). */
VEXIL_API void configSetDCS(int count, int deviceAddress);
VEXIL_API void configSetMode(int flag, int deviceAddress);
VEXIL_API void configEnableABS(int flag, int deviceAddress);
VEXIL_API int configIsABS(int deviceAddress);
/** \returns the polynomial written (selector clamped to 1..7, choice to 0..4). */
VEXIL_API int pnSelectPolynomial(int selector, int choice, int deviceAddress);

VEXIL_API void readOutEnableHorizontalBinning(int flag, int deviceAddress);
VEXIL_API int readOutIsHorizontalBinning(int deviceAddress);
VEXIL_API void readOutEnableVerticalBinning(int flag, int deviceAddress);
VEXIL_API int readOutIsVerticalBinning(int deviceAddress);
/** Row reduction code 0..3 (masked to its field). */
VEXIL_API void readOutSetRowReduction(int count, int deviceAddress);
VEXIL_API void readOutEnableDualMGX(int flag, int deviceAddress);
VEXIL_API void readOutEnableHDR(int flag, int deviceAddress);
/** Writes the window unchecked (columns 0..327, rows 0..251 on the sensor). */
VEXIL_API void readOutSetROI(unsigned topLeftX, unsigned bottomRightX, unsigned topLeftY, unsigned bottomRightY,
                             int deviceAddress);
VEXIL_API uint16_t readOutGetTopLeftX(void);
VEXIL_API uint16_t readOutGetBottomRightX(void);
VEXIL_API uint8_t readOutGetTopLeftY(void);
VEXIL_API uint8_t readOutGetBottomRightY(void);

/** Read from the chip at each call; 0 when the registers cannot be read. */
VEXIL_API int configGetSysClk(void);
VEXIL_API double configGetTModClk(void);
VEXIL_API double configGetTPLLClk(void);

VEXIL_API void printChipParam(void);
VEXIL_API int configSetPrint(int level);
VEXIL_API int configPrint(void);
/** Fills out[0..255] (caller's array of 256) with registers 0x00-0xFF. \returns 0, or -1 when not read. */
VEXIL_API int dumpAllRegisters(int deviceAddress, uint16_t *out);

#ifdef __cplusplus
}
#endif

#endif
