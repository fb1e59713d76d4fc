/*
 * Image filters of the chip layer's distance images: bad-pixel replacement
 * from a correction file, four- and eight-neighbour averaging, temporal
 * averaging, difference masking (in this order inside the distance pipeline,
 * see chip/calculation.h), a five-frame averaging ring and two single-pixel
 * repairs.
 *
 * Image arguments are the address of a pointer to the caller's distance
 * image, which holds 2 x pruGetNCols() x pruGetNRowsPerHalf() samples; no
 * sample outside it is read or written. Values from 65300 up are
 * invalid-pixel codes; 65300 is the code the filters write.
 *
 * Threads: one thread at a time per chip; these act on the chip bound as
 * current, and setters must not run during a frame conversion.
 */
#ifndef VEXIL_CHIP_IMAGE_H
#define VEXIL_CHIP_IMAGE_H

#include <stdint.h>

#include "vexil.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Loads the bad-pixel list (at most 1024 lines "CCC RRR D", columns 0-2 and
 *  4-6 decimal, the direction W, NW, N, NE, E, SE, S or SW from column 8).
 *  Malformed lines are skipped and logged. \returns 0 (also for a missing
 *  file: the list is then empty), or the close result. */
VEXIL_API int imageCorrectionLoad(const char *path);
/** Bad-pixel replacement on or off. \returns the flag. */
VEXIL_API int imageCorrectionEnable(int flag);
/** Maps the list onto the current readout window; entries whose pixel or
 *  neighbour lies outside the window or image are dropped.
 *  \returns the number of loaded entries. */
VEXIL_API int imageCorrectionTransform(void);
VEXIL_API void imageCorrect(uint16_t **image);
/** Replaces sample `index` by its neighbour (code 0 W .. 7 SW).
 *  \returns the new value, -1 when either sample lies outside the image. */
VEXIL_API int imageCorrectCopyPixel(int ignored, int index, int neighbour, uint16_t **image);
/** Replaces sample `index` by the median of its eight neighbours.
 *  \returns the new value; the sample unchanged when a neighbour lies outside. */
VEXIL_API int imageCorrectAveragePixel(int index, uint16_t **image);
/** 0 off, 1 four-neighbour, 2 eight-neighbour averaging, 3 off (larger values: 3).
 *  \returns the mode stored. */
VEXIL_API int imageSetProcessing(unsigned mode);
VEXIL_API void imageProcess(uint16_t **image);
VEXIL_API void imageAverageFourConnectivity(uint16_t **image);
VEXIL_API void imageAverageEightConnectivity(uint16_t **image);
/** Depth of the temporal average (0 and 1: off). \returns the depth stored. */
VEXIL_API unsigned imageSetNumberOfPicture(unsigned count);
VEXIL_API void imageAverage(uint16_t **image);
/** Masks samples closer than `threshold` to a reference frame (0: off); the
 *  next frame becomes the reference. \returns the threshold. */
VEXIL_API int imageDifferenceSetThreshold(int threshold);
/** The next frame becomes the reference. */
VEXIL_API void imageDifferenceInit(void);
VEXIL_API void imageDifference(uint16_t **image);
/** (Re)creates the five-frame ring. \returns 0, -1 when it cannot be allocated. */
VEXIL_API int imageInitAveragePicture(void);
/** Keeps the image in the ring and, once five are held, replaces it by their
 *  mean. \returns 0, -1 before imageInitAveragePicture or for NULL. */
VEXIL_API int imageAveragePicture(uint16_t **image);

#ifdef __cplusplus
}
#endif

#endif
