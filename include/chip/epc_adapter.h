/*
 * Chip layer: binding to a camera, sensor identity, register bus, board
 * substitutes and text helpers.
 *
 * Each bound EPC camera has its own chip state. The functions of the chip
 * headers act on the *current* chip: the one bound most recently by
 * epc_adapter_init, or the one chosen with vexil_chip_select. With none
 * bound they act on an unbound chip whose register access fails.
 *
 * Threads: the chip layer is called by one thread at a time (the chip
 * functions change shared selection and sensor state without locks), except
 * where a function says otherwise. Functions never take ownership of
 * pointers they are given; they use them only during the call.
 */
#ifndef VEXIL_CHIP_EPC_ADAPTER_H
#define VEXIL_CHIP_EPC_ADAPTER_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== binding ==== */

/**
 * Binds the chip layer to the open camera `device` and makes its chip
 * current: reads the identity (parameter 7), sets bus address 0x20, runs
 * configInit and applies the camera defaults (ABS on, modulation index 0
 * with external modulation else 2, readout window columns 4-323 rows
 * 6-125). Binding a camera again re-runs this on its chip. With NULL the
 * adapter starts the library and opens the first camera itself (standalone
 * mode; nothing is read or configured). The device stays the caller's; the
 * chip is released by epc_adapter_uninit or when the device is closed.
 * \returns non-zero on success; 0 when the identity could not be read
 * (the chip is then released and the device left open).
 */
VEXIL_API int epc_adapter_init(vexil_dev_t *device);

/** Releases the current chip; in standalone mode also closes the camera and stops the library. */
VEXIL_API void epc_adapter_uninit(void);

/**
 * Makes the chip bound to `device` current (NULL: the unbound chip).
 * \returns 1 on success, 0 when `device` has no chip (the selection stays).
 */
VEXIL_API int vexil_chip_select(vexil_dev_t *device);

/** \returns the camera of the current chip, or NULL when it is unbound. */
VEXIL_API vexil_dev_t *vexil_chip_current(void);

/**
 * Receives every text the chip layer prints (console messages of the bus,
 * the boot steps, printConsole and print). `text` is valid during the call.
 */
typedef void (*vexil_chip_output_t)(void *ctx, const char *text);

/**
 * Redirects the chip layer's console output to `fn` (called on the thread
 * that prints); NULL restores standard output. A function that does nothing
 * silences the layer. May be called from any thread.
 */
VEXIL_API void vexil_chip_set_output(vexil_chip_output_t fn, void *ctx);

/** Frame-valid flag of the current chip's camera; getter returns 1 when unbound. */
VEXIL_API void epc_adapater_set_frame_valid(uint8_t value);
VEXIL_API uint8_t epc_adapater_get_frame_valid(void);

/** External-modulation mode used by the next binding (low byte of `flag`). */
VEXIL_API void epcSetExtModEnable(int flag);
VEXIL_API int epcgetExtModEnable(void);

/* ==== register bus ==== */

/**
 * Sensor register access on register target 1 of the current camera.
 * `operation`: 'r' read `count` registers into *data, 'w' write them from
 * *data, 's' software reset, 'd' list devices (writes 0x20, 0xFF), 'l' reload.
 * Reads and writes need 1 <= count and register + count <= 256.
 * \returns 0 on success, -1 on failure (a line is printed).
 */
VEXIL_API int i2c(unsigned deviceAddress, int operation, unsigned registerAddress, unsigned count,
                  unsigned char **data);

/* ==== identity ==== */

/** Chip information read from the sensor; sequencerVersion comes from the configuration. */
typedef struct ChipInfo {
  uint16_t icType;
  uint16_t icVersion;
  uint16_t eepromF5;
  uint16_t waferID;
  uint16_t chipID;
  uint16_t partType;
  uint16_t partVersion;
  uint16_t sequencerVersion;
} ChipInfo;

/* Setters return the value stored; part type and version setters return chip_type. */
VEXIL_API int configSetPartType(int partType);
VEXIL_API int configGetPartType(void);
VEXIL_API int configSetPartVersion(int partVersion);
VEXIL_API int configGetPartVersion(void);
VEXIL_API int configSetIcVersion(int icVersion);
VEXIL_API int configGetIcVersion(void);
VEXIL_API uint16_t configSetWaferID(int waferID);
VEXIL_API uint16_t configGetWaferID(void);
VEXIL_API uint16_t configSetChipID(int chipID);
VEXIL_API uint16_t configGetChipID(void);
VEXIL_API int configSetDeviceAddress(int deviceAddress);
VEXIL_API int configGetDeviceAddress(void);
VEXIL_API uint16_t configGetSequencerVersion(void);
/** partType * 10 + partVersion. */
VEXIL_API int configGetChipType(void);

/** Fills `info` (caller's record) from the sensor. \returns 8, or -1 for a NULL record. */
VEXIL_API int chipInfoGetInfo(int deviceAddress, ChipInfo *info);

/* Read one identity value from the sensor, print it and return it (not stored). */
VEXIL_API int bootGetIcVersion(int deviceAddress);
VEXIL_API int bootGetPartType(int deviceAddress);
VEXIL_API int bootGetPartVersion(int deviceAddress);
VEXIL_API int bootGetWaferID(int deviceAddress);
VEXIL_API int bootGetChipID(int deviceAddress);

/** Powers up and identifies the sensor. \returns its bus address, or (unsigned)-1. */
VEXIL_API unsigned boot(void);
/** Switches the sensor to normal mode when register 0x7E bit 7 says it is not. */
VEXIL_API void bootNormalMode(int deviceAddress);
VEXIL_API void bootReset(void);
VEXIL_API void bootInit(void);
VEXIL_API void bootRelease(void);
VEXIL_API void bootUndo(void);
VEXIL_API void bootUnexportAll(void);
VEXIL_API void bootCloseEpc660_enable(void);
/** No LED on the host. \returns 0. */
VEXIL_API int bbbLEDEnable(int enable);

/* ==== helpers (C locale whatever LC_NUMERIC is) ==== */

/** Hexadecimal text to 0..255. \returns -1 when above 255 or not a number. */
VEXIL_API int helperStringToHex(const char *text);
/** Decimal, 0x-hex or 0-octal text. \returns 0 when it is not a number. */
VEXIL_API int helperStringToInteger(const char *text);
/** Decimal text with '.' as decimal point. \returns 0.0 when it is not a number. */
VEXIL_API double helperStringToDouble(const char *text);
/**
 * Splits `line` in place at blanks into `table`, consecutive 50-byte slots
 * (at most 256 tokens; a token is cut to 49 characters and always
 * terminated). \returns the token count minus one (-1 for an empty line).
 */
VEXIL_API int helperParseCommand(char *line, char table[][50]);
/** Whether now - start (32-bit, wrapping) reached `interval`; false for interval 0. */
VEXIL_API int helperIntervalCheck(uint64_t start, uint64_t now, uint64_t interval);

/** Formats (bounded, 1023 characters) to the layer's output. \returns the length. */
VEXIL_API int printConsole(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
