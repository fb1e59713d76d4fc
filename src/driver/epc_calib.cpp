/*
 * Brings the calibration of an EPC camera from the device into the data folder. calib_load and
 * fetch share one path: they build the file names, test whether the files of the set in use are
 * there and otherwise call load_calib_data. That function switches the camera's mode, reads the
 * package size, captures one frame as the package, stores it as "calibration.bin" and starts
 * calib_pk_parse. Scope objects undo the mode and the capture on each way out. The chip is
 * configured again afterwards so that it can take up the new files.
 */
#include "driver/epc_calib.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/data_path.h"
#include "core/log.h"
#include "depth/calib_files.h"
#include "platform/fs.h"

namespace vx::driver::epc {
namespace {

constexpr uint16_t kFormatCalibration = 171;
constexpr uint8_t kModeNormal = 0;
constexpr uint8_t kModeDataUpload = 9;

// Starts at the highest byte: 34 12 with `bytes` 2 gives 0x12, then 0x1234. More than 4 bytes
// would push the upper ones out of the result.
uint32_t le(const uint8_t *p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool set_mode(vexil_dev_t *dev, uint8_t mode) {
  vexil_param_t p{};
  p.param_id = PARAM_DEV_MODE;
  p.param_val_len = 1;
  p.param_val[0] = mode;
  return vexil_param_batch_set(dev, &p, 1) != 0;
}

// Puts the camera back into its normal mode when the download ends, on
// every path; the result is not looked at (nothing more could be done).
class ModeRestore {
 public:
  explicit ModeRestore(vexil_dev_t *dev) : dev_(dev) {}
  ~ModeRestore() { (void)set_mode(dev_, kModeNormal); }
  ModeRestore(const ModeRestore &) = delete;
  ModeRestore &operator=(const ModeRestore &) = delete;

 private:
  vexil_dev_t *dev_;
};

// Capture for the one upload frame, stopped when the scope ends.
class UploadCapture {
 public:
  explicit UploadCapture(vexil_dev_t *dev) : dev_(dev), started_(vexil_cap_start(dev) != 0) {}
  ~UploadCapture() { stop(); }
  UploadCapture(const UploadCapture &) = delete;
  UploadCapture &operator=(const UploadCapture &) = delete;
  bool started() const { return started_; }
  // Clearing the flag makes a second call harmless, so load_calib_data can stop early and the
  // destructor then does nothing.
  void stop() {
    if (started_) (void)vexil_cap_stop(dev_);
    started_ = false;
  }

 private:
  vexil_dev_t *dev_;
  bool started_;
};

const char *data_folder() {
  const char *p = vx::core::path_prefix();
  return p != nullptr ? p : "";
}

// Names are made for both sets, so that unpack_for can pick one by index.
void fill_names(const vx::chip::Chip &chip, CalibNames &names) {
  const vx::depth::CalibId id = vx::depth::calib_id(chip.settings());
  for (int set = 0; set < 2; ++set) {
    vx::depth::set_file_name(names.dist[set], vx::depth::CalibFile::images, id, set);
    vx::depth::set_file_name(names.param[set], vx::depth::CalibFile::params, id, set);
  }
}

int set_in_use(const vx::chip::Chip &chip) { return vx::depth::ext_mod_set(chip.extModEnable != 0); }

// The result points into `names`, which therefore has to outlive it. The progress callback stays
// null unless the caller sets it, as fetch does.
Unpack unpack_for(const vx::chip::Chip &chip, const CalibNames &names) {
  Unpack u;
  u.folder = data_folder();
  u.chip_id = chip.config.chipID;
  // The image size decides whether the packed file can be split: one image takes 19200 bytes for
  // these two part types and 153600 for the others.
  const bool small = chip.config.partType == 4 || chip.config.partType == 5;
  u.image_width = small ? 160 : 320;
  u.image_height = small ? 60 : 240;
  const int set = set_in_use(chip);
  u.param_name = names.param[set];
  u.dist_name = names.dist[set];
  return u;
}

bool store_package(const std::vector<uint8_t> &bytes, const char *folder) {
  char path[vx::depth::kCalibPathSize];
  if (vx::depth::join_path(path, folder, "calibration.bin") < 0) return false;
  std::string why;
  std::FILE *f = platform::open_regular_file(path, platform::FileUse::write, why);
  if (f == nullptr) {
    VX_ERR("[%s] %s open failed: %s\n", "_load_calib_data", path, why.c_str());
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closed even after a short write, and a failed close counts as a failed store because buffered
  // data may be lost there.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) VX_ERR("[%s] %s not written\n", "_load_calib_data", path);
  return written && closed;
}

}  // namespace

Download load_calib_data(vexil_dev_t *dev, const Unpack &u) {
  static const char *const kName = "_load_calib_data";
  vexil_cap_set_frame_buffer(dev, nullptr, static_cast<int>(kMaxPackageBytes));
  // The callbacks are cleared for the package frame, and this function does not put earlier ones
  // back.
  vexil_cap_set_callback_on_frame_ready(dev, nullptr);
  vexil_cap_set_callback_on_error(dev, nullptr);
  if (!set_mode(dev, kModeDataUpload)) {
    VX_ERR("[%s]  set mode to DATA_UP failed!\n", kName);
    return Download::refused;
  }
  // Created only once the mode switch has succeeded. It stands before `capture` and is destroyed
  // after it, so the capture stops first and the mode changes back second.
  const ModeRestore restore(dev);

  vexil_param_t info{};
  info.param_id = PARAM_CALIB_INFO;
  if (!vexil_param_batch_get(dev, &info, 1)) {
    VX_ERR("[%s]  get param of calib data failed!\n", kName);
    return Download::refused;
  }
  const uint8_t *v = info.param_val;
  // Little-endian fields: version in bytes 3 to 6, size in 7 to 10, valid size in 11 to 14 and sum
  // in 15 and 16. `size` sets the buffer length and is compared with the frame that arrives.
  const uint32_t version = le(v + 3, 4), size = le(v + 7, 4), valid_size = le(v + 11, 4), sum = le(v + 15, 2);
  if (v[0] != 1) {
    VX_DBG("[%s] %s: fsize:%d, valid data size:%d, ck_sum:%d, version:%d\n", kName, "Calib data not valid",
           static_cast<int>(size), static_cast<int>(valid_size), static_cast<int>(sum), static_cast<int>(version));
    return Download::refused;
  }
  // The size comes from the camera: it must fit the frame buffer.
  if (size == 0 || size > kMaxPackageBytes) {
    VX_ERR("[%s] package size %u out of range (1 to %u)\n", kName, size, kMaxPackageBytes);
    return Download::refused;
  }
  std::vector<uint8_t> package;
  try {
    package.resize(size);
  } catch (const std::bad_alloc &) {
    VX_ERR("[%s] no memory for a package of %u bytes\n", kName, size);
    return Download::refused;
  }

  u.report(VEXIL_CALIB_STAGE_DOWNLOAD, 0, size);
  UploadCapture capture(dev);
  vexil_frame_info_t fi{};
  // A capture that did not start counts as 0 frames and ends as no_frame below. `fi` begins
  // zeroed, so the log line is well defined in that case too.
  const int got = capture.started() ? vexil_cap_get_frames(dev, 1, package.data(), static_cast<int>(size), &fi) : 0;
  VX_DBG("[%s] get %d frames: [%u, %ux%u, %u]\n", kName, got, fi.frame_idx, fi.width, fi.height, fi.frame_format);
  capture.stop();
  if (got != 1) {
    VX_DBG("[%s] capturing is stopped due to some error!\n", kName);
    return Download::no_frame;
  }
  // Only the package frame, whole, is stored as the package.
  if (fi.frame_format != kFormatCalibration || fi.frame_size != size) {
    VX_ERR("[%s] not the calibration package: format %u, %u bytes (announced %u)\n", kName, fi.frame_format,
           fi.frame_size, size);
    return Download::no_frame;
  }
  u.report(VEXIL_CALIB_STAGE_DOWNLOAD, size, size);
  const bool stored = store_package(package, u.folder);
  package = {};
  // The package did arrive, so a failed store is reported as an unpacking failure and not as a
  // download failure.
  if (!stored) return Download::not_unpacked;
  return calib_pk_parse(u) ? Download::unpacked : Download::not_unpacked;
}

int calib_load(vexil_dev_t *dev, vx::chip::Chip &chip, CalibNames &names) {
  fill_names(chip, names);
  if (vx::depth::data_file_check(chip.depth, set_in_use(chip)) == 0) return 0;
  // Only `refused` gives -1. After a missing frame or a failed unpacking the chip is still
  // configured and the result is 0.
  if (load_calib_data(dev, unpack_for(chip, names)) == Download::refused) return -1;
  // The new calibration (or none) is taken up by the sensor configuration.
  chip.configInit();
  return 0;
}

int fetch(vexil_dev_t *dev, vx::chip::Chip &chip, bool force, vexil_calib_progress_cb_t progress, void *ctx) {
  // load_calib_data replaces the frame buffer setting and the callbacks and runs its own capture,
  // which would disturb one already running.
  if (vexil_cap_is_ongoing(dev)) {
    VX_ERR("[%s] not while capturing\n", "vexil_calib_fetch");
    return VEXIL_CALIB_ERR_ARG;
  }
  // Must stay in scope until the download ends, because `u` keeps pointers into it.
  CalibNames names{};
  fill_names(chip, names);
  if (!force && vx::depth::data_file_check(chip.depth, set_in_use(chip)) == 0) return VEXIL_CALIB_PRESENT;
  Unpack u = unpack_for(chip, names);
  u.progress = progress;
  u.ctx = ctx;
  // Each failure returns before configInit, so the chip keeps its configuration; calib_load
  // differs here and goes on after some of them.
  switch (load_calib_data(dev, u)) {
    case Download::refused: return VEXIL_CALIB_ERR_NONE;
    case Download::no_frame: return VEXIL_CALIB_ERR_DOWNLOAD;
    case Download::not_unpacked: return VEXIL_CALIB_ERR_UNPACK;
    case Download::unpacked: break;
  }
  chip.configInit();
  return VEXIL_CALIB_FETCHED;
}

bool LensParams::reload(vexil_dev_t *dev) {
  char path[vx::depth::kCalibPathSize];
  // The device's own path comes first, and the common data folder is used when it has none.
  const char *folder = dev != nullptr && dev->path != nullptr ? dev->path : data_folder();
  if (vx::depth::join_path(path, folder, "lens_param.txt") < 0) return false;
  // `lens_` is updated in place: lines without a usable value leave the earlier one, even when the
  // result is false.
  return read_lens_file(path, lens_);
}

}  // namespace vx::driver::epc

// Locations applications may name; nothing in the library reads them.
extern "C" VEXIL_API const char pathdir[] = "./calibration/";
extern "C" VEXIL_API const char *const pathOffset[2] = {"./calibration/offset.bin", "./calibration/offset_usr.bin"};
extern "C" VEXIL_API const char *const pathFPN[2] = {"./calibration/fpn.bin", "./calibration/fpn_usr.bin"};
extern "C" VEXIL_API const char *const calib_file_name[2] = {"calib.bin", "calib_usr.bin"};
