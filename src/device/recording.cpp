// Recording a device's frames and reading a recording's summary: the
// exported vexil_rec_* calls.
#include "device/recording.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "chip/chip.h"
#include "core/data_path.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/device.h"
#include "platform/fs.h"

namespace vx::device {

namespace {

// Parameters a camera reports about itself; those it does not know come
// back empty and are left out.
constexpr uint8_t kRecordedParams[] = {PARAM_DEV_MODE,   PARAM_IDENT_TEXT, PARAM_PRODUCT,   PARAM_IDENT_DATA,
                                       PARAM_VERSION,    PARAM_CHIP_INFO,  PARAM_CALIB_INFO, PARAM_CHIP_MODE,
                                       PARAM_FRAME_RATE, PARAM_INTG_TIME,  PARAM_TEMPERATURE, PARAM_DECODE_FEEDBACK};
constexpr uint8_t kSensorTarget = 1;
constexpr int kSensorRegisters = 256;

// System clock, because a recording's start has to make sense as a date. Frame times are taken
// from the steady clock instead, so setting the host's clock during a recording does not disturb
// them.
uint64_t wall_clock_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Copies the whole fixed-size value area but limits the stored length to VEXIL_PARAM_VAL_SIZE, so
// a larger length reported by the camera cannot make a reader of the recording run past the value.
void take_param(rec::DeviceInfo &info, const vexil_param_t &p) {
  if (p.param_val_len == 0) return;
  rec::Param r;
  r.id = static_cast<uint8_t>(p.param_id);
  r.length = std::min<uint8_t>(p.param_val_len, VEXIL_PARAM_VAL_SIZE);
  std::memcpy(r.value.data(), p.param_val, r.value.size());
  info.params.push_back(r);
}

// The host's chip configuration as "name=value" lines (C locale), for
// people and tools reading a recording; the replay camera does not need it.
std::vector<uint8_t> chip_config_text(const vx::chip::Config &c) {
  std::string t;
  char line[96];
  // Integers and enums all pass through long long, so one format serves each field; snprintf cuts
  // a line that would exceed the buffer.
  auto put = [&](const char *name, long long v) {
    std::snprintf(line, sizeof line, "%s=%lld\n", name, v);
    t += line;
  };
  auto putf = [&](const char *name, double v) {
    // to_chars ignores the application's locale; the shortest form reads back exactly.
    char num[32];
    // to_chars writes no terminating NUL, so the text is appended by its end pointer. The shortest
    // form of a double needs at most 24 characters, which fits in `num`.
    const auto r = std::to_chars(num, num + sizeof num, v);
    t += name;
    t += '=';
    t.append(num, r.ptr);
    t += '\n';
  };
// The key is the member's own name turned into text, so renaming a field in Config also renames it
// in new recordings.
#define VX_PUT(field) put(#field, static_cast<long long>(c.field))
  VX_PUT(chip_type), VX_PUT(icVersion), VX_PUT(partType), VX_PUT(partVersion), VX_PUT(waferID), VX_PUT(chipID);
  VX_PUT(sequencerVersion), VX_PUT(devAddress), VX_PUT(currentMode), VX_PUT(currentFreq);
  VX_PUT(modulationFrequency);
  // One line per element with its index in the key, such as "modulationFrequencies[0]=...", so the
  // list may have any length.
  for (std::size_t i = 0; i < c.modulationFrequencies.size(); ++i) {
    std::snprintf(line, sizeof line, "modulationFrequencies[%zu]=%u\n", i, c.modulationFrequencies[i]);
    t += line;
  }
  VX_PUT(integrationTime2D), VX_PUT(integrationTime3D), VX_PUT(integrationTime3DHDR), VX_PUT(nDCSTOF);
  VX_PUT(absEnabled), VX_PUT(isFLIM), VX_PUT(correctionBGMode), VX_PUT(enabledDRNU), VX_PUT(enabledDRNU2);
  VX_PUT(enabledGrayscale), VX_PUT(enabledTemperatureCorrection), VX_PUT(enabledAmbientLightCorrection);
  VX_PUT(gPrint), VX_PUT(gX), VX_PUT(gY), VX_PUT(gM), VX_PUT(gC), VX_PUT(gL), VX_PUT(gZ);
  putf("tModClkNs", c.tModClkNs);
  putf("hdrGranularityUs", c.hdrGranularityUs);
  VX_PUT(addArgEnabled), VX_PUT(dcsAddThreshold), VX_PUT(addArgMin), VX_PUT(addArgMinTime), VX_PUT(addArgMax);
  VX_PUT(addArgMaxTime);
  putf("addArgGain", c.addArgGain);
  VX_PUT(topLeftX), VX_PUT(bottomRightX), VX_PUT(topLeftY), VX_PUT(bottomRightY);
#undef VX_PUT
  // The bytes carry no terminating NUL; fill_info adds one when it copies the text out.
  return {t.begin(), t.end()};
}

// This camera's calibration files in the data folder: those named after its
// wafer and chip id, and the lens and bad-pixel files. Files that do not fit
// one chunk are left out (and logged).
void add_calibration_files(rec::DeviceInfo &info, const vx::depth::ChipSettings &cs) {
  // A null prefix counts as empty. Listing then uses ".", while opening joins prefix and name
  // directly, so a prefix that is set must bring its own trailing separator.
  const std::string folder = vx::core::path_prefix() != nullptr ? vx::core::path_prefix() : "";
  char tag[32];
  // Ids are padded to three digits: wafer 7 and chip 42 give "*_W007_C042*".
  std::snprintf(tag, sizeof tag, "*_W%03i_C%03i*", static_cast<int>(cs.wafer_id), static_cast<int>(cs.chip_id));
  std::vector<std::string> names = vx::platform::list_dir(folder.empty() ? "." : folder, tag);
  for (const char *fixed : {"lens_param.txt", "image_correction.txt"})
    for (const std::string &n : vx::platform::list_dir(folder.empty() ? "." : folder, fixed)) names.push_back(n);
  for (const std::string &name : names) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(vx::platform::open_file(folder + name, "rb"), std::fclose);
    // A file that was listed but cannot be opened is skipped without a message; the recording
    // starts without it.
    if (!f) continue;
    rec::CalibrationFile file;
    file.name = name;
    uint8_t buf[65536];
    std::size_t n = 0;
    bool fits = true;
    // The size is tested after each appended block, so an oversized file is given up at most one
    // buffer past the limit instead of being loaded whole. The name and two further bytes count
    // toward the chunk too.
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && fits) {
      file.data.insert(file.data.end(), buf, buf + n);
      fits = file.data.size() + name.size() + 2 <= rec::kMaxChunkPayload;
    }
    if (!fits) {
      VX_WRN("[%s] calibration file %s is too large to record\n", "vexil_rec_start", name.c_str());
      continue;
    }
    info.calibration.push_back(std::move(file));
  }
}

