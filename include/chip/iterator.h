/*
 * Pixel iterators: raw readout order to sorted order (row-major, row 0 at
 * the top) for the default and the dual-MGX readout.
 *
 * Threads: one thread at a time per chip; the iterator state belongs to the
 * chip bound as current. Call Init once, then HasNext / Next.
 */
#ifndef VEXIL_CHIP_ITERATOR_H
#define VEXIL_CHIP_ITERATOR_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iteratorPosition {
  uint16_t x;          /**< column in the sorted image */
  uint8_t y;           /**< row in the sorted image */
  int32_t rawIndex;    /**< index within one DCS image, readout order */
  int32_t sortedIndex; /**< x + columns * y */
} iteratorPosition;

typedef struct iteratorMgxPosition {
  uint16_t x;
  uint8_t y;
  int32_t rawIndex;
  int32_t sortedIndex;
  int32_t outputIndex; /**< running count of pixels produced */
  uint8_t isTopHalf;   /**< 1 for the top half or a one-half sensor */
} iteratorMgxPosition;

/** Starts an iteration over `total` raw samples of `columns` columns and `rows` rows
 *  (rows per half x halves). \returns the number of halves of the geometry. */
VEXIL_API int iteratorDefaultInit(uint32_t total, uint16_t columns, uint8_t rows);
/** \returns 1 while samples remain. */
VEXIL_API uint8_t iteratorDefaultHasNext(void);
/** Fills `pos` (may be NULL) with the next position and advances. */
VEXIL_API void iteratorDefaultNext(iteratorPosition *pos);

/** The same for the dual-MGX readout: each visited raw line is followed by the line of
 *  its second sample, which the iteration skips; the output has half the rows. */
VEXIL_API int iteratorMGXInit(uint32_t total, uint16_t columns, uint8_t rows);
VEXIL_API uint8_t iteratorMGXHasNext(void);
VEXIL_API void iteratorMGXNext(iteratorMgxPosition *pos);

#ifdef __cplusplus
}
#endif

#endif
