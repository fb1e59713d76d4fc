// The EPC sensor family's driver: one instance per open EPC camera, owning
// that camera's chip-layer state (vx::chip::Chip with its depth state), its
// lens parameters and undistortion map, and its per-frame options. Decoding
// runs the depth pipeline on the instance's own chip, never on the current
// one, so cameras decode side by side, each on its own thread.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "chip/chip.h"
#include "core/log.h"
#include "depth/depth.h"
#include "driver/driver.h"
#include "driver/epc_calib.h"
#include "driver/epc_frame.h"
#include "driver/lens_map.h"

namespace vx::driver {

namespace {

using vx::depth::DepthState;

// Assumed when a frame header reports zero width or height. It is also the one size finish()
// accepts while undistortion is on.
constexpr int kDefaultWidth = 320;
constexpr int kDefaultHeight = 240;
// Frames of this format skip the whole-bytes-per-pixel test in frame_get_info(). decode() logs
// them and returns -1.
constexpr uint16_t kCalibrationFormat = 171;
constexpr int kTempReportSeconds = 90;
// Given to pixels whose source position lies outside the image: the first for distance output, the
// second for gray and amplitude.
constexpr float kUndistortFillDistance = 30.0f;
constexpr float kUndistortFillGray = 0.0f;

// The calculation switches each frame format asks for: PI delay, dual MGX, PN.
constexpr std::array<std::array<int, 3>, 9> kFormatSwitches{{
    {0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 1, 1}, {0, 0, 1}, {0, 0, 0},
}};

// Temperatures of the frames described lately, by frame index: a batch of
// frames decodes each with its own.
class FrameTemperatures {
 public:
  // The slots form a ring, so the 65th note overwrites the first. A frame decoded later than that
  // finds no entry, and decode() then keeps the temperatures the chip already holds.
  void note(uint16_t index, int16_t sensor, uint16_t ib) {
    slots_[next_] = {index, sensor, ib, true};
    next_ = (next_ + 1) % slots_.size();
  }
  // Searches from the newest slot backwards, so the latest entry wins when a frame index repeats.
  // With next_ at 3, k = 1 looks at slot 2 and k = 64 ends at slot 3, the oldest.
  bool find(uint16_t index, int16_t &sensor, uint16_t &ib) const {
    for (std::size_t k = 1; k <= slots_.size(); ++k) {
      const Slot &s = slots_[(next_ + slots_.size() - k) % slots_.size()];
      if (s.used && s.index == index) {
        sensor = s.sensor;
        ib = s.ib;
        return true;
      }
    }
    return false;
  }