// What the device is now: identity from its record, the parameters and
// the sensor registers read from the camera.
rec::DeviceInfo describe(vexil_dev_t &dev, DeviceState &st) {
  // Talks to the camera through `st`, so the caller holds a TransportUse around it. Nothing in
  // here is fatal: whatever cannot be read is left at its default, and the recording still starts.
  rec::DeviceInfo info;
  info.start_time_us = wall_clock_us();
  info.usb_bus = dev.usb_bus_num, info.usb_port = dev.usb_port_num;
  info.usb_addr = dev.usb_addr, info.usb_speed = dev.usb_speed;
  std::memcpy(info.product.data(), dev.product, info.product.size());
  std::memcpy(info.ident_text.data(), dev.ident_text, info.ident_text.size());
  std::memcpy(info.ident_data.data(), dev.ident_data, info.ident_data.size());
  std::memcpy(info.version.data(), dev.version, info.version.size());

  constexpr int n = static_cast<int>(std::size(kRecordedParams));
  std::vector<vexil_param_t> params(n);
  for (int i = 0; i < n; ++i) params[static_cast<std::size_t>(i)].param_id = kRecordedParams[i];
  // The batch costs one request for all the ids; the loop in the else branch pays one request per
  // id and keeps those that answer.
  if (param_batch_get(st, params.data(), n)) {
    for (const vexil_param_t &p : params) take_param(info, p);
  } else {
    // A camera that refuses one id fails the whole batch: ask one by one.
    for (vexil_param_t &p : params) {
      if (param_batch_get(st, &p, 1)) take_param(info, p);
    }
  }

  // An EPC camera's chip layer: what the host programmed and the files it
  // corrects with.
  if (vx::chip::Chip *chip = vx::chip::find(&dev); chip != nullptr) {
    info.chip_config = chip_config_text(chip->config);
    add_calibration_files(info, chip->settings());
  }

  std::vector<uint32_t> regs(kSensorRegisters);
  // The target is set only together with the values, so a failed read leaves an empty register
  // list rather than zeros that look like real contents.
  if (vexil_ll_reg_read(&st.ll, kSensorTarget, 0, regs.data(), kSensorRegisters)) {
    info.register_target = kSensorTarget;
    info.registers = std::move(regs);
  }
  return info;
}

