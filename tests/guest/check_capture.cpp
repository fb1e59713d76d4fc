// Capture through the real kernel: the first frame after start-up, 300
// byte-exact frames, the rates at wire pacing and unpaced, and a stalled
// endpoint with its recovery.
#include "frame_checker.h"
#include "guest_checks.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace vexil::guest {
namespace {

constexpr int kFrameSlots = 20;      // ready-list capacity, in frames
constexpr int kCheckedFrames = 300;
constexpr int kRateFrames = 50;
constexpr uint32_t kCheckedFps = 60;  // below the wire rate: no frame waits for the bus
constexpr uint32_t kFastestFps = 1000;
constexpr auto kErrorBound = std::chrono::seconds(10);

// What the error callback saw; it runs on the thread inside the capture calls.
std::atomic<int> g_discards{0};
std::atomic<int> g_errors{0};
std::atomic<int> g_last_error{0};

uint8_t on_error(vexil_dev_t*, int code, int) {
  if (code == VEXIL_ERR_CAP_FRAME_DISCARD) {
    ++g_discards;
  } else {
    ++g_errors;
    g_last_error = code;
  }
  return 1;
}

void reset_error_counts() {
  g_discards = 0;
  g_errors = 0;
  g_last_error = 0;
}

bool set_frame_rate(Session& s, uint32_t fps) {
  vexil_param_t p{};
  p.param_id = PARAM_FRAME_RATE;
  p.param_val_len = 4;
  std::memcpy(p.param_val, &fps, 4);
  return vexil_param_batch_set(&s.dev, &p, 1) == 1;
}

struct CaptureRun {
  int delivered = 0;
  int last_result = 0;
  double seconds = 0;  // from the first frame to the last
};

// Every frame passes the frame-ready callback, also those that a polling
// call takes beyond what it asked for (it hands out all ready frames).
FrameChecker* g_checker = nullptr;
uint32_t g_frame_length = 0;
int g_frames_seen = 0;

void on_frame(vexil_dev_t*, vexil_frame_t* frame) {
  ++g_frames_seen;
  if (g_checker) g_checker->add({frame->frame_data, g_frame_length}, frame->frame_info);
}

// Takes `count` frames (each checked when a checker is given), polling one
// at a time; stops at the first call that delivers none.
CaptureRun take_frames(Session& s, int count, FrameChecker* checker, std::vector<uint8_t>& buf) {
  CaptureRun run;
  g_checker = checker;
  g_frame_length = s.camera.frame_length();
  g_frames_seen = 0;
  vexil_cap_set_callback_on_frame_ready(&s.dev, on_frame);
  Clock::time_point first{};
  while (g_frames_seen < count) {
    vexil_frame_info_t info{};
    run.last_result = vexil_cap_get_frames(&s.dev, 1, buf.data(), static_cast<int>(buf.size()), &info);
    if (run.delivered == 0 && g_frames_seen > 0) first = Clock::now();
    run.delivered = g_frames_seen;
    if (run.last_result != 1) break;
  }
  if (run.delivered > 1) run.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  vexil_cap_set_callback_on_frame_ready(&s.dev, nullptr);
  g_checker = nullptr;
  return run;
}

// Polls until a call reports an error; frames may still come first, and the
// call during which the fault happens may return 0 (the error comes with the
// next one).
CaptureRun poll_until_error(Session& s, FrameChecker* checker, std::vector<uint8_t>& buf) {
  CaptureRun total;
  const auto deadline = Clock::now() + kErrorBound;
  while (Clock::now() < deadline) {
    const CaptureRun run = take_frames(s, 1000, checker, buf);
    total.delivered += run.delivered;
    total.last_result = run.last_result;
    if (run.last_result < 0) break;
  }
  return total;
}

std::string run_detail(const CaptureRun& run, const FrameChecker& checker) {
  return format("%d frames, last result %d (%s), %llu bad: %s; discards reported %d, errors %d (last %d)",
                run.delivered, run.last_result, run.last_result < 0 ? vexil_error_name(run.last_result) : "ok",
                static_cast<unsigned long long>(checker.bad()), checker.first_problem().c_str(),
                g_discards.load(), g_errors.load(), g_last_error.load());
}

}  // namespace

