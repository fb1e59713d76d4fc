// The two sides of the capture engine: the transport's event callback and
// the hand-out of ready frames on application threads.
#pragma once

#include "device/device.h"

namespace vx::capture {

// Capture event callback given to the transport; runs on its event thread.
// `ctx` is the device's state.
void on_capture_event(vexil_ll_t *ll, int status, uint8_t *data, int len, void *ctx);

// Delivers a pending error to the error callback, then takes the frames that
// are ready into the pending fetch request, the frame-ready callback, or
// nowhere. A `limit` of 0 delivers the error only. Returns the frames taken.
int _cap_handle_rdy_data(vexil_dev_t *dev, device::DeviceState &st, int limit);

// Start and stop of capture, shared by the exported calls, the snapshot and
// close.
uint8_t cap_start(vexil_dev_t *dev);
uint8_t cap_stop(vexil_dev_t *dev);

// True when a waiting application thread has something to do: frames are
// ready, capture stopped, or an error waits for the error callback.
bool capture_has_news(device::DeviceState &st);

// Gives the chip layer its one-frame capture through this engine.
void install_chip_capture();

}  // namespace vx::capture