// Stores the counters as plain 32-bit words, which the static_assert backs by requiring a size
// that is a multiple of four. Resizing a vector reused from an earlier frame needs no new memory.
void copy_counters(const vx_stream_state_t &s, std::vector<uint32_t> &out) {
  static_assert(sizeof(vx_stream_state_t) % sizeof(uint32_t) == 0);
  out.resize(sizeof s / sizeof(uint32_t));
  std::memcpy(out.data(), &s, sizeof s);
}

}  // namespace

// A std::thread that is still joinable ends the program when destroyed, so the writer has to be
// joined here. After an earlier finish(), or a start() that failed, this does nothing.
Recorder::~Recorder() { finish(); }

// One Recorder serves one recording: `stopping_` is never cleared and the slots would be added
// twice. If the file cannot be opened, no thread exists and `running_` stays false, so the
// destructor has nothing to end.
bool Recorder::start(const std::string &path, bool compress, uint32_t max_frames, const rec::DeviceInfo &device,
                     std::string &error) {
  if (!writer_.open(path, compress, device, error)) return false;
  limit_ = max_frames;
  file_bytes_ = writer_.bytes_written();
  started_ = std::chrono::steady_clock::now();
  // `slots_` owns the memory, while `free_` and `full_` pass plain pointers around. A slot is in
  // one of the two lists or in the hands of a single thread, which is why its contents can be
  // filled and written without the mutex.
  for (std::size_t i = 0; i < kQueueFrames; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    free_.push_back(slots_.back().get());
  }
  running_ = true;
  thread_ = std::thread([this] { write_loop(); });
  return true;
}

// Takes a slot under the mutex, copies the frame without it, then queues the slot under it again,
// so a large copy does not hold up the writer. It does not wait for the disk: with no free slot
// the frame is given up.
void Recorder::on_frame(const vx_raw_frinfo_t &info, std::span<const uint8_t> bytes, const vx_stream_state_t &stats) {
  Slot *slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames beyond the limit are ignored, not counted as dropped. With `max_frames` 100, the
    // 101st returns here and `dropped_` stays as it was.
    if (stopping_ || (limit_ != 0 && taken_ >= limit_)) return;
    if (!free_.empty()) {
      // Takes the slot returned last, whose buffers have usually already grown to the size of a
      // frame.
      slot = free_.back();
      free_.pop_back();
      ++taken_;
    }
  }
  // All 32 slots are queued or in work, so the writer has fallen behind.
  if (slot == nullptr) {
    ++dropped_;
    return;
  }
  try {
    slot->meta.time_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count());
    static_assert(sizeof info == 20);
    std::memcpy(slot->meta.raw_info.data(), &info, sizeof info);
    copy_counters(stats, slot->meta.counters);
    // A running total since the start, not the loss since the previous frame; it also includes
    // frames the writer failed to store.
    slot->meta.dropped_before = dropped_.load();
    slot->meta.length = static_cast<uint32_t>(bytes.size());
    // assign() keeps the capacity the vector already has, so frames of a steady size stop
    // allocating once each slot has been used.
    slot->bytes.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc &) {
    // The capture goes on without this frame in the recording.
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives the slot back and undoes the count, so a frame that was not kept does not use up the
    // limit. `free_` held all slots at the start and keeps that capacity, so this push needs no
    // memory even now.
    free_.push_back(slot);
    --taken_;
    ++dropped_;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back(slot);
  }
  // Only the writer thread waits on `queued_`, so waking one is enough.
  queued_.notify_one();
}

// Writes slots oldest first, keeping the file in capture order. A stop request does not end the
// loop by itself; the queue is emptied first, so frames accepted before the stop still reach the
// file.
void Recorder::write_loop() {
  for (;;) {
    Slot *slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !full_.empty(); });
      if (full_.empty()) return;  // stopping, and everything is written
      slot = full_.front();
      full_.pop_front();
    }
    // Runs without the mutex, so slow disk writes do not block on_frame. After the first failure
    // nothing more is written; the remaining frames are only counted as dropped.
    if (!write_failed_.load() && writer_.write_frame(slot->meta, slot->bytes)) {
      ++written_;
      // Counts the frames' own bytes, whereas `file_bytes_` is what the writer reports for the
      // file; with compression the two can differ widely.
      frame_bytes_ += slot->bytes.size();
      file_bytes_ = writer_.bytes_written();
    } else {
      // exchange() yields the previous value, so the error is logged for the first failure only.
      if (!write_failed_.exchange(true)) VX_ERR("[%s] writing the recording failed\n", "vexil_rec");
      ++dropped_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The slot goes back after a failure as well; otherwise the queue would run out of slots.
    free_.push_back(slot);
  }
}

