/* Control interface of the libusb stand-in, for tests.
 *
 * The stand-in replaces libusb-1.0 at run time (LD_LIBRARY_PATH pointing at
 * its folder). Tests reach these calls either by linking the stand-in or
 * through dlsym(RTLD_DEFAULT, "vexil_standin_..."). Every call is safe from
 * any thread.
 */
#ifndef VEXIL_STANDIN_CONTROL_H
#define VEXIL_STANDIN_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXIL_STANDIN_API __attribute__((visibility("default")))

/* ==== camera set ==== */

/* Replaces the cameras on the virtual bus with those that a camera setting
 * names (the syntax of VEXIL_STANDIN_VCAM). The cameras that were on the bus
 * leave it: handles opened on them answer LIBUSB_ERROR_NO_DEVICE and their
 * transfers complete with LIBUSB_TRANSFER_NO_DEVICE.
 *
 * Returns the number of cameras now on the bus, or -1 for a bad setting
 * (the reason goes to stderr and the bus is left as it was). */
VEXIL_STANDIN_API int vexil_standin_set_cameras(const char *setting);

/* Adds a camera model at the end of the bus. `device` is a
 * vexil::vcam::Device made with new; the bus owns it from now on.
 * Returns its bus index, or -1 for a null device. */
VEXIL_STANDIN_API int vexil_standin_adopt_camera(void *device);

/* Number of cameras on the bus, plugged or not. */
VEXIL_STANDIN_API int vexil_standin_camera_count(void);

/* The camera model at a bus index, as a vexil::vcam::Device *, so that a
 * test can reach its runtime controls (fault injection and the like).
 * Owned by the bus; valid until the camera set is replaced. Null when the
 * index is out of range. */
VEXIL_STANDIN_API void *vexil_standin_camera(int index);

/* Pulls the camera's cable: it disappears from device lists, its open
 * handles go stale and its transfers complete with
 * LIBUSB_TRANSFER_NO_DEVICE. Returns 0, or -1 for a bad index. */
VEXIL_STANDIN_API int vexil_standin_unplug(int index);

/* Plugs an unplugged camera back in; it enumerates again, so handles opened
 * before the unplug stay stale. Returns 0, or -1 for a bad index. */
VEXIL_STANDIN_API int vexil_standin_replug(int index);

/* How transfers pending on a camera that leaves the bus complete: with 0
 * as LIBUSB_TRANSFER_NO_DEVICE (the default), with 1 as
 * LIBUSB_TRANSFER_CANCELLED, as a libusb that hears of no hotplug events
 * (no udevd) reports an unplug. */
VEXIL_STANDIN_API void vexil_standin_set_loss_as_cancel(int on);

/* ==== wire recorder ==== */

/* One control transfer as it crossed the wire. */
typedef struct vexil_standin_control {
  uint8_t bus;           /* bus number of the camera */
  uint8_t port;          /* port number of the camera */
  uint8_t setup[8];      /* setup packet, as sent */
  int outcome;           /* 0 data stage done, 1 stall, 2 no answer, 3 device gone */
  uint32_t data_length;  /* bytes that the data stage moved, either way */
} vexil_standin_control_t;

/* Number of control transfers recorded since the last clear (the recorder
 * keeps the most recent 65536). */
VEXIL_STANDIN_API size_t vexil_standin_recorded_count(void);

/* Copies recorded transfer `index` (0 = oldest kept) into `rec` and up to
 * `capacity` bytes of its data stage into `data` (which may be null when
 * `capacity` is 0). Returns the data stage length, or -1 for a bad index or
 * a null `rec`. */
VEXIL_STANDIN_API int vexil_standin_recorded_get(size_t index, vexil_standin_control_t *rec,
                                                 uint8_t *data, size_t capacity);

/* Forgets every recorded transfer. */
VEXIL_STANDIN_API void vexil_standin_recorder_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_STANDIN_CONTROL_H */