void check_first_frame(Session& s) {
  if (!s.needs_open("time from vexil_init to the first frame")) return;
  std::vector<uint8_t> buf(s.camera.frame_length());
  const bool started = vexil_cap_set_frame_buffer(&s.dev, nullptr, kFrameSlots * VEXIL_FRAME_BUFFER_UNIT) == 1 &&
                       vexil_cap_start(&s.dev) == 1;
  vexil_frame_info_t info{};
  const int r = started ? vexil_cap_get_frames(&s.dev, 1, buf.data(), static_cast<int>(buf.size()), &info) : 0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s.init_at).count();
  vexil_cap_stop(&s.dev);
  if (s.report.check(started && r == 1, "the first frame arrives after start-up",
                     format("started=%d result %d", started, r))) {
    s.report.figure("time from vexil_init to the first frame", "%.0f ms", ms);
  }
}

void check_capture(Session& s) {
  if (!s.needs_open("capture, rates, stall and recovery")) return;
  const uint32_t frame_length = s.camera.frame_length();
  std::vector<uint8_t> buf(frame_length);
  vexil_cap_set_frame_buffer(&s.dev, nullptr, kFrameSlots * VEXIL_FRAME_BUFFER_UNIT);
  vexil_cap_set_callback_on_error(&s.dev, on_error);

  {
    reset_error_counts();
    FrameChecker checker(frame_length);
    const bool started = set_frame_rate(s, kCheckedFps) && vexil_cap_start(&s.dev) == 1;
    const CaptureRun run = started ? take_frames(s, kCheckedFrames, &checker, buf) : CaptureRun{};
    vexil_cap_stop(&s.dev);
    s.report.check(started && run.delivered >= kCheckedFrames && checker.bad() == 0 && g_discards == 0 &&
                       g_errors == 0,
                   "capture of 300 frames: byte-exact, consecutive, none broken", run_detail(run, checker));
  }

  // Rates with the camera as fast as it goes: the bus decides. The reader
  // may fall behind here, so frames dropped for a full frame list are allowed.
  struct Pace {
    const char* name;
    const char* command;
  };
  for (const Pace pace : {Pace{"at wire pacing", "pace 40"}, Pace{"unpaced", "pace 0"}}) {
    reset_error_counts();
    FrameChecker checker(frame_length, /*gaps_allowed=*/true);
    if (!s.server(pace.command)) continue;
    const bool started = set_frame_rate(s, kFastestFps) && vexil_cap_start(&s.dev) == 1;
    const CaptureRun run = started ? take_frames(s, kRateFrames, &checker, buf) : CaptureRun{};
    vexil_cap_stop(&s.dev);
    if (s.report.check(started && run.delivered >= kRateFrames && checker.bad() == 0 && g_discards == 0,
                       format("%d frames as fast as the bus goes, %s", kRateFrames, pace.name), run_detail(run, checker)) &&
        run.seconds > 0) {
      const double fps = (run.delivered - 1) / run.seconds;
      s.report.figure(std::string("capture ") + pace.name, "%.1f frames/s, %.1f MB/s", fps,
                      fps * frame_length / 1e6);
    }
  }
  s.server("pace 40");
  set_frame_rate(s, s.camera.frame_rate);

  // A stall on bulk IN is reported as such; a new start clears the halt.
  vexil_cap_set_callback_on_error(&s.dev, nullptr);
  {
    reset_error_counts();
    FrameChecker checker(frame_length);
    const bool started = set_frame_rate(s, kCheckedFps) && vexil_cap_start(&s.dev) == 1;
    const CaptureRun before = started ? take_frames(s, 5, &checker, buf) : CaptureRun{};
    const bool armed = s.server("camera fault stall@nextframe");
    const CaptureRun stalled = armed ? poll_until_error(s, &checker, buf) : CaptureRun{};
    vexil_cap_stop(&s.dev);
    s.report.check(before.delivered >= 5 && stalled.last_result == VEXIL_ERR_CAP_STALL,
                   "a stalled endpoint is reported as VEXIL_ERR_CAP_STALL",
                   format("%d frames before, then result %d (%s) after %d more", before.delivered,
                          stalled.last_result, vexil_error_name(stalled.last_result), stalled.delivered));
    checker.allow_gap();
    const bool restarted = vexil_cap_start(&s.dev) == 1;
    const CaptureRun after = restarted ? take_frames(s, 10, &checker, buf) : CaptureRun{};
    vexil_cap_stop(&s.dev);
    s.report.check(restarted && after.delivered >= 10 && checker.bad() == 0,
                   "capture starts again after the stall (halt cleared)", run_detail(after, checker));
  }
  set_frame_rate(s, s.camera.frame_rate);
}

}  // namespace vexil::guest
