// The event-thread side of capture: every finished transfer of the ring is
// fed to the parser and its status turned into the engine's stop and error
// state. No decoding and no callback work happens here.
#include <algorithm>

#include "core/guard.h"
#include "core/log.h"
#include "device/capture_engine.h"

namespace vx::capture {

namespace {

constexpr const char *kName = "on_capture_event";
constexpr uint32_t kTimeoutsTolerated = 64;

constexpr int kEventData = 0;
constexpr int kEventCancelled = -3;

void wake_waiters(CaptureState &cap) {
  std::lock_guard<std::mutex> lock(cap.mutex);
  cap.cv.notify_all();
}

// A negative code of the ring ends capture at once and is never masked by a
// later discard report.
void stop_with_error(vexil_ll_t *ll, CaptureState &cap, int code) {
  cap.err_detail = 0;
  cap.pending_err = code;
  cap.stream_ended = 1;
  if (cap.cap_stopped.exchange(1) == 0) vexil_ll_cap_abort(ll);
}

// Reports frames lost since the last event. A broken frame is counted when
// it is discarded and again, as lost, once the next frame shows the gap in
// the frame index: the larger of the two counts is the frames lost so far,
// and every frame is reported once. Reads the feeder's own counters, so a
// transfer costs no trip through the parser's lock.
void check_discards(device::DeviceState &st, const FeedCounts &now) {
  CaptureState &cap = st.cap;
  const uint32_t lost = std::max(now.broken, now.lost);
  const uint32_t reported = cap.broken_reported.load();
  if (lost > reported) {
    VX_DBG("[%s] trans discard %d frames\n", kName, static_cast<int>(lost - reported));
    cap.broken_reported = lost;
    int32_t pending = cap.pending_err.load();
    if (pending >= 0) {
      cap.err_detail = static_cast<int32_t>(lost);
      // Keeps a ring error that raced in since the load.
      cap.pending_err.compare_exchange_strong(pending, VEXIL_ERR_CAP_FRAME_DISCARD);
    }
  }
}

}  // namespace

void on_capture_event(vexil_ll_t *ll, int status, uint8_t *data, int len, void *ctx) {
  // Runs on the transport's event thread: nothing may escape into it.
  guarded_void(kName, [&] {
    auto *st = static_cast<device::DeviceState *>(ctx);
    if (st == nullptr || !st->parser) return;
    CaptureState &cap = st->cap;
    bool frames_new = false;
    const auto now = st->time().now();
    {
      std::lock_guard<std::mutex> feed(cap.feed_mutex);
      const uint32_t assembled_before = st->parser->feed_counts().assembled;
      // Bytes that arrived before a time-out or a cancel are part of the
      // stream as much as those of a completed transfer.
      if (data != nullptr && len > 0) {
        const FrameStamp stamp{now, cap.connection.load()};
        st->parser->feed(std::span<const uint8_t>(data, static_cast<std::size_t>(len)), stamp);
        // The time-out limit is for a camera that stays silent, not for
        // pauses spread over a long capture.
        cap.timeout_count = 0;
      }

      if (status == kEventCancelled) {
        // Cancellations answer a stop, which has already marked capture
        // stopped and kept the ring from resubmitting. One that comes while
        // capture runs is a late completion of a ring stopped before this
        // start, and must not end the capture that runs now.
      } else if (status == VEXIL_ERR_CAP_TIMEOUT) {
        const uint32_t timeouts = ++cap.timeout_count;
        if (cap.cap_stopped.load() == 0 && timeouts > kTimeoutsTolerated) {
          VX_WRN("[%s] trans timeout -> stop\n", kName);
          stop_with_error(ll, cap, VEXIL_ERR_CAP_TIMEOUT);
        }
      } else if (status < 0) {
        // A lost camera is looked for again when the application asked for
        // it; capture then counts as going on while the watcher looks.
        const bool look_again = status == VEXIL_ERR_CAP_UNKNOWN && cap.cap_stopped.load() == 0 &&
                                cap.stop_by_cb.load() == 0 && st->reconnect.armed();
        if (look_again) cap.reconnecting = 1;
        // One loss is told once: the ring's other transfers fail the same
        // way while the watcher looks.
        if (look_again || cap.reconnecting.load() == 0) stop_with_error(ll, cap, status);
        if (look_again && !st->reconnect.camera_lost()) cap.reconnecting = 0;
      }
      const FeedCounts counts = st->parser->feed_counts();
      if (status == kEventData || status == kEventCancelled || status == VEXIL_ERR_CAP_TIMEOUT)
        check_discards(*st, counts);
      st->health.on_transfer(now, status, len, counts.assembled);
      // Waiters check for ready frames before they sleep: only new ones
      // need a wake-up.
      frames_new = counts.assembled != assembled_before;
    }
    if (frames_new || cap.pending_err.load() != 0) wake_waiters(cap);
  });
}

}  // namespace vx::capture
