// A fake transport for capture tests: one T0 camera whose transfer ring is a
// thread delivering scripted capture events (stream bytes or status codes)
// to the engine's callback, plus a builder for valid stream packets.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transport/ll.h"
#include "vcam/stream_format.h"
#include "vexil.h"

namespace vx::test {

// One frame-start packet carrying a whole frame.
inline std::vector<uint8_t> stream_packet(uint16_t sidx, uint16_t fridx, std::span<const uint8_t> payload,
                                          uint32_t frlen) {
  // len counts this packet's payload and frlen the whole frame, so a payload shorter than frlen
  // yields a frame that starts but does not finish: 500 bytes with frlen 1000 leaves 500
  // outstanding.
  vexil::vcam::StreamHeader h;
  h.sidx = sidx;
  h.len = static_cast<uint32_t>(payload.size());
  h.frlen = frlen;
  h.fridx = fridx;
  h.frfmt = 1;
  h.width = 320;
  h.height = 240;
  h.temp_sensor = 355;
  h.temp_ib = 301;
  h.data_csum = vexil::vcam::payload_word_sum(payload);
  h.flags = vexil::vcam::kFlagFrameStart;
  h.csum_flags = vexil::vcam::kCsumPayloadValid;
  const auto header = vexil::vcam::encode_header(h);
  std::vector<uint8_t> p(header.size() + payload.size());
  std::memcpy(p.data(), header.data(), header.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(p.data() + header.size(), payload.data(), payload.size());
  return p;
}

// The bytes of frame `fridx`: a pattern that differs between frames.
inline std::vector<uint8_t> frame_bytes(uint16_t fridx, std::size_t size) {
  std::vector<uint8_t> f(size);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: for frame 1, byte 0 is 131
  // and byte 256 is 132. As 131 is odd, frames whose indices differ by less than 256 differ in
  // their bytes.
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(fridx * 131u + i * 7u + (i >> 8));
  return f;
}

// Status 0 goes with stream bytes; a status code such as VEXIL_ERR_CAP_STALL is pushed without
// bytes and reaches the callback with length 0.
struct CaptureEvent {
  int status = 0;
  std::vector<uint8_t> bytes;
};

// The camera and its ring. One instance at a time; install() makes it the
// default transport.
class FakeRing {
 public:
  std::string product = "VX-T0-1.0";
  uint32_t fps = 20;
  // Makes the start return 0 after the previous run has been joined; the failed attempt is not
  // counted in starts().
  bool fail_start = false;
  // Changes only the result of the stop: the thread is still joined and its cancellations are
  // still delivered.
  bool fail_stop = false;
  int cancels_on_stop = 4;  // -3 events the ring delivers when stopped

  // The transport operations are plain functions without a context argument, so they find the ring
  // through this static pointer.
  FakeRing() { instance() = this; }
  ~FakeRing() {
    // The thread uses the members and must be joined before they go; destroying a joinable
    // std::thread ends the process.
    stop_thread();
    instance() = nullptr;
  }
  void install() { vx::ll::set_default_ops(&kOps); }

  // Queues an event; the ring thread delivers events in order while running.
  void push(int status, std::vector<uint8_t> bytes = {}) {
    // Pushing before a start is allowed. Neither start nor stop clears the queue, so events left
    // over are delivered by the next run.
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back({status, std::move(bytes)});
    ++pushed_;
    cv_.notify_all();
  }
  // Queues frames with consecutive packet and frame indices, one packet each.
  void push_frames(uint16_t first_idx, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      const uint16_t idx = static_cast<uint16_t>(first_idx + i);
      // The packet index carries on across calls and restarts, whatever frame index the caller
      // chooses.
      push(0, stream_packet(next_sidx_++, idx, frame_bytes(idx, size), static_cast<uint32_t>(size)));
    }
  }
  // Blocks until every queued event was delivered (or dropped after an
  // abort), or the ring stopped.
  void drain() {
    std::unique_lock<std::mutex> lock(m_);
    // Both counters run on over restarts, so they are compared with each other and not with a
    // fixed count. Before the first start running_ is false and the call returns at once.
    cv_.wait(lock, [&] { return done_ == pushed_ || !running_; });
  }

  int starts() const { return starts_; }
  int aborts() {
    std::lock_guard<std::mutex> lock(m_);
    return aborts_;
  }
  bool event_thread_is(std::thread::id id) {
    std::lock_guard<std::mutex> lock(m_);
    return id == thread_id_;
  }

 private:
  static FakeRing *&instance() {
    static FakeRing *ring = nullptr;
    return ring;
  }

  void run() {
    std::unique_lock<std::mutex> lock(m_);
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      // A stop takes precedence over waiting events, which stay in the queue.
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      CaptureEvent ev = std::move(queue_.front());
      queue_.pop_front();
      if (!aborted_) {
        // The callback runs without the lock, so it can push events, or abort the ring through
        // f_abort, without deadlocking on m_.
        lock.unlock();
        cb_(ll_, ev.status, ev.bytes.data(), static_cast<int>(ev.bytes.size()), ctx_);
        lock.lock();
      }
      // Events dropped after an abort count as done too; otherwise drain() would wait for them
      // until the stop.
      ++done_;
      cv_.notify_all();
    }
    // An aborted ring reports no cancellations. The others are delivered before the thread ends,
    // so no callback can come after the join in stop_thread().
    const int cancels = aborted_ ? 0 : cancels_on_stop;
    lock.unlock();
    for (int i = 0; i < cancels; ++i) cb_(ll_, -3, nullptr, 0, ctx_);
  }

