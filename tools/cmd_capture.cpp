// vexil capture: takes raw frames from a camera and reports their rate and
// the stream's losses.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "device_arg.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

constexpr int kDefaultFrames = 10;
constexpr long long kMaxFrames = 1000000;
constexpr int kFrameListFrames = 10;
constexpr int kWaitSliceMs = 100;
constexpr int kQuietLimitMs = 5000;  // give up when no frame comes for this long

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// What the callbacks see; they carry no context of their own.
struct CaptureRun {
  int wanted = 0;
  int taken = 0;
  uint64_t bytes = 0;
  std::FILE *out = nullptr;
  bool write_failed = false;
};
CaptureRun *g_run = nullptr;

void on_frame(vexil_dev_t *, vexil_frame_t *frame) {
  CaptureRun &run = *g_run;
  if (run.taken >= run.wanted) return;  // frames that arrive while stopping
  const vexil_frame_info_t &info = frame->frame_info;
  std::printf("frame %4d  index %5u  format %u  size %u\n", run.taken, info.frame_idx, info.frame_format,
              info.frame_size);
  if (run.out != nullptr && info.frame_size > 0 &&
      std::fwrite(frame->frame_data, 1, info.frame_size, run.out) != info.frame_size)
    run.write_failed = true;
  run.bytes += info.frame_size;
  ++run.taken;
}

uint8_t on_error(vexil_dev_t *, int code, int detail) {
  std::fprintf(stderr, "vexil: capture: %s (%d)\n", vexil_error_name(code), detail);
  return 1;
}

// Runs the callbacks until `run` has its frames, capture stops, or the
// stream stays quiet too long.
void run_capture(vexil_dev_t &dev, const CaptureRun &run) {
  int quiet_ms = 0;
  while (run.taken < run.wanted && quiet_ms < kQuietLimitMs) {
    const int before = run.taken;
    if (vexil_cap_wait(&dev, kWaitSliceMs)) break;  // capture stopped on an error
    quiet_ms = run.taken == before ? quiet_ms + kWaitSliceMs : 0;
  }
}

int cmd_capture(const Args &args_in) {
  Args args = args_in;
  std::string count_text, out_path;
  take_option(args, "-n", count_text);
  const std::string location = take_device_option(args);
  take_option(args, "--out", out_path);
  if (!args.empty()) {
    std::fprintf(stderr, "vexil: capture: unexpected argument '%s'\n", args[0].c_str());
    return 2;
  }
  CaptureRun run;
  run.wanted = kDefaultFrames;
  if (!count_text.empty()) {
    long long n = 0;
    if (!parse_number(count_text, 1, kMaxFrames, n)) {
      std::fprintf(stderr, "vexil: -n wants a frame count from 1 to %lld\n", kMaxFrames);
      return 2;
    }
    run.wanted = static_cast<int>(n);
  }
  std::unique_ptr<std::FILE, FileCloser> out;
  if (!out_path.empty()) {
    out.reset(std::fopen(out_path.c_str(), "wb"));
    if (!out) {
      std::fprintf(stderr, "vexil: cannot write %s\n", out_path.c_str());
      return 1;
    }
    run.out = out.get();
  }

  vexil_dev_t dev{};
  if (!open_device(location, dev)) return 1;
  std::printf("camera %u:%u  %s\n", dev.usb_bus_num, dev.usb_port_num, dev.product);
  g_run = &run;
  vexil_cap_set_callback_on_frame_ready(&dev, on_frame);
  vexil_cap_set_callback_on_error(&dev, on_error);
  vexil_cap_set_frame_buffer(&dev, nullptr, kFrameListFrames * VEXIL_FRAME_BUFFER_UNIT);

  int rc = 1;
  const auto begin = std::chrono::steady_clock::now();
  if (vexil_cap_start(&dev)) {
    run_capture(dev, run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    vx_stream_state_t stats{};
    vexil_cap_get_stream_state(&dev, &stats);
    vexil_cap_stop(&dev);
    std::printf("%d frames in %.3f s: %.1f frames/s, %.0f bytes/s; broken %u, dropped %u\n", run.taken, seconds,
                seconds > 0 ? run.taken / seconds : 0.0, seconds > 0 ? static_cast<double>(run.bytes) / seconds : 0.0,
                stats.frames_broken, stats.frames_dropped);
    if (run.write_failed) std::fprintf(stderr, "vexil: writing %s failed\n", out_path.c_str());
    rc = run.taken == run.wanted && !run.write_failed ? 0 : 1;
  } else {
    std::fprintf(stderr, "vexil: the camera did not start streaming (details in the log file)\n");
  }
  vexil_cap_set_callback_on_frame_ready(&dev, nullptr);
  vexil_cap_set_callback_on_error(&dev, nullptr);
  vexil_dev_close(&dev);
  g_run = nullptr;
  return rc;
}

const Register kCapture({"capture", "[-n N] [--device BUS:PORT] [--out FILE]",
                         "take N raw frames and report rate and losses", cmd_capture});

}  // namespace
}  // namespace vexil_cli
