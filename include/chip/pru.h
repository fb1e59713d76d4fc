/*
 * Sensor image buffer: the geometry of the current raw frame and the frame
 * itself, for the depth pipelines of the chip layer.
 *
 * Threads: the chip layer serves one camera at a time; call these from one
 * thread at a time per chip. They act on the chip bound as current (or on
 * the library's default state when no chip is bound).
 */
#ifndef VEXIL_CHIP_PRU_H
#define VEXIL_CHIP_PRU_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Largest sensor array: 328 columns x 252 rows (including the border). */
#define PRU_MAX_COLUMNS 328
#define PRU_MAX_ROWS 252

/**
 * A raw frame handed in by the caller: the frame information (its
 * `frame_size` in bytes is checked against the geometry) and the 16-bit
 * samples in readout order. The record and the samples stay the caller's.
 */
typedef struct pruImage_t {
  vexil_frame_info_t info;
  uint16_t *data;
} pruImage_t;

/** Geometry for the chip's part type (160 x 60 one-half sensors for part types 4 and 5,
 *  else 320 x 120 per half, two halves); DCS count 2 for FLIM parts, else 4; forgets a
 *  pending image. Reductions stay. \returns 0. */
VEXIL_API int pruInit(int deviceAddress);
/** Readout window of `width` columns and `height` rows per half, before reductions.
 *  \returns the rows per half, or -1 (geometry unchanged) when the window exceeds the
 *  328 x 252 array. */
VEXIL_API int pruSetSize(uint32_t width, uint32_t height);
/** Column / row reduction 2^n, n from 0 to 8. \returns the rows per half, or -1. */
VEXIL_API int pruSetColReduction(int n);
VEXIL_API int pruSetRowReduction(int n);
/** \returns the reduction divisors (not the exponents). */
VEXIL_API int pruGetColReduction(void);
VEXIL_API int pruGetRowReduction(void);
VEXIL_API int pruGetNumberOfHalves(void);
VEXIL_API int pruGetNCols(void);
VEXIL_API int pruGetNRowsPerHalf(void);
VEXIL_API int pruGetNDCS(void);
/** DCS images per raw frame (at least 1, at most what the buffers hold for the
 *  geometry). \returns n, or -1 when refused. */
VEXIL_API int pruSetDCS(int n);
/** Minimum amplitude kept for the calculator. \returns the value. */
VEXIL_API int pruSetMinAmplitude(int value);
VEXIL_API int pruGetMinAmplitude(void);
/** \returns 0. */
VEXIL_API int pruRelease(void);

/**
 * Keeps `image` as the frame the next pipeline run processes. The record
 * must stay valid until then. NULL forgets a pending image.
 * \returns the record; NULL (nothing kept) when `image` is NULL, has no
 * samples, or its size differs from the geometry's (columns x DCS x rows per
 * half x halves x 2 bytes) — a decode must then not run a pipeline, which
 * would capture a frame itself.
 */
VEXIL_API pruImage_t *pruSetImage(pruImage_t *image);
/**
 * Hands out the current raw frame in `*samples`: the pending image (used
 * once and forgotten), or else one frame captured from the chip's camera.
 * A pending image or captured frame of the wrong size, or no frame at all,
 * gives an all-zero frame. The pointer stays valid until the next call or
 * until the pending image's owner releases it.
 * \returns the sample count of the geometry.
 */
VEXIL_API int pruGetImage(uint16_t **samples);

#ifdef __cplusplus
}
#endif

#endif