// The exchange lets exactly one caller do the work. Later calls return false even if the file is
// whole, so the result has to be taken from the first.
bool Recorder::finish() {
  if (!running_.exchange(false)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the writer cannot miss it between testing its condition and going to
    // sleep. From here on on_frame takes no more frames.
    stopping_ = true;
  }
  queued_.notify_one();
  // The join has to precede the writer's finish: the thread uses `writer_` without a lock, and the
  // drop count is final only once it has ended.
  if (thread_.joinable()) thread_.join();
  // The writer's finish stands first so that it runs even after a failed write.
  const bool ok = writer_.finish(dropped_.load()) && !write_failed_.load();
  file_bytes_ = writer_.bytes_written();
  // Makes a failure while closing the file visible in stats() too, not just in the return value.
  if (!ok) write_failed_ = true;
  return ok;
}

// Each figure is loaded on its own, so during a recording they may stem from slightly different
// moments; after finish() they agree.
vexil_rec_stats_t Recorder::stats() const {
  vexil_rec_stats_t s{};
  s.frames_written = written_.load();
  s.frames_dropped = dropped_.load();
  s.frame_bytes = frame_bytes_.load();
  s.file_bytes = file_bytes_.load();
  s.recording = running_.load() ? 1 : 0;
  s.write_failed = write_failed_.load() ? 1 : 0;
  return s;
}

// Detaches in three steps: take the recorder from the device, remove the tap, then finish. The
// finish holds neither lock, so capture can go on while the queue is written out. Without a
// recording, `stats` is left untouched.
bool stop_recording(DeviceState &st, vexil_rec_stats_t *stats) {
  std::shared_ptr<Recorder> rec;
  {
    std::lock_guard<std::mutex> lock(st.recorder_mutex);
    // Moving empties the device's pointer, so of two concurrent stops only one gets the recorder.
    rec = std::move(st.recorder);
  }
  if (!rec) return false;
  {
    // Once the tap is gone no feed can reach the recorder.
    std::lock_guard<std::mutex> feed(st.cap.feed_mutex);
    st.parser->set_tap(nullptr);
  }
  const bool ok = rec->finish();
  // Read after finish(), so the file size includes what was written at the end.
  if (stats != nullptr) *stats = rec->stats();
  return ok;
}

}  // namespace vx::device

