// The public records cross the C interface and the USB wire: their layouts
// are fixed, and a change must fail the build, not a customer's program.
#include <cstddef>

#include "vexil.h"

// Pins sizes and field offsets of the public structs at compile time and produces no run-time
// code. Layouts that contain pointers are expressed through sizeof(void *), so the same checks
// serve 32-bit and 64-bit builds.
static_assert(sizeof(vexil_param_t) == 24);
static_assert(offsetof(vexil_param_t, param_val_len) == 4);
static_assert(offsetof(vexil_param_t, param_val) == 5);
static_assert(sizeof(vexil_wire_param_t) == 20);
static_assert(sizeof(vx_raw_frinfo_t) == 20);
static_assert(offsetof(vx_raw_frinfo_t, temp_sensor) == 12);
static_assert(sizeof(vx_stream_state_t) == 40);
static_assert(sizeof(vexil_frame_info_t) == 20);
static_assert(offsetof(vexil_frame_info_t, bytes_per_pixel) == 16);
static_assert(offsetof(vexil_dev_t, fd) == sizeof(void *));
// Gives offset 15 with 8-byte pointers and 11 with 4-byte ones.
static_assert(offsetof(vexil_dev_t, usb_speed) == sizeof(void *) + 7);
static_assert(offsetof(vexil_dev_t, product) == offsetof(vexil_dev_t, usb_speed) + 1 + 36);
static_assert(offsetof(vexil_dev_t, ident_text) == offsetof(vexil_dev_t, product) + 32);
static_assert(offsetof(vexil_dev_t, version) == offsetof(vexil_dev_t, ident_data) + 32);
static_assert(offsetof(vexil_dev_t, location_valid) == offsetof(vexil_dev_t, reserved1) + 12);
static_assert(offsetof(vexil_ll_t, usb_speed) == sizeof(void *) + 7);
// A lower bound rather than an exact offset, which leaves room for alignment padding before `ops`.
static_assert(offsetof(vexil_ll_t, ops) >= offsetof(vexil_ll_t, reserved0) + 36);
// Adding or removing an entry in an operations table changes its size and stops the build here.
static_assert(sizeof(vexil_ll_ops_t) == 17 * sizeof(void *));
static_assert(sizeof(vexil_drv_ops_t) == 11 * sizeof(void *));
static_assert(sizeof(vexil_drv_t) == 5 * sizeof(void *));
static_assert(sizeof(vx_lens_param_t) == 9 * sizeof(double) + 8);
