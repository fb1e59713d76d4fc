// vexil capture: takes raw frames from a camera and reports their rate and
// the stream's losses.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "device_arg.h"
#include "health_line.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

// Takes raw frames from one camera for both the capture and the record command and turns the
// outcome into an exit code. The command line fills a CaptureOptions, capture() opens and sets up
// the camera, and run_capture() waits in short slices while the library hands frames to
// on_frame(). The callbacks and the loop meet in one CaptureRun, reached through g_run, which must
// be set before streaming starts. on_frame() ends a run that wants a number of frames; the loop
// ends one on its deadline, on silence or when a recording is full.
constexpr int kDefaultFrames = 10;
// Fits the uint32_t that capture() casts the count to for a recording.
constexpr long long kMaxFrames = 1000000000;
constexpr long long kMaxSeconds = 7 * 24 * 3600;
constexpr long long kDefaultListFrames = 10;
// The frame list's size is given to the library in bytes, as an int.
constexpr long long kMaxListFrames = 0x7FFFFFFF / VEXIL_FRAME_BUFFER_UNIT;
// The loop checks its deadline, the recording and the silence between two waits, so it notices
// each of them up to about 100 ms late.
constexpr int kWaitSliceMs = 100;
// Added to kQuietLimitMs this makes at most 3605000, well inside an int.
constexpr long long kMaxReconnectMs = 3600000;
constexpr int kQuietLimitMs = 5000;  // give up when no frame comes for this long

// unique_ptr calls this for a non-null pointer only. The result of fclose is lost here, so
// capture() closes the file by hand where a failed write has to be noticed.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// What the callbacks see; they carry no context of their own.
struct CaptureRun {
  long long wanted = 0;  // 0: until the deadline
  long long taken = 0;
  long long missing = 0;  // frames whose index was skipped
  // False until the first frame, which has no predecessor: a camera that starts at index 500 has
  // not lost 500 frames.
  bool have_index = false;
  uint16_t last_index = 0;
  bool quiet = false;
  uint64_t bytes = 0;
  std::FILE *out = nullptr;
  // Stays set after one short write, though later frames are still written.
  bool write_failed = false;
  // Set by on_frame() or by the loop; from then on the totals no longer change.
  bool done = false;
};
CaptureRun *g_run = nullptr;

void on_frame(vexil_dev_t *, vexil_frame_t *frame) {
  CaptureRun &run = *g_run;
  if (run.done) return;  // frames that arrive while stopping
  const vexil_frame_info_t &info = frame->frame_info;
  // The index counts every frame the camera sent, wrapping at 16 bits; a
  // frame that repeats the previous index is no loss.
  if (run.have_index) {
    // The subtraction is modulo 65536, so the wrap needs no case of its own: from 65534 to 1 the
    // step is 3, which means two frames are missing.
    const auto step = static_cast<uint16_t>(info.frame_idx - run.last_index);
    // A step of 0x8000 or more is taken as a step backwards and adds nothing: from 10 to 8 it is
    // 65534.
    if (step > 1 && step < 0x8000) run.missing += step - 1;
  }
  run.have_index = true;
  run.last_index = info.frame_idx;
  if (!run.quiet)
    std::printf("frame %4lld  index %5u  format %u  size %u\n", run.taken, info.frame_idx, info.frame_format,
                info.frame_size);
  // Frames are written back to back with nothing between them; an empty frame leaves no trace in
  // the file.
  if (run.out != nullptr && info.frame_size > 0 &&
      std::fwrite(frame->frame_data, 1, info.frame_size, run.out) != info.frame_size)
    run.write_failed = true;
  run.bytes += info.frame_size;
  ++run.taken;
  // With wanted at 0 the count ends nothing, and the run is left to the loop.
  if (run.wanted > 0 && run.taken >= run.wanted) run.done = true;
}

// Only reports. A reconnect arrives here like an error, with the number of the connection in
// `detail`.
uint8_t on_error(vexil_dev_t *, int code, int detail) {
  if (code == VEXIL_ERR_CAP_RECONNECTED)
    std::fprintf(stderr, "vexil: capture: the camera is back, reconnected (connection %d)\n", detail);
  else
    std::fprintf(stderr, "vexil: capture: %s (%d)\n", vexil_error_name(code), detail);
  return 1;
}