 private:
  struct Slot {
    uint16_t index = 0;
    int16_t sensor = 0;
    uint16_t ib = 0;
    // Tells an unfilled slot from a real entry for frame index 0.
    bool used = false;
  };
  std::array<Slot, 64> slots_{};
  std::size_t next_ = 0;
};

// What lives between epc_init and the release.
struct EpcState {
  // Null only while init() is still working. A failed init() drops the whole state, so the other
  // methods test st_ and then use the chip without a further check.
  std::unique_ptr<vx::chip::Chip> chip;
  LensMap len_map;
  uint8_t filter1_value = 2;
  // Copied into the depth state by decode(), so a new value takes effect with the next decoded
  // frame.
  int32_t min_amp = 0;
  uint16_t ae_threshold = 0;
  uint16_t dcs_check_value = 0;
  int16_t temp_threshold = 75;
  bool filter1_set = false;
  bool len_calib_on = false;
  bool min_amp_on = true;
  bool ae_on = false;
  bool dcs_check_on = false;
  uint8_t dcs_check_flag = 0;
  bool temp_mon_on = true;
  bool hdr_on = false;
  // The corrections in force before filter 8, restored when it goes off.
  int drnu_before_hdr = 0;
  int temperature_before_hdr = 0;
  // Whole seconds of the last temperature report and DCS-check write.
  long long last_temp_report = 0;
  // Limits the feedback write in dcs_check_passes() to one per clock second.
  long long last_dcs_write = 0;
  FrameTemperatures frame_temps;
  std::vector<uint16_t> merged;   // HDR row pairs
  std::vector<float> undistort;   // 320 x 240 before undistortion
  std::vector<uint16_t> aligned;  // samples of a source not on a 2-byte boundary
  // A member because set_frame() hands its address to the depth state. Its data pointer refers to
  // the caller's samples or to `aligned`, so the contents are good for the current decode only.
  pruImage_t image{};             // the frame handed to the depth state
  epc::CalibNames calib_names{};
};

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

// Copies bytes, so the argument needs no alignment. A longer argument is accepted and its tail
// ignored; a short one leaves `out` as it was, which lets filter_enable() read straight into the
// live settings.
template <typename T>
bool read_arg(std::span<const uint8_t> arg, T &out) {
  if (arg.size() < sizeof(T)) return false;
  std::memcpy(&out, arg.data(), sizeof(T));
  return true;
}

// One parameter item as the camera takes it: a zero length byte and the
// value bytes given, the rest zero.
bool write_param(vexil_dev_t *dev, uint32_t id, std::span<const uint8_t> value) {
  if (dev == nullptr) return false;
  vexil_param_t p{};
  p.param_id = id;
  p.param_val_len = 0;
  // The copy is capped at the size of the value field, so a longer value is cut rather than
  // written past the item.
  std::memcpy(p.param_val, value.data(), std::min<std::size_t>(value.size(), VEXIL_PARAM_VAL_SIZE));
  return vexil_param_batch_set(dev, &p, 1) != 0;
}

// The time goes out low byte first: 1000 becomes 0xE8, 0x03. temperature_monitor() puts it
// together in the same order.
bool write_intg_time(vexil_dev_t *dev, unsigned us) {
  const uint8_t v[2] = {static_cast<uint8_t>(us), static_cast<uint8_t>(us >> 8)};
  return write_param(dev, PARAM_INTG_TIME, v);
}

// st_ decides whether the driver is bound: it is set by a successful init() and null before that,
// after a failure and after uninit(). Operations that need the chip test it first, while the
// private helpers rely on their caller having done so.
class EpcDriver final : public Driver {
 public:
  int init(vexil_dev_t *dev) override;
  void uninit() override;
  bool frame_get_info(vexil_frame_info_t &info, const vx_raw_frinfo_t &raw) override;
  int frame_decode(std::span<float> dst, int type, std::span<const uint8_t> src,
                   const vexil_frame_info_t &info) override;
  bool has_lens_params() const override { return true; }
  bool lens_param_get(vx_lens_param_t &lens, int width, int height) override;
  int calib_load(int, int, int) override;
  bool has_filters() const override { return true; }
  uint8_t filter_enable(int id, std::span<const uint8_t> arg) override;
  uint8_t filter_disable(int id) override;
  int reserved5() override { return 0; }
  // Gives back `b` whether or not the configuration ran again.
  int reserved6(int, int b, int c) override {
    if (c == 2 && st_) rerun_config();
    return b;
  }
  int reserved8() override { return 1; }

 private:
  void rerun_config();
  void temperature_monitor(const vx_raw_frinfo_t &raw);
  int decode(std::span<float> dst, int type, std::span<const uint8_t> src, const vexil_frame_info_t &info);
  void auto_integration(std::span<const uint16_t> samples);
  bool dcs_check_passes(std::span<const uint16_t> samples, int pixels);
  int decode_distance(std::span<float> dst, const FrameGeometry &g);
  int decode_gray_frame(std::span<float> dst, const FrameGeometry &g, std::span<const uint16_t> samples);
  int decode_amplitude(std::span<float> dst, const FrameGeometry &g);
  int finish(std::span<float> dst, std::span<const uint16_t> values, const FrameGeometry &g, bool distance);

