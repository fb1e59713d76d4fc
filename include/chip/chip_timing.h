/*
 * Chip layer: DLL of the demodulation clock, illumination flag and FLIM
 * timing, acting on the current chip (see epc_adapter.h). The DLL lock
 * changes sequencer, integration and readout registers while it runs: no
 * capture may run at the same time.
 */
#ifndef VEXIL_CHIP_TIMING_H
#define VEXIL_CHIP_TIMING_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Demodulation delay 2 with DLL bypass. \returns 2. */
VEXIL_API int dllDetermineAndSetDemodulationDelay(int deviceAddress);
VEXIL_API void dllResetDemodulationDelay(int deviceAddress);
/** Flag clear: leaves bypass and locks. \returns 0. */
VEXIL_API int dllBypassDLL(int flag, int deviceAddress);
/** \returns 0, or -1 for a modulation divider without DLL setting. */
VEXIL_API int dllInitialize(int deviceAddress);
/** Up to 100 measurements, averaging 10 locks. \returns 0, or -1 (sequencer or divider unsupported). */
VEXIL_API int dllLockAutomatically(int deviceAddress);
VEXIL_API int dllEnablePreheat(int flag, int deviceAddress);
VEXIL_API uint8_t dllGetCoarseCtrlExt(void);
VEXIL_API uint16_t dllGetFineCtrlExt(void);

VEXIL_API int illuminationEnable(void);
VEXIL_API int illuminationDisable(void);
VEXIL_API int isIlluminationEnabled(void);

/* FLIM times in modulation clock steps (low 16 bits used); a value of 0
   skips the step where the part can, else it is refused with -1. */
VEXIL_API int flimSetT1(unsigned value);
VEXIL_API int flimSetT2(unsigned value);
VEXIL_API int flimSetT3(unsigned value);
VEXIL_API int flimSetT4(unsigned value);
VEXIL_API int flimSetTREP(unsigned value);
VEXIL_API int flimSetFlashDelay(unsigned value);
VEXIL_API int flimSetFlashWidth(unsigned value);
/** Index 1 flash width, 2 flash delay, 3-6 T1-T4, 7 TREP; -1 for other indexes. */
VEXIL_API int flimSetDelay(int index, unsigned value);
/** \returns the value written (count - 1, or 0). */
VEXIL_API unsigned flimSetRepetitions(unsigned count);
VEXIL_API uint16_t flimGetRepetitions(void);
VEXIL_API uint16_t flimGetFlashWidth(void);
/** Bit 1..7 of register 0x2F. */
VEXIL_API void flimSetSkip(int bit);
VEXIL_API void flimResetSkip(int bit);
/** Modulation clock period in ps (32 bits: 750 kHz gives 333333). */
VEXIL_API unsigned flimGetStep(void);

#ifdef __cplusplus
}
#endif

#endif
