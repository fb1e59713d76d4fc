// Handing ready frames to the application, on the thread of a polling call
// or of vexil_cap_wait: the pending error goes to the error callback, each
// frame is described by the driver and lands in the caller's buffer, in the
// frame-ready callback, or nowhere.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "device/capture_engine.h"
#include "core/error_names.h"
#include "core/log.h"

namespace vx::capture {

namespace {

constexpr const char *kName = "_cap_handle_rdy_data";
constexpr uint32_t kCallbackBufferSize = 0x400000;

// Frames that are ready now, without taking them.
int frames_ready(StreamParser &parser) { return parser.fetch(nullptr, 0, INT_MAX, nullptr, true); }

// The raw description and the stamp of the oldest ready frame, left in place.
bool peek_oldest(StreamParser &parser, vx_raw_frinfo_t &raw, FrameStamp &stamp) {
  uint8_t probe = 0;  // a destination of no room: only the description is copied
  return parser.fetch(&probe, 0, 1, &raw, true, &stamp) == 1;
}

// Frame-ready callbacks get the whole frame; this holds frames that have no
// room in the caller's buffer. Allocated on first use in a pass.
class CallbackBuffer {
 public:
  uint8_t *room_for(uint32_t bytes) {
    const uint32_t want = std::max(bytes, kCallbackBufferSize);
    if (size_ < want) {
      data_.reset(new (std::nothrow) uint8_t[want]);
      size_ = data_ ? want : 0;
    }
    return data_.get();
  }
  uint32_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t size_ = 0;
};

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

// Frames of a connection not yet reported wait for the report; frames of
// an earlier one are never handed out once a later one was reported.
enum class Turn { take, wait, skip };
Turn turn_of(const CaptureState &cap, const FrameStamp &stamp) {
  const uint32_t shown = cap.shown_connection.load();
  return stamp.tag > shown ? Turn::wait : stamp.tag < shown ? Turn::skip : Turn::take;
}

}  // namespace

bool capture_has_news(device::DeviceState &st) {
  CaptureState &cap = st.cap;
  if (capture_ended(cap)) return true;
  if (cap.pending_reconnect.load() != 0) return true;
  if (cap.pending_err.load() != 0 && cap.on_error.load() != nullptr) return true;
  vx_raw_frinfo_t raw{};
  FrameStamp stamp{};
  return peek_oldest(*st.parser, raw, stamp) && turn_of(cap, stamp) != Turn::wait;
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
  const int ready = frames_ready(*st->parser);
  if (ready <= 0) return 0;

  const vexil_on_frame_ready_t on_frame = cap.on_frame_ready.load();
  FetchRequest *req = cap.fetch_req;
  CallbackBuffer cb_buffer;
  int taken = 0;
  while (taken < ready) {
    const bool to_request = req != nullptr && req->remaining > 0 && req->pos != nullptr;
    uint8_t *dst = to_request ? req->pos : nullptr;
    uint32_t room = to_request ? req->space_left : 0;
    bool split = false;  // the frame goes to the callback whole and to the caller as far as it fits
    vx_raw_frinfo_t next{};
    FrameStamp stamp{};
    if (!peek_oldest(*st->parser, next, stamp)) break;
    const Turn turn = turn_of(cap, stamp);
    if (turn == Turn::wait) break;
    if (turn == Turn::skip) {
      st->parser->fetch(nullptr, 0, 1, nullptr, false);
      ++taken;
      continue;
    }
    if (on_frame != nullptr) {
      if (!to_request || next.frlen > room) {
        split = to_request;
        dst = cb_buffer.room_for(next.frlen);
        if (dst == nullptr) {
          VX_ERR("[%s] malloc failed\n", kName);
          break;
        }
        room = cb_buffer.size();
      }
    }
    vx_raw_frinfo_t raw{};
    if (st->parser->fetch(dst, room, 1, &raw, false, &stamp) != 1) break;
    ++taken;
    if (on_frame != nullptr || (req != nullptr && req->remaining > 0))
      st->health.on_delivered(st->time().now(), stamp.arrival);
    if (split) std::memcpy(req->pos, dst, std::min(req->space_left, raw.frlen));
    describe_frame(*st, raw);

    if (req != nullptr && req->remaining > 0) {
      if (req->remaining == req->requested && req->first_info != nullptr) *req->first_info = cap.frame_info;
      if (req->pos != nullptr && req->space_left >= raw.frlen) {
        req->pos += raw.frlen;
        req->space_left -= raw.frlen;
      }
      --req->remaining;
    }
    if (on_frame != nullptr) call_frame_ready(on_frame, dev, cap.frame_info, dst, raw.fridx);
  }
  VX_TRC("[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", kName, static_cast<unsigned>(taken), limit,
         req != nullptr ? req->remaining : limit);
  return taken;
}

}  // namespace vx::capture
