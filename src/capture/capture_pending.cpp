// Placeholder capture engine until it lands: nothing streams.
#include "core/device.h"

extern "C" {
VEXIL_API uint8_t vexil_cap_set_frame_buffer(vexil_dev_t *, void *, int) { return 0; }
// Neither out parameter is written, so a caller must look at the 0 result before using them.
VEXIL_API uint8_t vexil_cap_get_frame_buffer(vexil_dev_t *, void **, int *) { return 0; }
VEXIL_API void vexil_cap_set_callback_on_frame_ready(vexil_dev_t *, vexil_on_frame_ready_t) {}
VEXIL_API void vexil_cap_set_callback_on_error(vexil_dev_t *, vexil_on_error_t) {}
VEXIL_API uint8_t vexil_cap_is_ongoing(vexil_dev_t *) { return 0; }
VEXIL_API uint8_t vexil_cap_start(vexil_dev_t *) { return 0; }
// Unlike the other calls here, this one looks at the device: it returns 1 when open_state_of()
// finds open state, as nothing is streaming that would need stopping.
VEXIL_API uint8_t vexil_cap_stop(vexil_dev_t *dev) { return vx::core::open_state_of(dev) != nullptr; }
// The -1 keeps this apart from a count of zero frames.
VEXIL_API int vexil_cap_get_frames(vexil_dev_t *, int, void *, int, vexil_frame_info_t *) { return -1; }
VEXIL_API int vexil_cap_get_frame(vexil_dev_t *, void *, int, vexil_frame_info_t *) { return -1; }
VEXIL_API uint8_t vexil_cap_snapshot(vexil_dev_t *, void *, int, vexil_frame_info_t *) { return 0; }
VEXIL_API uint8_t vexil_cap_wait(vexil_dev_t *, int) { return 0; }
}
