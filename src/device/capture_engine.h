// The two sides of the capture engine: the transport's event callback and
// the hand-out of ready frames on application threads.
#pragma once

#include <vector>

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
// ready, capture ended, or an error or a reconnection waits for the error
// callback.
bool capture_has_news(device::DeviceState &st);

// Capture is over on this side: stopped, and no reconnection is under way.
inline bool capture_ended(const CaptureState &cap) {
  return cap.cap_stopped.load() != 0 && cap.reconnecting.load() == 0;
}

// The reconnect watcher's side, with the device's connection lock held
// exclusively and `st.ll` open on the returned camera: writes `writes`
// again, counts the new connection and, when the application still wants
// it, restarts capture and queues the reconnection report. False when the
// camera failed before that (the caller keeps looking).
bool restore_and_restart(device::DeviceState &st, const std::vector<device::WriteJournal::Entry> &writes);
// The camera did not come back within `wait_ms`: capture ends with
// VEXIL_ERR_CAP_GONE.
void report_gone(device::DeviceState &st, int wait_ms);

// Gives the chip layer its one-frame capture through this engine.
void install_chip_capture();

}  // namespace vx::capture