namespace {

using vx::device::DeviceCall;

// Expects a zeroed `info`, since the byte and gap totals are added onto what is there. Counts give
// the recording's true numbers, while the arrays take only as many entries as they have room for,
// so a count may exceed the entries filled in.
void fill_info(const vx::rec::Reader &r, vexil_rec_info_t &info) {
  const vx::rec::DeviceInfo &d = r.device();
  info.version = r.version();
  info.compressed = r.compressed() ? 1 : 0;
  info.completeness = static_cast<uint8_t>(r.completeness());
  info.usb_bus = d.usb_bus, info.usb_port = d.usb_port, info.usb_addr = d.usb_addr, info.usb_speed = d.usb_speed;
  info.start_time_us = d.start_time_us;
  std::memcpy(info.product, d.product.data(), sizeof info.product);
  std::memcpy(info.ident_text, d.ident_text.data(), sizeof info.ident_text);
  std::memcpy(info.ident_data, d.ident_data.data(), sizeof info.ident_data);
  std::memcpy(info.version_block, d.version.data(), sizeof info.version_block);
  info.param_count = static_cast<uint32_t>(d.params.size());
  for (std::size_t i = 0; i < d.params.size() && i < std::size(info.params); ++i) {
    info.params[i].param_id = d.params[i].id;
    info.params[i].param_val_len = d.params[i].length;
    std::memcpy(info.params[i].param_val, d.params[i].value.data(), VEXIL_PARAM_VAL_SIZE);
  }
  info.register_target = d.register_target;
  info.register_base = d.register_base;
  info.register_count = static_cast<uint32_t>(d.registers.size());
  std::copy_n(d.registers.begin(), std::min(d.registers.size(), std::size(info.registers)), info.registers);
  info.chip_config_bytes = static_cast<uint32_t>(d.chip_config.size());
  info.calibration_files = static_cast<uint32_t>(d.calibration.size());
  // Keeps one byte back for the terminator; longer text is cut, and `chip_config_bytes` still
  // tells its full length.
  const std::size_t text = std::min(d.chip_config.size(), sizeof info.chip_config - 1);
  std::copy_n(d.chip_config.begin(), text, info.chip_config);
  info.chip_config[text] = '\0';
  for (std::size_t i = 0; i < d.calibration.size() && i < std::size(info.calibration_names); ++i)
    std::snprintf(info.calibration_names[i], sizeof info.calibration_names[i], "%s", d.calibration[i].name.c_str());
  info.frame_count = static_cast<uint32_t>(r.frame_count());
  // A recording that holds no drop count is reported as 0.
  info.frames_dropped = r.frames_dropped().value_or(0);
  for (std::size_t i = 0; i < r.frame_count(); ++i) {
    const vx::rec::FrameMeta &f = r.frame(i);
    info.frame_bytes += f.length;
    // A jump of half the index range or more is a restart of the camera's
    // count (a reset, a reconnection), not a loss.
    const auto step = static_cast<uint16_t>(f.fridx() - (i > 0 ? r.frame(i - 1).fridx() : f.fridx()));
    // The 16-bit difference survives wraparound: from 65534 to 1 the step is 3, so 2 frames are
    // missing. From 500 back to 0 it is 65036, above 0x8000, and adds nothing. A step of 1 is the
    // normal case.
    if (i > 0 && step > 1 && step < 0x8000) info.index_gaps += step - 1u;
  }
  // Needed because `frame_count() - 1` would wrap around for a recording without frames.
  if (r.frame_count() > 0) {
    info.first_frame_idx = r.frame(0).fridx();
    info.last_frame_idx = r.frame(r.frame_count() - 1).fridx();
    // Frame times count from the start of the recording, so this includes the wait before the
    // first frame.
    info.duration_us = r.frame(r.frame_count() - 1).time_us;
  }
  info.valid_bytes = r.valid_bytes();
  std::snprintf(info.problem, sizeof info.problem, "%s", r.problem().c_str());
}

}  // namespace

extern "C" {

// Holds `recorder_mutex` throughout, so two starts cannot both find the device idle. The camera is
// described within its own TransportUse, which ends before the file is opened. The tap is set only
// once the recorder runs, and under `feed_mutex`, so no feed is under way when it changes. Unknown
// flag bits are refused.
VEXIL_API uint8_t vexil_rec_start(vexil_dev_t *dev, const char *path, uint32_t flags, uint32_t max_frames) {
  static const char *const kName = "vexil_rec_start";
  return VX_GUARDED(uint8_t{0}, {
    DeviceCall call(dev);
    if (!call) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", kName);
      return uint8_t{0};
    }
    if (path == nullptr || path[0] == '\0' || (flags & ~VEXIL_REC_COMPRESS) != 0) {
      VX_ERR("[%s] wrong parameters: path=%p, flags=0x%x\n", kName, static_cast<const void *>(path), flags);
      return uint8_t{0};
    }
    vx::device::DeviceState &st = *call.state();
    std::lock_guard<std::mutex> lock(st.recorder_mutex);
    if (st.recorder) {
      VX_ERR("[%s] a recording is already running on this device\n", kName);
      return uint8_t{0};
    }
    auto rec = std::make_shared<vx::device::Recorder>();
    std::string error;
    vx::rec::DeviceInfo device;
    {
      vx::device::TransportUse use(st);
      device = vx::device::describe(*dev, st);
    }
    if (!rec->start(path, (flags & VEXIL_REC_COMPRESS) != 0, max_frames, device, error)) {
      // The device has not been touched yet: dropping the local recorder is all the cleanup
      // required.
      VX_ERR("[%s] %s\n", kName, error.c_str());
      return uint8_t{0};
    }
    {
      std::lock_guard<std::mutex> feed(st.cap.feed_mutex);
      st.parser->set_tap(rec.get());
    }
    st.recorder = std::move(rec);
    VX_INF("[%s] recording to %s%s\n", kName, path, (flags & VEXIL_REC_COMPRESS) != 0 ? " (compressed)" : "");
    return uint8_t{1};
  });
}