  vexil_dev_t *dev_ = nullptr;
  // Lives outside EpcState, so values reloaded by filter 0 survive uninit() and are what the next
  // init() builds its map from.
  epc::LensParams lens_;
  std::unique_ptr<EpcState> st_;
};

// Returns what adapterInit() returned, with 0 meaning failure. On each failing path st_ is reset,
// so the later operations see an unbound driver.
int EpcDriver::init(vexil_dev_t *dev) {
  // Destroys the chip of an earlier init() before a new one is created, so that one instance does
  // not hold two.
  uninit();
  dev_ = dev;
  st_ = std::make_unique<EpcState>();
  st_->len_map.build(lens_.value());
  const char *product = dev != nullptr ? dev->product : "";
  // One byte longer than the product field and zero-filled, so sscanf finds a terminator even when
  // the name fills the whole field.
  char text[sizeof dev->product + 1] = {};
  if (dev != nullptr) std::memcpy(text, product, sizeof dev->product);
  char version[17] = {};
  // Skips two dash-separated fields of up to 16 characters each and stores the third: "A-B-2.0"
  // gives "2.0". Skipped fields are not counted, so a result of 1 means that the third field was
  // there.
  if (dev == nullptr || std::sscanf(text, "%*16[^-]-%*16[^-]-%16[^-]", version) != 1) {
    // Nothing to bind: no state stays behind for the other operations.
    st_.reset();
    return 0;
  }
  st_->chip = vx::chip::Chip::create(dev);
  // Compares the first three characters only, so "2.0.1" counts as 2.0 too.
  st_->chip->extModEnable = std::strncmp(version, "2.0", 3) == 0 ? 1 : 0;
  VX_DBG("[%s] FW_VER:%d\n", "epc_init", static_cast<int>(dev->version[2] | (dev->version[3] << 8)));
  int ok = 0;
  {
    // The start-up runs the layer's own flat calls: they must reach this chip.
    vx::chip::CurrentScope scope(st_->chip.get());
    ok = st_->chip->adapterInit();
  }
  // The scope above has closed by now, so the chip is not destroyed while a CurrentScope still
  // refers to it.
  if (ok == 0) {
    VX_ERR("[%s] epc_adapter_init failed!\n", "epc_init");
    st_.reset();
  }
  return ok;
}

// The chip leaves the registry (and stops being current) as it is destroyed.
void EpcDriver::uninit() { st_.reset(); }

// Makes this instance's chip the current one for the length of the call, because the configuration
// goes through flat calls that act on the current chip. Callers must have checked st_.
void EpcDriver::rerun_config() {
  vx::chip::CurrentScope scope(st_->chip.get());
  st_->chip->configInit();
}

// Writes a log report at most once in 90 seconds. The last report time starts at 0, so the first
// frame reports at once and the interval it logs is the full clock value.
void EpcDriver::temperature_monitor(const vx_raw_frinfo_t &raw) {
  const long long now = now_seconds();
  const long long since = now - st_->last_temp_report;
  if (since < kTempReportSeconds) return;
  vx::chip::Chip &chip = *st_->chip;
  vexil_param_t p{};
  int fps = 0;
  // When the read fails the value stays 0, and the report is still written.
  if (chip.param_get(PARAM_FRAME_RATE, p)) std::memcpy(&fps, p.param_val, sizeof fps);
  // The header gives tenths of a degree: a raw 253 is logged as 25.30.
  VX_DBG("[%s] INTERV:%d, IBtemp:%.2f, Tsensor:%.2f, FPS:%d\n", "epc_temperature_moniter", static_cast<int>(since),
         raw.temp_ib / 10.0, raw.temp_sensor / 10.0, fps);
  int intg = 0;
  if (chip.param_get(PARAM_INTG_TIME, p)) intg = p.param_val[0] | (p.param_val[1] << 8);
  VX_DBG("[%s] intg_time:%d us\n", "epc_temperature_moniter", intg);
  st_->last_temp_report = now;
}

// Must run before the frame is decoded: it marks the frame valid and stores the temperatures that
// decode() looks up by index. Each false return comes before the first field is filled, so a
// refused frame leaves `info` all zero.
bool EpcDriver::frame_get_info(vexil_frame_info_t &info, const vx_raw_frinfo_t &raw) {
  std::memset(&info, 0, sizeof info);
  if (!st_) return false;
  vx::chip::Chip &chip = *st_->chip;
  chip.frameValid = 1;
  chip.temps.headerChip.store(raw.temp_sensor);
  chip.temps.headerIb.store(raw.temp_ib);
  // Kept per index because several frames may be described before the first is decoded, and the
  // chip holds just the latest pair.
  st_->frame_temps.note(raw.fridx, raw.temp_sensor, raw.temp_ib);
  if (st_->temp_mon_on)
    temperature_monitor(raw);
  else
    VX_TRC("[%s] Temp monitor not enable\n", "epc_frame_get_info");
  const int width = raw.width != 0 ? raw.width : kDefaultWidth;
  const int height = raw.height != 0 ? raw.height : kDefaultHeight;
  VX_TRC("[%s] frame: fmt=%d, sz=%d, wxh = %dx%d\n", "epc_frame_get_info", raw.frfmt, static_cast<int>(raw.frlen),
         width, height);
  // Checked before the sizes are multiplied, which also keeps the pixel count small.
  if (width > vx::depth::kMaxColumns || height > vx::depth::kMaxRows) {
    VX_ERR("[%s] frame size %dx%d exceeds the sensor\n", "epc_frame_get_info", width, height);
    return false;
  }
  const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  // The length must be a whole number of bytes per pixel. A 320 x 240 frame has 76800 pixels, so
  // 614400 bytes pass with 8 per pixel and 614401 are refused.
  if (raw.frfmt != kCalibrationFormat && raw.frlen % pixels != 0) return false;
  info.frame_size = raw.frlen;
  info.frame_format = raw.frfmt;
  info.frame_idx = raw.fridx;
  info.width = static_cast<uint32_t>(width);
  info.height = static_cast<uint32_t>(height);
  info.bytes_per_pixel = static_cast<uint8_t>(raw.frlen / pixels);
  return true;
}

int EpcDriver::frame_decode(std::span<float> dst, int type, std::span<const uint8_t> src,
                            const vexil_frame_info_t &info) {
  if (!st_) return -1;
  const int r = decode(dst, type, src, info);
  // A failed decode withdraws the valid mark set by frame_get_info(). Format 8 asked for anything
  // but distance is the exception: it returns -1 and leaves the mark alone.
  if (r < 0 && !(info.frame_format == 8 && type != VEXIL_DECODE_DISTANCE)) st_->chip->frameValid = 0;
  return r;
}

// Brings the chip's depth state in line with this frame first, then checks sizes, then runs the
// pipeline for the requested type. Returns the number of bytes written to `dst`, or -1. Switches,
// temperatures and the amplitude limit are already changed when a later check refuses the frame.
int EpcDriver::decode(std::span<float> dst, int type, std::span<const uint8_t> src, const vexil_frame_info_t &info) {
  static const char *const kName = "epc_frame_decode";
  vx::chip::Chip &chip = *st_->chip;
  DepthState &depth = chip.depth;
  // Bytes past the described size are ignored. A source shorter than that stays short and is
  // caught by the length checks below.
  src = src.first(std::min<std::size_t>(src.size(), info.frame_size));
  // Format 2, for example, turns PI delay on and the other two off. Formats from 9 upward leave
  // the switches of the previous frame in place.
  if (info.frame_format < kFormatSwitches.size()) {
    const auto &sw = kFormatSwitches[info.frame_format];
    depth.switches.pi_delay = sw[0];
    depth.switches.dual_mgx = sw[1];
    depth.switches.pn = sw[2];
  }
  // The frame's own temperatures, whatever was described after it.
  int16_t sensor = 0;
  uint16_t ib = 0;
  if (st_->frame_temps.find(info.frame_idx, sensor, ib)) {
    chip.temps.headerChip.store(sensor);
    chip.temps.headerIb.store(ib);
  }
  // Changing the minimum amplitude clears every pixel's hysteresis: only on a change.
  if (st_->min_amp_on && depth.geometry.min_amplitude != st_->min_amp) {
    depth.geometry.min_amplitude = st_->min_amp;
    vx::depth::hysteresis_update_thresholds(depth, st_->min_amp);
  }

  // Samples as 16-bit words; an odd address is copied once.
  std::span<const uint16_t> samples;
  // Reading 16-bit words from an odd address is undefined, so that case goes through `aligned`,
  // whose memory is reused between frames. An odd last byte is dropped in both cases.
  if (reinterpret_cast<uintptr_t>(src.data()) % alignof(uint16_t) == 0) {
    samples = {reinterpret_cast<const uint16_t *>(src.data()), src.size() / 2};
  } else {
    st_->aligned.resize(src.size() / 2);
    std::memcpy(st_->aligned.data(), src.data(), st_->aligned.size() * 2);
    samples = st_->aligned;
  }
  // Runs ahead of the format and geometry checks, so frames refused further down also steer the
  // integration time. A threshold of 0 keeps it off.
  if (st_->ae_on && st_->ae_threshold != 0) auto_integration(samples);

  const FrameGeometry g = frame_geometry(info);
  if (g.pixels == 0) {
    VX_ERR("[%s] frame %ux%u is no frame of the sensor\n", kName, static_cast<unsigned>(info.width),
           static_cast<unsigned>(info.height));
    return -1;
  }
  const std::size_t dst_bytes = dst.size() * 4;
  const auto wrong_len = [&] {
    VX_ERR("[%s] wrong data len: src=%d, dst=%d\n", kName, static_cast<int>(src.size()), static_cast<int>(dst_bytes));
    return -1;
  };
  // Carries one sample per pixel and serves gray requests only. Surplus samples are cut off,
  // because set_frame() wants the exact number.
  if (info.frame_format == 0) {
    if (type != VEXIL_DECODE_GRAY) return -1;
    if (dst.size() < g.pixels || samples.size() < g.pixels) return wrong_len();
    return decode_gray_frame(dst, g, samples.first(g.pixels));
  }
  if (info.frame_format == kCalibrationFormat)
    VX_INF("[%s] Calibration data frame,size:%d\n", kName, static_cast<int>(info.frame_size));
  if (info.frame_format != 2) return -1;
  // Format 2 holds four images one after another: 320 x 240 needs 307200 samples, or 614400 bytes.
  if (dst.size() < g.pixels || samples.size() < 4 * g.pixels) return wrong_len();
  // Has to follow the length test, since the check indexes into all four images.
  if (st_->dcs_check_on && !dcs_check_passes(samples, static_cast<int>(g.pixels))) return -1;
  if (type != VEXIL_DECODE_DISTANCE && type != VEXIL_DECODE_GRAY) return -1;

  if (!set_frame(depth, g, 4, samples.first(4 * g.pixels), st_->image)) {
    VX_ERR("[%s] frame %dx%d does not fit the sensor's readout\n", kName, g.width, g.height);
    return -1;
  }
  return type == VEXIL_DECODE_DISTANCE ? decode_distance(dst, g) : decode_amplitude(dst, g);
}

// Applies one step per frame to both the camera and the chip's own configuration. The two must
// agree, because the next step starts from the chip's value. Nothing changes while the chip's HDR
// switch is on.
void EpcDriver::auto_integration(std::span<const uint16_t> samples) {
  vx::chip::Chip &chip = *st_->chip;
  const AutoIntegration step = auto_integration_step(samples, st_->ae_threshold);
  const bool hdr = chip.depth.switches.hdr != 0;
  const int current = chip.config.integrationTime3D;
  if (step.lower > 0) {
    if (hdr) return;
    const int next = lowered_integration(current, step.lower);
    chip.configSetIntegrationTime3D(static_cast<unsigned>(next));
    write_intg_time(chip.device(), static_cast<unsigned>(next));
  } else if (step.raise && !hdr) {
    const int next = current + kIntegrationRaise;
    // A step over the limit is skipped, not shortened: 1450 rises to 1500, but 1460 stays at 1460.
    if (next > kIntegrationMax) return;
    write_intg_time(chip.device(), static_cast<unsigned>(next));
    chip.configSetIntegrationTime3D(static_cast<unsigned>(next));
  }
}

// The first inconsistent frame in a clock second sends the feedback parameter and is refused.
// Later ones in the same second are decoded, but with the chip's valid mark already cleared.
bool EpcDriver::dcs_check_passes(std::span<const uint16_t> samples, int pixels) {
  if (dcs_consistent(samples, pixels)) return true;
  st_->chip->frameValid = 0;
  const long long now = now_seconds();
  if (now == st_->last_dcs_write) return true;  // once a second; this frame decodes
  // The flag comes first, then the check value with its low byte first.
  const uint8_t v[3] = {st_->dcs_check_flag, static_cast<uint8_t>(st_->dcs_check_value),
                        static_cast<uint8_t>(st_->dcs_check_value >> 8)};
  write_param(dev_, PARAM_DECODE_FEEDBACK, v);
  st_->last_dcs_write = now;
  return false;
}

int EpcDriver::decode_distance(std::span<float> dst, const FrameGeometry &g) {
  DepthState &depth = st_->chip->depth;
  uint16_t *out = nullptr;
  const int count = vx::depth::distance_sorted(depth, vx::depth::Kind::distance, &out);
  // A negative count becomes an empty span, and convert() then fills the whole output with the
  // low-amplitude value.
  std::span<const uint16_t> values(out, static_cast<std::size_t>(std::max(count, 0)));
  // The merge works on a copy, so the depth state's own output buffer is left as the pipeline
  // wrote it. With undistortion on, the rows are not merged.
  if (!st_->len_calib_on && st_->hdr_on) {
    st_->merged.assign(values.begin(), values.end());
    merge_hdr_rows(st_->merged, g.width, g.height);
    values = st_->merged;
  }
  return finish(dst, values, g, true);
}

int EpcDriver::decode_gray_frame(std::span<float> dst, const FrameGeometry &g, std::span<const uint16_t> samples) {
  DepthState &depth = st_->chip->depth;
  // One sample per pixel: the grayscale sorting with one DCS; the chip's own
  // DCS count comes back after it.
  const int dcs = depth.geometry.dcs;
  // Stays -1 when set_frame() refuses the frame, so that case and a failing pipeline share the
  // error exit below.
  int count = -1;
  uint16_t *out = nullptr;
  if (set_frame(depth, g, 1, samples, st_->image)) count = vx::depth::bw_sorted(depth, &out);
  // Stands before the error return so that the DCS count is restored on failure too.
  vx::depth::pru_set_dcs(depth, dcs);
  if (count < 0) {
    VX_ERR("[%s] frame %dx%d does not fit the sensor's readout\n", "epc_frame_decode", g.width, g.height);
    return -1;
  }
  return finish(dst, std::span<const uint16_t>(out, static_cast<std::size_t>(count)), g, false);
}

// Relies on decode() having handed the frame to the depth state through set_frame().
int EpcDriver::decode_amplitude(std::span<float> dst, const FrameGeometry &g) {
  uint16_t *out = nullptr;
  const int count = vx::depth::amplitude_sorted(st_->chip->depth, &out);
  return finish(dst, std::span<const uint16_t>(out, static_cast<std::size_t>(std::max(count, 0))), g, false);
}

// Converts the sorted values into `dst`, through the undistortion map when that is on. decode()
// has already checked that `dst` holds g.pixels floats. The result is in bytes: 307200 for 320 x
// 240.
int EpcDriver::finish(std::span<float> dst, std::span<const uint16_t> values, const FrameGeometry &g, bool distance) {
  const float k = meters_per_code(static_cast<uint32_t>(st_->chip->config.modulationFrequency));
  if (!st_->len_calib_on) {
    convert(dst.first(g.pixels), values, distance, k);
    return static_cast<int>(g.pixels * 4);
  }
  if (g.width != kDefaultWidth || g.height != kDefaultHeight) {
    VX_ERR("[%s] undistortion serves %dx%d frames only, not %dx%d\n", "epc_frame_decode", kDefaultWidth,
           kDefaultHeight, g.width, g.height);
    return -1;
  }
  // The map fetches each pixel from some other position, so the converted image needs its own
  // buffer; working in place would overwrite pixels still to be read.
  st_->undistort.resize(g.pixels);
  convert(st_->undistort, values, distance, k);
  if (!st_->len_map.undistort(dst.first(g.pixels), st_->undistort, g.width, g.height,
                              distance ? kUndistortFillDistance : kUndistortFillGray))
    return -1;
  return static_cast<int>(g.pixels * 4);
}

bool EpcDriver::lens_param_get(vx_lens_param_t &lens, int width, int height) {
  return lens_.scaled(lens, width, height);
}

int EpcDriver::calib_load(int, int, int) {
  if (!st_) return -1;
  // A fetch re-runs the sensor configuration through the layer's flat calls.
  vx::chip::CurrentScope scope(st_->chip.get());
  return epc::calib_load(dev_, *st_->chip, st_->calib_names);
}

// Returns 0 when no camera is bound or the argument is too short, otherwise 1, also for an id that
// no case handles.
uint8_t EpcDriver::filter_enable(int id, std::span<const uint8_t> arg) {
  static const char *const kName = "epc_filter_enable";
  if (!st_) return 0;
  const auto missing = [&](std::size_t need) {
    VX_ERR("[%s] filter %d needs a %d-byte argument\n", kName, id, static_cast<int>(need));
    return uint8_t{0};
  };
  EpcState &s = *st_;
  switch (id) {
    case 0:
      s.len_calib_on = true;
      // The reload must come before the build, which computes the map from the values then in
      // force.
      lens_.reload(dev_);
      s.len_map.build(lens_.value());
      break;
    case 1: {
      uint8_t v = 0;
      if (!read_arg(arg, v)) return missing(sizeof v);
      s.filter1_set = true;
      s.filter1_value = v;
      if (v == 2) rerun_config();
      break;
    }
    case 4:
      if (!read_arg(arg, s.min_amp)) return missing(sizeof s.min_amp);
      s.min_amp_on = true;
      break;
    case 5:
      if (!read_arg(arg, s.ae_threshold)) return missing(sizeof s.ae_threshold);
      s.ae_on = true;
      break;
    case 6:
      if (!read_arg(arg, s.dcs_check_value)) return missing(sizeof s.dcs_check_value);
      s.dcs_check_on = true;
      // Follows the low byte alone: 0x0100 gives 0 and 0x0101 gives 1.
      s.dcs_check_flag = (s.dcs_check_value & 0xFF) != 0 ? 1 : 0;
      break;
    case 7:
      if (!read_arg(arg, s.temp_threshold)) return missing(sizeof s.temp_threshold);
      s.temp_mon_on = true;
      break;
    case 8:
      // Saved on the first enable only. A second enable would otherwise store the values in force
      // under HDR, and the originals could not be restored.
      if (!s.hdr_on) {
        s.drnu_before_hdr = s.chip->depth.cal.drnu_mode;
        s.temperature_before_hdr = s.chip->depth.cal.temperature_enabled;
      }
      s.hdr_on = true;
      s.chip->configEnableHDR(1);
      break;
    default:
      break;
  }
  return 1;
}

uint8_t EpcDriver::filter_disable(int id) {
  if (!st_) return 0;
  EpcState &s = *st_;
  switch (id) {
    case 0:
      s.len_calib_on = false;
      break;
    case 1:
      s.filter1_set = false;
      break;
    case 4:
      // Stops further updates; the limit last given to the depth state stays in force.
      s.min_amp_on = false;
      break;
    case 5:
      s.ae_on = false;
      s.ae_threshold = 0;
      break;
    case 6:
      s.dcs_check_on = false;
      break;
    case 7:
      s.temp_mon_on = false;
      break;
    case 8:
      s.chip->configEnableHDR(0);
      // Without this test, switching off a filter that was never on would write the initial zeros
      // over the corrections in use. The restore follows the HDR switch so that the saved values
      // are the last ones set.
      if (s.hdr_on) {
        vx::depth::set_drnu_mode(s.chip->depth, s.drnu_before_hdr, true);
        vx::depth::set_temperature_enabled(s.chip->depth, s.temperature_before_hdr, true);
      }
      s.hdr_on = false;
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

std::unique_ptr<Driver> make_epc_driver() { return std::make_unique<EpcDriver>(); }

}  // namespace vx::driver
