// Handing ready frames to the application, on the thread of a polling call
// or of vexil_cap_wait: the pending error goes to the error callback, each
// frame is described by the driver and lands in the caller's buffer, in the
// frame-ready callback, or nowhere.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "device/capture_engine.h"
#include "core/error_names.h"
#include "core/log.h"

namespace vx::capture {

namespace {

constexpr const char *kName = "_cap_handle_rdy_data";

// The raw description and the stamp of the oldest ready frame, left in place.
bool peek_oldest(StreamParser &parser, vx_raw_frinfo_t &raw, FrameStamp &stamp) {
  uint8_t probe = 0;  // a destination of no room: only the description is copied
  return parser.fetch(&probe, 0, 1, &raw, true, &stamp) == 1;
}

void describe_frame(device::DeviceState &st, const vx_raw_frinfo_t &raw) {
  vexil_frame_info_t &info = st.cap.frame_info;
  if (!device::driver_of(st).frame_get_info(info, raw)) {
    VX_ERR("[%s]  driver frame_get_info failed!\n", kName);
    std::memset(&info, 0, sizeof info);
  }
}

void call_frame_ready(vexil_on_frame_ready_t on_frame, vexil_dev_t *dev, const vexil_frame_info_t &info,
                      uint8_t *data, unsigned fridx) {
  vexil_frame_t frame{info, data};
  VX_TRC("[%s] frdy cb invoke: %u,%u\n", kName, fridx, fridx);
  const auto begin = std::chrono::steady_clock::now();
  on_frame(dev, &frame);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
  VX_DBG("[%s] frdy cb (%u,%u) spends: %d.%03u ms\n", kName, fridx, fridx, static_cast<int>(us / 1000),
         static_cast<unsigned>(us % 1000));
}

// Gives a pending error to the error callback. False when the callback
// asked to stop.
bool call_error(vexil_on_error_t on_error, vexil_dev_t *dev, device::DeviceState &st, int err, int detail) {
  CaptureState &cap = st.cap;
  VX_TRC("[%s] error cb invoke: %s\n", kName, core::error_name(err));
  if (on_error(dev, err, detail)) return true;
  VX_DBG("[%s] error cb return false to stop capture\n", kName);
  cap.cap_stopped = 1;
  cap.stop_by_cb = 1;
  cap.reconnecting = 0;  // a camera that comes back is not streamed again
  {
    device::TransportUse use(st);
    vexil_ll_cap_abort(&st.ll);  // stopping means the ring is no longer resubmitted
  }
  VX_TRC("[%s] error callback force cap to stop\n", kName);
  return false;
}

bool deliver_error(vexil_dev_t *dev, device::DeviceState &st) {
  CaptureState &cap = st.cap;
  const vexil_on_error_t on_error = cap.on_error.load();
  if (on_error == nullptr) {
    // Nobody to tell: the new connection's frames may flow.
    if (const uint32_t c = cap.pending_reconnect.exchange(0); c != 0) cap.shown_connection = c;
    return true;
  }
  if (const int err = cap.pending_err.exchange(0); err != 0 && !call_error(on_error, dev, st, err, cap.err_detail.load()))
    return false;
  // After the loss it follows, before any frame of the new connection.
  if (const uint32_t c = cap.pending_reconnect.exchange(0); c != 0) {
    cap.shown_connection = c;
    return call_error(on_error, dev, st, VEXIL_ERR_CAP_RECONNECTED, static_cast<int>(c));
  }
  return true;
}

// Frames of a connection not yet reported wait for the report (frames of
// an earlier one are taken and dropped, see StreamParser::take).
bool may_show(const CaptureState &cap, const FrameStamp &stamp) { return stamp.tag <= cap.shown_connection.load(); }

}  // namespace

bool capture_has_news(device::DeviceState &st) {
  CaptureState &cap = st.cap;
  if (capture_ended(cap)) return true;
  if (cap.pending_reconnect.load() != 0) return true;
  if (cap.pending_err.load() != 0 && cap.on_error.load() != nullptr) return true;
  vx_raw_frinfo_t raw{};
  FrameStamp stamp{};
  return peek_oldest(*st.parser, raw, stamp) && may_show(cap, stamp);
}

int _cap_handle_rdy_data(vexil_dev_t *dev, device::DeviceState &state, int limit) {
  device::DeviceState *st = &state;
  CaptureState &cap = st->cap;
  if (!deliver_error(dev, *st)) return 0;
  if (cap.stop_by_cb.load() != 0) {
    VX_TRC("[%s] error callback force cap to stop\n", kName);
    return 0;
  }
  if (limit == 0) return 0;
  // Frames that complete during this pass wait for the next one, so a slow
  // callback cannot keep the caller here for ever.
  const int ready = static_cast<int>(std::min<uint32_t>(st->parser->ready_frames(), INT_MAX));
  if (ready <= 0) return 0;

  const vexil_on_frame_ready_t on_frame = cap.on_frame_ready.load();
  FetchRequest *req = cap.fetch_req;
  // Each frame is read where the parser assembled it: copied once into the
  // caller's buffer (as far as it fits), shown to the callback in place.
  FrameLease lease;
  int taken = 0;
  while (taken < ready) {
    // Frames of an earlier connection go unread; those of a connection not
    // yet reported stay for a later pass.
    bool got = false;
    taken += st->parser->take(lease, cap.shown_connection.load(), ready - taken, got);
    if (!got) break;
    const FrameNode &frame = *lease.frame();
    const vx_raw_frinfo_t &raw = frame.info;
    if (on_frame != nullptr || (req != nullptr && req->remaining > 0))
      st->health.on_delivered(st->time().now(), frame.stamp.arrival);
    if (req != nullptr && req->remaining > 0 && req->pos != nullptr)
      std::memcpy(req->pos, frame.data(), std::min(req->space_left, frame.filled));
    describe_frame(*st, raw);

    if (req != nullptr && req->remaining > 0) {
      if (req->remaining == req->requested && req->first_info != nullptr) *req->first_info = cap.frame_info;
      if (req->pos != nullptr && req->space_left >= raw.frlen) {
        req->pos += raw.frlen;
        req->space_left -= raw.frlen;
      }
      --req->remaining;
    }
    // The callback may write to the bytes: the node is ours until the
    // lease moves on.
    if (on_frame != nullptr)
      call_frame_ready(on_frame, dev, cap.frame_info, const_cast<uint8_t *>(frame.data()), raw.fridx);
  }
  lease.release();
  VX_TRC("[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", kName, static_cast<unsigned>(taken), limit,
         req != nullptr ? req->remaining : limit);
  return taken;
}

}  // namespace vx::capture