// Returns 0 both when nothing was recording and when the file did not end whole. The statistics
// tell them apart: they stay all zero in the first case and have `write_failed` set in the second.
VEXIL_API uint8_t vexil_rec_stop(vexil_dev_t *dev, vexil_rec_stats_t *stats) {
  return VX_GUARDED(uint8_t{0}, {
    if (stats != nullptr) *stats = vexil_rec_stats_t{};
    DeviceCall call(dev);
    if (!call) return uint8_t{0};
    return vx::device::stop_recording(*call.state(), stats) ? uint8_t{1} : uint8_t{0};
  });
}

// Works only while a recording is attached; after a stop it returns 0 with zeroed figures, and the
// final ones come from vexil_rec_stop. The mutex keeps a concurrent stop from taking the recorder
// away during the read.
VEXIL_API uint8_t vexil_rec_get_stats(vexil_dev_t *dev, vexil_rec_stats_t *stats) {
  return VX_GUARDED(uint8_t{0}, {
    if (stats == nullptr) return uint8_t{0};
    *stats = vexil_rec_stats_t{};
    DeviceCall call(dev, DeviceCall::Mark::none);
    if (!call) return uint8_t{0};
    std::lock_guard<std::mutex> lock(call->recorder_mutex);
    if (!call->recorder) return uint8_t{0};
    *stats = call->recorder->stats();
    return uint8_t{1};
  });
}

VEXIL_API uint8_t vexil_rec_compression_available(void) { return vx::rec::compression_available() ? 1 : 0; }

// Returns the number of files written, or -1 if any was refused or failed. One bad file does not
// end the loop, so after -1 the others may still be in the folder. An empty `folder` means the
// current directory, and existing files of the same name are overwritten.
VEXIL_API int vexil_rec_extract_calibration(const char *path, const char *folder) {
  static const char *const kName = "vexil_rec_extract_calibration";
  return VX_GUARDED(-1, {
    if (path == nullptr || folder == nullptr) return -1;
    std::string error;
    auto reader = vx::rec::Reader::open(vx::rec::file_source(path, error), error);
    if (!reader) {
      VX_ERR("[%s] %s\n", kName, error.c_str());
      return -1;
    }
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    int written = 0;
    bool ok = true;
    for (const vx::rec::CalibrationFile &f : reader->device().calibration) {
      // A recording is input: its names must not reach outside the folder.
      const bool safe = !f.name.empty() && f.name.find_first_of("/\\") == std::string::npos &&
                        f.name.find("..") == std::string::npos && f.name.find('\0') == std::string::npos;
      // A name such as "../x" or "a/b" is refused, as is an empty one.
      if (!safe) {
        VX_ERR("[%s] refused the recorded file name \"%s\"\n", kName, f.name.c_str());
        ok = false;
        continue;
      }
      std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(vx::platform::open_file(dir + f.name, "wb"), std::fclose);
      // Buffered data may fail to reach the disk only at fclose, so its result counts too.
      // release() hands the file over to that call, so it is not closed twice; after a short write
      // the unique_ptr closes it instead.
      if (!out || std::fwrite(f.data.data(), 1, f.data.size(), out.get()) != f.data.size() ||
          std::fclose(out.release()) != 0) {
        VX_ERR("[%s] cannot write %s%s\n", kName, dir.c_str(), f.name.c_str());
        ok = false;
        continue;
      }
      ++written;
    }
    return ok ? written : -1;
  });
}

// A return of 1 means the recording could be opened, not that it is complete: `completeness`,
// `valid_bytes` and `problem` describe its state. When it returns 0 for a given `info`, `problem`
// holds the reason and the other fields are zero.
VEXIL_API uint8_t vexil_rec_read_info(const char *path, vexil_rec_info_t *info) {
  return VX_GUARDED(uint8_t{0}, {
    if (info == nullptr) return uint8_t{0};
    *info = vexil_rec_info_t{};
    if (path == nullptr) {
      std::snprintf(info->problem, sizeof info->problem, "no path");
      return uint8_t{0};
    }
    std::string error;
    auto reader = vx::rec::Reader::open(vx::rec::file_source(path, error), error);
    if (!reader) {
      std::snprintf(info->problem, sizeof info->problem, "%s", error.c_str());
      return uint8_t{0};
    }
    fill_info(*reader, *info);
    return uint8_t{1};
  });
}

}  // extern "C"
