/*
 * Runs one worker loop over an open camera. Each turn runs the queued control requests, drains the
 * ready frames, decodes the newest and publishes it in latest_, then refreshes the parameters and
 * health figures. Handlers come in through set(), which queues a task with post() and waits for
 * its answer, or through next_frame(), latest() and state_json(), which only read what the loop
 * has stored. tasks_mu_ guards the queue, frame_mu_ the published frame and state_mu_ the page's
 * figures. The constructor makes its library calls before it starts the thread and stop() makes
 * its own after joining it, so neither overlaps the loop.
 */
#include "camera_session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "frame_export.h"
#include "json_text.h"

namespace vexil_cli::view {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameListFrames = 4;
// 4 MiB to start with; poll_frames() enlarges the buffer when a frame reports a larger size.
constexpr std::size_t kInitialBuffer = 4u << 20;
constexpr std::size_t kMaxFrameBytes = 16u << 20;  // the stream parser assembles nothing larger
// Paces the polling: with no task queued, run() looks for frames about every 4 ms.
constexpr auto kIdleWait = std::chrono::milliseconds(4);
constexpr auto kParamPeriod = std::chrono::seconds(1);
// The page asks for the state twice a second; the health record (a
// selection over a second of latencies) is read at twice that rate, not on
// every turn of the loop.
constexpr auto kHealthPeriod = std::chrono::milliseconds(250);
constexpr auto kTaskTimeout = std::chrono::seconds(10);
constexpr float kUsableMax = 60.0f;  // distances at and above are the pipeline's codes

// The whole text must be a number: for "1.5x" strtof stops before the x, so end falls short and
// the text is refused. The isfinite check also turns away "inf", "nan" and values too large for a
// float. `out` is untouched on failure.
bool parse_float(const std::string &text, float &out) {
  if (text.empty() || text.size() > 32) return false;
  char *end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

Outcome bad_request(std::string text) { return {400, std::move(text)}; }

}  // namespace

bool parse_integer(const std::string &text, long long lo, long long hi, long long &out) {
  if (text.empty() || text.size() > 24) return false;
  // strtoll reports overflow through errno and returns a clamped value, so an old errno must be
  // cleared first or a good number could be refused.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The thread starts last, once the members run() uses are set up. A camera that fails to start
// does not end construction: the loop still runs, and a later "capture start" can try again.
CameraSession::CameraSession(vexil_dev_t &dev) : dev_(dev), buffer_(kInitialBuffer) {
  // Switching off a filter that is off changes nothing; the answer tells
  // whether the driver takes filters at all.
  caps_.filters = vexil_filter_disable(&dev_, VEXIL_FILTER_HDR) >= 0;
  for (const auto &f : kFilters) filters_.emplace_back(f.name, FilterState{});
  vexil_cap_set_frame_buffer(&dev_, nullptr, kFrameListFrames * VEXIL_FRAME_BUFFER_UNIT);
  read_parameters();
  capturing_ = vexil_cap_start(&dev_) != 0;
  if (!capturing_) last_error_ = "the camera did not start streaming";
  // Opens the first fps window here; otherwise it would reach back to the clock's epoch and the
  // first rate would be far too low.
  rate_since_ = Clock::now();
  thread_ = std::thread([this] { run(); });
}

CameraSession::~CameraSession() { stop(); }

void CameraSession::stop() {
  // Only the first call shuts down. A later one, such as the destructor's after an explicit
  // stop(), finds the flag set and returns once the thread is joined.
  if (stopping_.exchange(true)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  tasks_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    // Requests that came too late get an answer instead of waiting forever.
    std::lock_guard lock(tasks_mu_);
    // These jobs see stopping_ and answer 503 without touching the camera. post() tests the flag
    // under the same mutex, so nothing can be queued after this drain.
    for (auto &t : tasks_) t();
    tasks_.clear();
  }
  if (vexil_cap_is_ongoing(&dev_)) vexil_cap_stop(&dev_);
  // Waiters in next_frame() test stopping_ again and return instead of sitting out their timeout.
  frame_cv_.notify_all();
}

void CameraSession::run() {
  while (!stopping_) {
    std::deque<std::packaged_task<Outcome()>> tasks;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait_for(lock, kIdleWait, [this] { return stopping_ || !tasks_.empty(); });
      // Takes the whole queue so that tasks run without tasks_mu_ held; handlers can queue more
      // while a slow camera call is under way.
      tasks.swap(tasks_);
    }
    for (auto &t : tasks) t();
    if (stopping_) break;
    poll_frames();
    const auto now = Clock::now();
    // read_parameters() sets params_at_ itself, so the re-read after a control change also puts
    // off the next periodic one.
    if (now - params_at_ >= kParamPeriod) read_parameters();
    update_health(now);
  }
}

// Takes every ready frame and decodes only the newest: a page never waits
// for frames it would not show.
void CameraSession::poll_frames() {
  // Also notices a capture that ended without a request. latest_ is left alone, so pages keep the
  // last frame.
  if (!vexil_cap_is_ongoing(&dev_)) {
    std::lock_guard lock(state_mu_);
    capturing_ = false;
    return;
  }
  std::vector<uint8_t> newest;
  vexil_frame_info_t newest_info{};
  bool have_newest = false;
  int taken = 0;
  for (;;) {
    vexil_frame_info_t info{};
    const int rc = vexil_cap_get_frame(&dev_, buffer_.data(), static_cast<int>(buffer_.size()), &info);
    // An error ends the draining only; a frame already copied in this turn is still counted and
    // decoded.
    if (rc < 0) {
      std::lock_guard lock(state_mu_);
      last_error_ = vexil_error_name(rc);
      break;
    }
    if (rc == 0) break;
    ++taken;
    // Past this test frame_size fits the buffer, which the copy below relies on. A cut frame is
    // dropped but stays in `taken`. A 5 MiB frame, for example, grows the 4 MiB buffer to 5 MiB;
    // one above kMaxFrameBytes leaves it as it is.
    if (info.frame_size > buffer_.size()) {
      // Cut short; the next frame fits.
      if (info.frame_size <= kMaxFrameBytes) buffer_.resize(info.frame_size);
      continue;
    }
    // A driver that cannot describe the frame leaves its size 0: the frame
    // still counts and the page says what is missing.
    newest.assign(buffer_.begin(), buffer_.begin() + info.frame_size);
    newest_info = info;
    have_newest = true;
  }
  if (taken == 0) return;
  {
    std::lock_guard lock(state_mu_);
    frames_taken_ += static_cast<uint64_t>(taken);
    rate_frames_ += static_cast<uint64_t>(taken);
    // With three frames taken and the last one decoded, two count as skipped. If none was usable,
    // nothing is added here.
    if (have_newest) frames_skipped_ += static_cast<uint64_t>(taken - 1);
  }
  if (have_newest) decode(std::move(newest), newest_info);
}

// Runs on the session's thread, from poll_frames() and set_range(). `raw` comes by value because
// the finished frame keeps it: poll_frames() moves its copy in, while set_range() copies from a
// frame that pages may still hold.
void CameraSession::decode(std::vector<uint8_t> raw, const vexil_frame_info_t &info) {
  const auto begin = Clock::now();
  auto d = std::make_shared<Decoded>();
  d->taken_at = begin;
  d->info = info;
  {
    std::lock_guard lock(state_mu_);
    d->range_min = range_min_;
    d->range_max = range_max_;
    // The first frame gets 1, so a page that asks with `after` 0 accepts any frame.
    d->seq = ++frames_decoded_;
  }
  DecodeOptions opt;
  opt.range_min = d->range_min;
  opt.range_max = d->range_max;
  opt.raw_gray = true;
  bool from_driver = true;
  {
    // Works on a copy so that state_mu_ is not held during the decoding, which would block
    // state_json(). The flag is stored back only when the frame had depth.
    std::lock_guard lock(state_mu_);
    from_driver = lens_from_driver_;
  }
  opt.lens_from_driver = &from_driver;
  // Replaces just the DepthImage part; seq, info and taken_at set above survive. range_min and
  // range_max belong to that part, so the colorbar below uses the values the decoder returned.
  static_cast<DepthImage &>(*d) = decode_frame(dev_, raw, info, opt);
  if (d->has_depth) {
    d->colorbar = colour_ramp(d->range_min, d->range_max, kColorbarSteps);
    std::lock_guard lock(state_mu_);
    lens_from_driver_ = from_driver;
  }
  d->raw = std::move(raw);
  // Comes after the other fields are filled, since the message is built from the whole frame.
  d->message = encode_message(*d);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  {
    std::lock_guard lock(state_mu_);
    decode_ms_ = ms;
  }
  {
    std::lock_guard lock(frame_mu_);
    // Swaps only the pointer. Handlers still sending the previous frame keep it alive through
    // their own shared_ptr.
    latest_ = std::move(d);
  }
  frame_cv_.notify_all();
}

// Reads three parameters in one batch. If the batch fails, both settings become -1, which
// state_json() reports as not available, and the temperatures are emptied.
void CameraSession::read_parameters() {
  params_at_ = Clock::now();
  vexil_param_t p[3]{};
  p[0].param_id = PARAM_INTG_TIME;
  p[1].param_id = PARAM_FRAME_RATE;
  p[2].param_id = PARAM_TEMPERATURE;
  const bool ok = vexil_param_batch_get(&dev_, p, 3) != 0;
  // Joins the bytes from the last to the first, lowest byte first in memory: E8 03 gives 3, then 3
  // * 256 + 232 = 1000.
  auto le = [](const vexil_param_t &q, int bytes) {
    long long v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | q.param_val[i];
    return v;
  };
  std::lock_guard lock(state_mu_);
  intg_time_ = ok && p[0].param_val_len >= 2 ? le(p[0], 2) : -1;
  frame_rate_ = ok && p[1].param_val_len >= 4 ? le(p[1], 4) : -1;
  temperatures_.clear();
  if (ok)
    for (int i = 0; i + 1 < p[2].param_val_len && i + 1 < VEXIL_PARAM_VAL_SIZE; i += 2) {
      // Signed tenths, low byte first: 2C 01 is 300, so 30.0, and F6 FF is -10, so -1.0. The
      // loop's second bound keeps i + 1 inside param_val whatever length is reported, and an odd
      // last byte is ignored.
      const auto tenths = static_cast<int16_t>(p[2].param_val[i] | (p[2].param_val[i + 1] << 8));
      temperatures_.push_back(tenths / 10.0);
    }
}

void CameraSession::update_health(Clock::time_point now) {
  vx_stream_state_t s{};
  const bool have = vexil_cap_get_stream_state(&dev_, &s) != 0;
  const bool read_health = now - health_at_ >= kHealthPeriod;
  vexil_cap_health_t h{};
  // The record carries its own size into the call, so this must be set first.
  h.size = sizeof h;
  const bool have_health = read_health && vexil_cap_get_health(&dev_, &h) != 0;
  if (read_health) health_at_ = now;
  std::lock_guard lock(state_mu_);
  if (have) stream_ = s;
  // Between reads the previous record stays; a failed read clears have_health_.
  if (read_health) {
    health_ = h;
    have_health_ = have_health;
  }
  const double seconds = std::chrono::duration<double>(now - rate_since_).count();
  // The rate covers the real length of the window: 31 frames in 1.03 s give about 30.1. fps_ stays
  // 0 until the first full second has passed.
  if (seconds >= 1.0) {
    fps_ = static_cast<double>(rate_frames_) / seconds;
    rate_frames_ = 0;
    rate_since_ = now;
  }
}

std::shared_ptr<const Decoded> CameraSession::next_frame(uint64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(frame_mu_);
  // A page that drew frames of an earlier run of the viewer (a higher
  // number) takes the newest frame at once.
  frame_cv_.wait_for(lock, timeout, [&] { return stopping_ || (latest_ && latest_->seq != after); });
  // The wait also ends on timeout or stop, so the condition is tested again; null means there is
  // nothing new.
  if (latest_ && latest_->seq != after) return latest_;
  return nullptr;
}

std::shared_ptr<const Decoded> CameraSession::latest() {
  std::lock_guard lock(frame_mu_);
  return latest_;
}

// Must not be called from the session's thread: it would wait for a task only that thread can run,
// until the timeout. An exception thrown by the task is rethrown to the caller by get().
Outcome CameraSession::post(std::function<Outcome()> task) {
  std::packaged_task<Outcome()> job([this, task = std::move(task)] {
    if (stopping_) return Outcome{503, "the viewer is stopping"};
    return task();
  });
  // The future has to be taken before the job is moved into the queue.
  auto result = job.get_future();
  {
    std::lock_guard lock(tasks_mu_);
    if (stopping_) return {503, "the viewer is stopping"};
    tasks_.push_back(std::move(job));
  }
  tasks_cv_.notify_one();
  // Gives up the wait, not the task: it stays queued and may still change the camera after the
  // 504.
  if (result.wait_for(kTaskTimeout) != std::future_status::ready) return {504, "the camera did not answer in time"};
  return result.get();
}

// The strings are captured by value because the task can outlive this call when post() times out.
Outcome CameraSession::set(const std::string &name, const std::string &value) {
  // Arguments are checked here; the camera's side of the check runs on the
  // session's thread, through the calls an application makes.
  return post([this, name, value] { return apply(name, value); });
}

Outcome CameraSession::apply(const std::string &name, const std::string &value) {
  long long v = 0;
  if (name == "intg_time") {
    // The limit is what the two bytes passed to set_param() can hold; set_param() would silently
    // cut a larger value.
    if (!parse_integer(value, 0, 65535, v)) return bad_request("intg_time wants microseconds from 0 to 65535");
    return set_param(PARAM_INTG_TIME, 2, v, "integration time");
  }
  if (name == "frame_rate") {
    if (!parse_integer(value, 0, 0xFFFFFFFFLL, v)) return bad_request("frame_rate wants a whole number of frames/s");
    return set_param(PARAM_FRAME_RATE, 4, v, "frame rate");
  }
  if (name == "mod_freq") return {409, "the library offers no modulation frequency setting for this camera"};
  if (name.rfind("filter.", 0) == 0) return set_filter(name.substr(7), value);
  if (name == "capture") return set_capture(value);
  if (name == "range") return set_range(value);
  return {404, "no control named '" + name + "'"};
}

Outcome CameraSession::set_param(uint32_t id, int bytes, long long value, const char *what) {
  vexil_param_t p{};
  p.param_id = id;
  p.param_val_len = static_cast<uint8_t>(bytes);
  // Lowest byte first, the reverse of le() in read_parameters(): 1000 is sent as E8 03.
  for (int i = 0; i < bytes; ++i) p.param_val[i] = static_cast<uint8_t>(value >> (8 * i));
  const bool ok = vexil_param_batch_set(&dev_, &p, 1) != 0;
  // Read back even after a refusal, so the page shows what the camera reports and not what was
  // asked for.
  read_parameters();
  if (!ok) return {422, std::string("the camera refused ") + what + " " + std::to_string(value)};
  return {200, std::string(what) + " set to " + std::to_string(value)};
}

Outcome CameraSession::set_filter(const std::string &name, const std::string &value) {
  const FilterSpec *spec = find_filter(name);
  if (spec == nullptr) return {404, "no filter named '" + name + "'"};
  if (!caps_.filters) return {409, "this camera's driver takes no filters"};
  const bool off = value == "off";
  long long v = 0;
  if (!off) {
    // A filter without an argument takes "on" and keeps v at 0; one with an argument is switched
    // on by giving its number.
    if (spec->arg_bytes == 0 ? value != "on" : !parse_integer(value, spec->lo, spec->hi, v))
      return bad_request(spec->arg_bytes == 0 ? "filter." + name + " wants on or off"
                                              : "filter." + name + " wants off or a number from " +
                                                    std::to_string(spec->lo) + " to " + std::to_string(spec->hi));
  }
  const int rc = switch_filter(dev_, *spec, !off, v);
  if (rc < 0) return {409, "this camera's driver takes no filters"};
  if (rc == 0) return {422, "the driver refused filter." + name + " " + value};
  // Recorded only once the driver has accepted. Switching off stores the value 0, so the earlier
  // number is not kept.
  std::lock_guard lock(state_mu_);
  for (auto &[n, st] : filters_)
    if (n == name) st = FilterState{!off, v};
  return {200, "filter." + name + " " + value};
}

Outcome CameraSession::set_capture(const std::string &value) {
  bool ok;
  if (value == "start") {
    // Starting a running capture, or stopping a stopped one, succeeds without a second library
    // call.
    ok = vexil_cap_is_ongoing(&dev_) || vexil_cap_start(&dev_);
  } else if (value == "stop") {
    ok = !vexil_cap_is_ongoing(&dev_) || vexil_cap_stop(&dev_);
  } else {
    return bad_request("capture wants start or stop");
  }
  std::lock_guard lock(state_mu_);
  // Asks the library again instead of assuming the request worked, so the flag is right after a
  // failure too.
  capturing_ = vexil_cap_is_ongoing(&dev_) != 0;
  if (!ok) return {422, "the camera did not " + value + " streaming"};
  last_error_.clear();
  return {200, "capture " + value};
}

Outcome CameraSession::set_range(const std::string &value) {
  const auto colon = value.find(':');
  float lo = 0, hi = 0;
  // "0.5:4" gives 0.5 and 4. "1:2:3" is refused because "2:3" is not a number, and equal ends fail
  // hi > lo.
  if (colon == std::string::npos || !parse_float(value.substr(0, colon), lo) ||
      !parse_float(value.substr(colon + 1), hi) || lo < 0 || hi > kUsableMax || !(hi > lo))
    return bad_request("range wants MIN:MAX in meters, 0 <= MIN < MAX <= 60");
  {
    // The lock must end with this block: decode() below takes state_mu_ again, and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(state_mu_);
    range_min_ = lo;
    range_max_ = hi;
  }
  // A stopped camera shows its last frame in the new colours.
  if (auto last = latest(); last && !last->raw.empty() && !vexil_cap_is_ongoing(&dev_))
    decode(last->raw, last->info);
  return {200, "range set"};
}

std::string CameraSession::state_json() {
  // Taken before state_mu_, so the two mutexes are never held together; may be null before the
  // first frame.
  const auto frame = latest();
  std::lock_guard lock(state_mu_);
  Json j;
  j.begin_object();
  j.key("camera").begin_object();
  j.key("product").str(dev_.product).key("ident").str(dev_.ident_text);
  j.key("bus").num(dev_.usb_bus_num).key("port").num(dev_.usb_port_num);
  j.end_object();
  j.key("capturing").boolean(capturing_);
  j.key("decodes").begin_object();
  j.key("described").boolean(frame && frame->width > 0);
  j.key("depth").boolean(frame && frame->has_depth);
  j.key("gray").boolean(frame && frame->has_gray && !frame->gray_is_raw);
  j.key("raw").boolean(frame && frame->gray_is_raw);
  j.key("lens").str(lens_from_driver_ ? "driver" : "nominal");
  j.end_object();
  j.key("range").begin_array().num(range_min_).num(range_max_).end_array();
  j.key("controls").begin_object();
  // The value is written even when it is the -1 of a failed read, so a reader must look at
  // "available" first.
  j.key("intg_time").begin_object().key("available").boolean(intg_time_ >= 0);
  j.key("value").num(static_cast<double>(intg_time_)).end_object();
  j.key("frame_rate").begin_object().key("available").boolean(frame_rate_ >= 0);
  j.key("value").num(static_cast<double>(frame_rate_)).end_object();
  j.key("mod_freq").begin_object().key("available").boolean(false).end_object();
  j.key("filters").begin_object().key("available").boolean(caps_.filters);
  for (const auto &[name, st] : filters_) {
    j.key(name).begin_object().key("on").boolean(st.on).key("value").num(static_cast<double>(st.value));
    j.end_object();
  }
  j.end_object();
  j.end_object();
  j.key("health").begin_object();
  j.key("fps").num(fps_);
  j.key("frames_taken").num(static_cast<double>(frames_taken_));
  j.key("frames_shown").num(static_cast<double>(frames_decoded_));
  j.key("frames_skipped").num(static_cast<double>(frames_skipped_));
  j.key("frames_assembled").num(stream_.frames_assembled);
  j.key("frames_broken").num(stream_.frames_broken);
  j.key("frames_dropped").num(stream_.frames_dropped);
  j.key("bytes_discarded").num(stream_.bytes_discarded);
  j.key("decode_ms").num(decode_ms_);
  j.key("last_error").str(last_error_);
  // The library's health record: arrival rate, losses and the latency from
  // a frame's last byte to the viewer taking it.
  j.key("library").begin_object().key("available").boolean(have_health_);
  j.key("connection").num(health_.connection);
  j.key("frames_delivered").num(static_cast<double>(health_.frames_delivered));
  j.key("frames_lost").num(health_.frames_lost);
  j.key("broken_checksum").num(health_.broken_checksum);
  j.key("broken_gap").num(health_.broken_gap);
  j.key("broken_length").num(health_.broken_length);
  j.key("usb_errors").num(health_.usb_timeouts + health_.usb_stalls + health_.usb_errors);
  j.key("frame_rate").num(health_.frame_rate);
  j.key("bytes_per_second").num(health_.bytes_per_second);
  j.key("newest_frame_age_us").num(static_cast<double>(health_.newest_frame_age_us));
  j.key("latency_median_us").num(static_cast<double>(health_.latency_median_us));
  j.key("latency_worst_us").num(static_cast<double>(health_.latency_worst_us));
  j.end_object();
  j.end_object();
  j.key("temperatures").begin_array();
  for (double t : temperatures_) j.num(t);
  j.end_array();
  j.key("frame").begin_object();
  // 0 stands for no frame yet, since real numbers start at 1.
  j.key("seq").num(frame ? static_cast<double>(frame->seq) : 0);
  j.key("index").num(frame ? frame->info.frame_idx : 0);
  j.key("format").num(frame ? frame->info.frame_format : 0);
  j.key("bytes").num(frame ? frame->info.frame_size : 0);
  j.key("width").num(frame ? frame->width : 0).key("height").num(frame ? frame->height : 0);
  j.end_object();
  j.end_object();
  return j.text();
}

}  // namespace vexil_cli::view