// Runs the callbacks until `run` has its frames or its time, capture
// stops, or the stream stays quiet too long. False when the stream went quiet.
// A camera being looked for after an unplug may stay quiet for the whole
// reconnect wait on top of that. A recording of `record_frames` frames (0:
// none) ends the run once it has them.
bool run_capture(vexil_dev_t &dev, CaptureRun &run, std::chrono::steady_clock::time_point deadline,
                 int quiet_limit_ms, uint32_t record_frames) {
  int quiet_ms = 0;
  HealthLine health(stderr);
  while (!run.done && quiet_ms < quiet_limit_ms) {
    health.tick(dev);
    vexil_rec_stats_t rs{};
    // The recording is asked for its own count, because a frame taken by on_frame() need not have
    // been written yet.
    if (record_frames > 0 && vexil_rec_get_stats(&dev, &rs) && rs.frames_written >= record_frames) {
      run.done = true;
      break;
    }
    // Without --seconds the deadline is time_point::max(), which is not reached.
    if (std::chrono::steady_clock::now() >= deadline) {
      run.done = true;
      break;
    }
    const long long before = run.taken;
    if (vexil_cap_wait(&dev, kWaitSliceMs)) break;  // capture stopped on an error
    // Silence is added up in slices, and one frame sets it back to zero: with a limit of 5000 ms,
    // 50 empty waits in a row end the run.
    quiet_ms = run.taken == before ? quiet_ms + kWaitSliceMs : 0;
  }
  // Also true when capture stopped on an error, since the silence is then still below the limit.
  return quiet_ms < quiet_limit_ms;
}

struct CaptureOptions {
  // 0 means the option was not given; the command line accepts nothing below 1. The same holds for
  // seconds and reconnect_ms.
  long long frames = 0;
  long long seconds = 0;
  long long list_frames = kDefaultListFrames;
  long long reconnect_ms = 0;
  bool quiet = false;
  std::string where;
  std::string out_path;
  std::string record_path;  // vexil record: the recording to write
  bool compress = false;
};