  // Does no harm when no thread runs. It must not be called on the ring's own thread, which cannot
  // join itself.
  void stop_thread() {
    {
      // The lock is given up before the join because run() needs it to wake and leave its loop.
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(m_);
    // Cleared only after the join, and announced so that a drain() whose events were never
    // delivered returns.
    running_ = false;
    cv_.notify_all();
  }

  static FakeRing &self() { return *instance(); }

  static uint8_t f_init() { return 1; }
  static void f_uninit() {}
  static void f_debug(int) {}
  static int f_list(vexil_ll_t *lls, int num) {
    if (num < 1) return 0;
    lls[0] = vexil_ll_t{};
    lls[0].usb_bus_num = 1;
    lls[0].usb_port_num = 1;
    lls[0].location_valid = 1;
    return 1;
  }
  static vexil_ll_t *f_open(vexil_ll_t *ll) {
    // The caller's structure is filled in and handed back; nothing is allocated, so f_close only
    // clears priv.
    ll->priv = &self();
    ll->ops = &kOps;
    ll->location_valid = 1;
    return ll;
  }
  static void f_close(vexil_ll_t *ll) { ll->priv = nullptr; }
  static uint8_t f_exe(vexil_ll_t *, uint8_t, uint8_t, uint16_t, void *, int, int) { return 1; }
  static uint8_t f_check(vexil_ll_t *, uint8_t, uint8_t) { return 1; }
  static void f_abort(vexil_ll_t *) {
    std::lock_guard<std::mutex> lock(self().m_);
    // The thread keeps running and discards events until it is stopped; the next start clears the
    // flag.
    self().aborted_ = true;
    ++self().aborts_;
  }
  static uint8_t f_cap_start(vexil_ll_t *ll, uint32_t, vexil_ll_cap_cb_t cb, void *ctx) {
    FakeRing &r = self();
    // Assigning to a std::thread that is still joinable ends the process, so an earlier run is
    // joined first.
    r.stop_thread();
    if (r.fail_start) return 0;
    std::lock_guard<std::mutex> lock(r.m_);
    r.ll_ = ll;
    r.cb_ = cb;
    r.ctx_ = ctx;
    r.stopping_ = false;
    r.aborted_ = false;
    r.running_ = true;
    ++r.starts_;
    // The new thread blocks on m_ at the top of run() until this function returns, so it sees the
    // callback and flags complete.
    r.thread_ = std::thread([&r] { r.run(); });
    return 1;
  }
  static uint8_t f_cap_stop(vexil_ll_t *) {
    self().stop_thread();
    return self().fail_stop ? 0 : 1;
  }
  static uint8_t f_reset(vexil_ll_t *, uint8_t) { return 1; }
  static uint8_t f_reg(vexil_ll_t *, uint8_t, uint32_t, void *, uint16_t) { return 1; }
  static uint8_t f_param_set(vexil_ll_t *, vexil_wire_param_t *, int) { return 1; }
  static uint8_t f_param_get(vexil_ll_t *, vexil_wire_param_t *items, int n) {
    for (int i = 0; i < n; ++i) {
      vexil_wire_param_t &w = items[i];
      // Clears old contents, so bytes beyond the value read as zero. An id not handled below still
      // succeeds, with length 0.
      std::memset(w.val, 0, sizeof w.val);
      if (w.id == PARAM_PRODUCT) {
        w.len = static_cast<uint8_t>(self().product.size());
        std::memcpy(w.val, self().product.data(), std::min<std::size_t>(w.len, sizeof w.val));
      } else if (w.id == PARAM_FRAME_RATE) {
        w.len = 4;
        std::memcpy(w.val, &self().fps, 4);
      } else {
        w.len = 0;
      }
    }
    return 1;
  }
  // The entries are positional and must follow the field order of vexil_ll_ops_t; f_open and f_reg
  // each fill two slots.
  static constexpr vexil_ll_ops_t kOps = {f_init,   f_uninit, f_debug,     f_open,     f_open,  f_close,
                                          f_list,   f_exe,    f_check,     f_abort,    f_cap_start,
                                          f_cap_stop, f_reset, f_reg,      f_reg,      f_param_set,
                                          f_param_get};

  std::mutex m_;
  // Serves both directions: pushes and stops wake the ring thread, finished events and stops wake
  // drain(). With both kinds of waiter on it, notify_one could wake the wrong one.
  std::condition_variable cv_;
  std::deque<CaptureEvent> queue_;
  std::thread thread_;
  std::thread::id thread_id_;
  vexil_ll_t *ll_ = nullptr;
  vexil_ll_cap_cb_t cb_ = nullptr;
  void *ctx_ = nullptr;
  bool stopping_ = false, aborted_ = false, running_ = false;
  int pushed_ = 0, done_ = 0, starts_ = 0, aborts_ = 0;
  uint16_t next_sidx_ = 0;
};

// The library started on a scratch log with every message in it, and the
// fake ring's camera open with a frame list of 8 frames.
class FakeRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be the default transport before the device is opened, or the open would look
    // for a camera elsewhere.
    ring_.install();
    vexil_init("cap.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_TRC, nullptr);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 8 * VEXIL_FRAME_BUFFER_UNIT));
  }
  void TearDown() override {
    // The callbacks go first, since they may use locals of a test that has already returned. The
    // default transport is restored only after the device is closed.
    vexil_cap_set_callback_on_frame_ready(&dev_, nullptr);
    vexil_cap_set_callback_on_error(&dev_, nullptr);
    vexil_dev_close(&dev_);
    vexil_uninit();
    vx::ll::set_default_ops(nullptr);
  }
  bool logged(const std::string &text) { return read_file("cap.log").find(text) != std::string::npos; }
  void start() { ASSERT_TRUE(vexil_cap_start(&dev_)); }

  ScratchDir dir_;
  FakeRing ring_;
  vexil_dev_t dev_{};
};

}  // namespace vx::test
