// Capture end to end, whatever transport carries it: frames taken from a
// virtual camera through the capture engine's callbacks and checked byte
// for byte against the camera's generated content, and the scenarios that
// the in-process transport and the USB backend both have to pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vcam/camera.h"
#include "vcam/stream_format.h"
#include "vexil.h"

namespace vx::test {

// What the callbacks saw. They run on the collecting thread, inside
// vexil_cap_wait.
class FrameCollector {
 public:
  FrameCollector() { current() = this; }
  ~FrameCollector() { current() = nullptr; }
  FrameCollector(const FrameCollector &) = delete;
  FrameCollector &operator=(const FrameCollector &) = delete;

  // Sets both callbacks of `dev` to this collector's.
  static void attach(vexil_dev_t *dev) {
    vexil_cap_set_callback_on_frame_ready(dev, on_frame);
    vexil_cap_set_callback_on_error(dev, on_error);
  }

  // Runs the callbacks until `frames` more frames came, capture stopped, or
  // `limit` passed. True when capture stopped.
  bool collect(vexil_dev_t *dev, int frames, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const int target = this->frames() + frames;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (this->frames() < target && std::chrono::steady_clock::now() < end)
      if (vexil_cap_wait(dev, 50)) return true;
    return false;
  }

  void clear() {
    indices_.clear();
    errors_.clear();
    mismatches_ = 0;
    stats_at_ = 0;
  }
  // Keeps the parser statistics of the moment the `count`th frame is
  // handed out; frames queued after it are no concern of the run.
  void keep_stats_at(int count) { stats_at_ = count; }
  const vx_stream_state_t &kept_stats() const { return kept_stats_; }
  int frames() const { return static_cast<int>(indices_.size()); }
  int mismatches() const { return mismatches_; }
  const std::vector<int> &errors() const { return errors_; }
  bool saw_error(int code) const { return std::find(errors_.begin(), errors_.end(), code) != errors_.end(); }
  // Frames missing between the first and the last one seen; a repeated
  // index is no loss.
  int lost() const {
    int lost = 0;
    for (std::size_t i = 1; i < indices_.size(); ++i) {
      const auto step = static_cast<uint16_t>(indices_[i] - indices_[i - 1]);
      if (step > 1) lost += step - 1;
    }
    return lost;
  }

 private:
  static FrameCollector *&current() {
    static FrameCollector *c = nullptr;
    return c;
  }
  static void on_frame(vexil_dev_t *dev, vexil_frame_t *frame) {
    FrameCollector &self = *current();
    const vexil_frame_info_t &info = frame->frame_info;
    if (vexil::vcam::first_frame_mismatch(info.frame_idx, std::span(frame->frame_data, info.frame_size)))
      ++self.mismatches_;
    self.indices_.push_back(info.frame_idx);
    if (self.frames() == self.stats_at_) vexil_cap_get_stream_state(dev, &self.kept_stats_);
  }
  static uint8_t on_error(vexil_dev_t *, int code, int) {
    current()->errors_.push_back(code);
    return 1;
  }

  std::vector<uint16_t> indices_;
  std::vector<int> errors_;
  int mismatches_ = 0;
  int stats_at_ = 0;
  vx_stream_state_t kept_stats_{};
};

// One virtual camera on some transport, opened for capture.
class CaptureRig {
 public:
  virtual ~CaptureRig() = default;

  // Opens the camera of `setting` with a frame list of `frame_list` frames
  // and the collector's callbacks.
  void open(const std::string &setting, int frame_list = 32) {
    put_camera(setting);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_) << setting;
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, frame_list * VEXIL_FRAME_BUFFER_UNIT));
    FrameCollector::attach(&dev_);
  }
  virtual void close() { vexil_dev_close(&dev_); }
  bool collect(int frames, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return seen_.collect(&dev_, frames, limit);
  }
  uint32_t frames_broken() {
    vx_stream_state_t s{};
    EXPECT_TRUE(vexil_cap_get_stream_state(&dev_, &s));
    return s.frames_broken;
  }
  // The model of the open camera, and the library's log so far.
  virtual vexil::vcam::Camera &camera() = 0;
  virtual std::string log() = 0;

  vexil_dev_t dev_{};
  FrameCollector seen_;

 protected:
  // Puts the camera of `setting` alone on the transport's bus.
  virtual void put_camera(const std::string &setting) = 0;
};

// A frame list that holds a whole run: a camera at full speed may outpace
// the byte-by-byte checks of the callback, and frames dropped for a full
// list would be the test's loss, not the stream's.
inline constexpr int kWholeRun = 1200;
// Ends a full-speed camera's run after 1100 frames, fewer than the list
// holds: a collector that falls behind under load, or hands out frames past
// the ones it waited for, still finds every frame the camera sent.
inline constexpr const char *kRunEnd = ",fault=silence@frame:1100";