// Returns 0 only when the wanted frames came, the camera stopped and the files were written;
// otherwise 1.
int capture(const CaptureOptions &o) {
  CaptureRun run;
  run.quiet = o.quiet;
  // --frames 50 wants 50, --seconds 5 alone sets no count, and neither gives 10. With both,
  // whichever limit is reached first ends the run.
  run.wanted = o.frames > 0 ? o.frames : o.seconds > 0 ? 0 : kDefaultFrames;
  const bool recording = !o.record_path.empty();
  // A recording counts the frames it writes, not those the tool takes.
  const auto record_frames = static_cast<uint32_t>(recording ? run.wanted : 0);
  // Cleared only after record_frames has taken the value. Left in place, it would let on_frame()
  // end the run before the recording has all its frames.
  if (recording) run.wanted = 0;
  // Declared before the camera, so on an early return the camera is destroyed first and the file
  // that run.out points to is still open.
  std::unique_ptr<std::FILE, FileCloser> out;
  if (!o.out_path.empty()) {
    out.reset(std::fopen(o.out_path.c_str(), "wb"));
    if (!out) {
      std::fprintf(stderr, "vexil: cannot write %s: %s\n", o.out_path.c_str(), std::strerror(errno));
      return 1;
    }
    run.out = out.get();
  }

  Camera camera;
  if (!camera.open(o.where)) return 1;
  vexil_dev_t &dev = *camera.get();
  std::printf("camera %u:%u  %s\n", dev.usb_bus_num, dev.usb_port_num, dev.product);
  // kMaxListFrames keeps this product within an int.
  if (!vexil_cap_set_frame_buffer(&dev, nullptr, static_cast<int>(o.list_frames * VEXIL_FRAME_BUFFER_UNIT))) {
    std::fprintf(stderr, "vexil: the frame list cannot hold %lld frames (details in the log file)\n", o.list_frames);
    return 1;
  }
  if (o.reconnect_ms > 0 && !vexil_dev_set_reconnect(&dev, static_cast<int>(o.reconnect_ms))) {
    std::fprintf(stderr, "vexil: reconnecting cannot be turned on (details in the log file)\n");
    return 1;
  }
  // on_frame() uses g_run without a null check, so it is set before the callback is registered.
  g_run = &run;
  vexil_cap_set_callback_on_frame_ready(&dev, on_frame);
  vexil_cap_set_callback_on_error(&dev, on_error);

  // Started ahead of the stream, so that the recording is in place when the first frame comes.
  if (recording &&
      !vexil_rec_start(&dev, o.record_path.c_str(), o.compress ? VEXIL_REC_COMPRESS : 0, record_frames)) {
    std::fprintf(stderr, "vexil: cannot record to %s (details in the log file)\n", o.record_path.c_str());
    return 1;
  }
  bool ok = false;
  // Taken before the camera starts, so the start-up time counts towards --seconds and lowers the
  // reported rate.
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = o.seconds > 0 ? begin + std::chrono::seconds(o.seconds)
                                      : std::chrono::steady_clock::time_point::max();
  if (vexil_cap_start(&dev)) {
    // With --reconnect 60000 the limit is 65000 ms, and the message below says 65 s.
    const int quiet_limit_ms = kQuietLimitMs + static_cast<int>(o.reconnect_ms);
    const bool flowing = run_capture(dev, run, deadline, quiet_limit_ms, record_frames);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Makes on_frame() ignore what arrives during the stop, so the totals belong to the time
    // measured above.
    run.done = true;
    // A stop the camera refused leaves capture going.
    const bool stopped = vexil_cap_stop(&dev) != 0 && vexil_cap_is_ongoing(&dev) == 0;
    vx_stream_state_t stats{};
    vexil_cap_get_stream_state(&dev, &stats);
    std::printf("%lld frames in %.3f s: %.1f frames/s, %.0f bytes/s; broken %u, dropped %u, lost %u, missing %lld\n",
                run.taken, seconds, seconds > 0 ? static_cast<double>(run.taken) / seconds : 0.0,
                seconds > 0 ? static_cast<double>(run.bytes) / seconds : 0.0, stats.frames_broken,
                stats.frames_dropped, stats.frames_lost, run.missing);
    if (!flowing) std::fprintf(stderr, "vexil: no frame for %d s, giving up\n", quiet_limit_ms / 1000);
    if (!stopped) std::fprintf(stderr, "vexil: the camera did not stop streaming (details in the log file)\n");
    if (run.write_failed) std::fprintf(stderr, "vexil: writing %s failed\n", o.out_path.c_str());
    // A wanted count must be met exactly, even when --seconds ended the run first. With only a
    // time limit, one frame is enough if the stream did not go quiet.
    bool complete = run.wanted > 0 ? run.taken == run.wanted : flowing && run.taken > 0;
    if (recording) {
      vexil_rec_stats_t rs{};
      const bool whole = vexil_rec_stop(&dev, &rs) != 0;
      // Replaces the verdict above: for a recording the frames in the file decide, not those
      // on_frame() took.
      complete = record_frames > 0 ? rs.frames_written == record_frames : flowing && rs.frames_written > 0;
      std::printf("recorded %u frames (%llu frame bytes) to %s: %llu bytes, %u frames not recorded\n",
                  rs.frames_written, static_cast<unsigned long long>(rs.frame_bytes), o.record_path.c_str(),
                  static_cast<unsigned long long>(rs.file_bytes), rs.frames_dropped);
      if (!whole) std::fprintf(stderr, "vexil: writing %s failed\n", o.record_path.c_str());
      run.write_failed = run.write_failed || !whole;
    }
    // A quiet stream has had its own message already.
    if (flowing && !complete) std::fprintf(stderr, "vexil: capture ended after %lld frames\n", run.taken);
    ok = complete && stopped && !run.write_failed;
  } else {
    std::fprintf(stderr, "vexil: the camera did not start streaming (details in the log file)\n");
    if (recording) vexil_rec_stop(&dev, nullptr);
  }
  // The callbacks go before g_run is cleared, or a late frame would find a null pointer.
  vexil_cap_set_callback_on_frame_ready(&dev, nullptr);
  vexil_cap_set_callback_on_error(&dev, nullptr);
  g_run = nullptr;
  // release() keeps the deleter from closing the file a second time. fclose writes out what is
  // still buffered, so a full disk may show only here.
  if (out && std::fclose(out.release()) != 0) {
    std::fprintf(stderr, "vexil: writing %s failed\n", o.out_path.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}

// The options capture and record share.
void add_run_options(CLI::App &cmd, CaptureOptions &o) {
  cmd.add_option("-n,--frames", o.frames, "frames to take, 1 to 10^9 (default 10, or no limit with --seconds)")
      ->transform(number_in(1, kMaxFrames));
  cmd.add_option("--seconds", o.seconds, "capture this long, 1 to 604800 (a week)")
      ->transform(number_in(1, kMaxSeconds));
  cmd.add_option("--buffer", o.list_frames,
                 "frames the library's frame list holds while the tool catches up, 2 to " +
                     std::to_string(kMaxListFrames) + " (default 10)")
      ->transform(number_in(2, kMaxListFrames));
  cmd.add_flag("--quiet", o.quiet, "print only the summary, not a line per frame");
  cmd.add_option("--reconnect", o.reconnect_ms,
                 "when the camera leaves the bus, wait up to MS milliseconds (1 to 3600000) for it to return "
                 "and go on capturing")
      ->transform(number_in(1, kMaxReconnectMs));
  add_device_option(cmd, o.where);
}

}  // namespace

// The options are bound to fields of the shared object, and the command's lambda holds a reference
// to it, so the fields outlive this function.
void add_capture_commands(Tool &tool, CLI::App &app) {
  auto o = std::make_shared<CaptureOptions>();
  CLI::App *cmd = tool.command(app, "capture", "take raw frames and report their rate and the frames lost",
                               [o] { return capture(*o); });
  add_run_options(*cmd, *o);
  cmd->add_option("--out", o->out_path, "write every frame's raw bytes to FILE");

  auto r = std::make_shared<CaptureOptions>();
  CLI::App *rec = tool.command(app, "record", "record raw frames with the camera's state, for replay (docs/recording.md)",
                               [r] { return capture(*r); });
  // A non-empty record_path is what makes capture() record.
  rec->add_option("FILE", r->record_path, "the recording to write (replaced when it exists)")->required();
  add_run_options(*rec, *r);
  rec->add_flag("--compress", r->compress, "compress the frames (zstd)");
}

}  // namespace vexil_cli