// 1000 frames from a camera sending as fast as it is read arrive whole,
// byte-exact, none broken or dropped.
inline void expect_thousand_frames_byte_exact(CaptureRig &rig) {
  rig.open(std::string("chip=T0,fast,size=160x60") + kRunEnd, kWholeRun);
  rig.seen_.keep_stats_at(1000);
  ASSERT_TRUE(vexil_cap_start(&rig.dev_));
  EXPECT_FALSE(rig.collect(1000, std::chrono::seconds(60)));
  ASSERT_TRUE(vexil_cap_stop(&rig.dev_));
  ASSERT_GE(rig.seen_.frames(), 1000);
  EXPECT_EQ(rig.seen_.mismatches(), 0);
  EXPECT_EQ(rig.seen_.lost(), 0);
  EXPECT_EQ(rig.seen_.kept_stats().frames_broken, 0u);
  EXPECT_EQ(rig.seen_.kept_stats().frames_dropped, 0u);
  EXPECT_TRUE(rig.seen_.errors().empty());
}

// With each of `faults` armed on frame 5, capture goes on and loses at most
// that frame.
inline void expect_each_fault_costs_at_most_one_frame(CaptureRig &rig, std::span<const char *const> faults) {
  for (const char *fault : faults) {
    SCOPED_TRACE(fault);
    rig.seen_.clear();
    rig.open(std::string("chip=T0,fast,size=160x60,fault=") + fault + "@frame:5" + kRunEnd, kWholeRun);
    ASSERT_TRUE(vexil_cap_start(&rig.dev_));
    EXPECT_FALSE(rig.collect(20));
    EXPECT_GE(rig.seen_.frames(), 20);
    EXPECT_EQ(rig.seen_.mismatches(), 0);
    EXPECT_LE(rig.seen_.lost(), 1);
    EXPECT_LE(rig.frames_broken(), 1u);
    for (int code : rig.seen_.errors()) EXPECT_EQ(code, VEXIL_ERR_CAP_FRAME_DISCARD);
    EXPECT_TRUE(vexil_cap_is_ongoing(&rig.dev_));
    ASSERT_TRUE(vexil_cap_stop(&rig.dev_));
    rig.close();
  }
}

// A stall stops capture with VEXIL_ERR_CAP_STALL; the next start clears the
// halt and frames flow again.
inline void expect_stall_reported_and_cleared_by_the_next_start(CaptureRig &rig) {
  rig.open("chip=T0,fast,fault=stall@frame:5");
  ASSERT_TRUE(vexil_cap_start(&rig.dev_));
  EXPECT_TRUE(rig.collect(100));
  EXPECT_TRUE(rig.seen_.saw_error(VEXIL_ERR_CAP_STALL));
  EXPECT_GE(rig.seen_.frames(), 4);
  EXPECT_EQ(rig.seen_.mismatches(), 0);
  EXPECT_TRUE(rig.camera().bulk_halted());
  ASSERT_TRUE(vexil_cap_stop(&rig.dev_));
  ASSERT_TRUE(vexil_cap_start(&rig.dev_));
  EXPECT_FALSE(rig.camera().bulk_halted());
  const int before = rig.seen_.frames();
  EXPECT_FALSE(rig.collect(10));
  EXPECT_GE(rig.seen_.frames(), before + 10);
  EXPECT_EQ(rig.seen_.mismatches(), 0);
}

// A camera that leaves the bus stops capture with an error; stop and close
// still work.
inline void expect_disconnection_reported_and_close_working(CaptureRig &rig) {
  rig.open("chip=T0,fast");
  ASSERT_TRUE(vexil_cap_start(&rig.dev_));
  // Armed once the start is acknowledged: a full-speed camera reaches any
  // given frame before a loaded host asks for the start's status block, and
  // leaving the bus then would fail the start itself.
  rig.camera().inject("unplug@nextframe");
  EXPECT_TRUE(rig.collect(100));
  EXPECT_TRUE(rig.seen_.saw_error(VEXIL_ERR_CAP_UNKNOWN));
  EXPECT_EQ(rig.seen_.mismatches(), 0);
  EXPECT_TRUE(vexil_cap_stop(&rig.dev_));
  vexil_dev_close(&rig.dev_);
  EXPECT_EQ(rig.dev_.handle, nullptr);
}

// The stop's cancellations come back and nothing is resubmitted after it;
// a capture started right after streams on. Needs trace lines in the log.
inline void expect_stop_cancels_and_resubmits_nothing(CaptureRig &rig) {
  // Small frames, slowly: the ring waits for the next frame when the stop comes.
  rig.open("chip=T0,fps=10,size=32x30");
  ASSERT_TRUE(vexil_cap_start(&rig.dev_));
  EXPECT_FALSE(rig.collect(3));
  ASSERT_TRUE(vexil_cap_stop(&rig.dev_));
  EXPECT_FALSE(vexil_cap_is_ongoing(&rig.dev_));
  ASSERT_TRUE(vexil_cap_start(&rig.dev_));
  EXPECT_FALSE(rig.collect(3));
  EXPECT_EQ(rig.seen_.mismatches(), 0);
  // Between the stop and the next start (both events in the log, no wait on
  // the clock): the cancellations came back and nothing was resubmitted.
  const std::string text = rig.log();
  const std::size_t stop_at = text.rfind("[vexil_cap_stop] Enter\n");
  ASSERT_NE(stop_at, std::string::npos);
  const std::size_t start_at = text.find("[_vexil_cap_start] Enter", stop_at);
  ASSERT_NE(start_at, std::string::npos);
  const std::string between = text.substr(stop_at, start_at - stop_at);
  EXPECT_NE(between.find(" cancelled (last_tx="), std::string::npos);
  EXPECT_EQ(between.find(" issue: size="), std::string::npos);
}

}  // namespace vx::test
