// vexil depth | accuracy: frames decoded into distances, gray and points,
// and the decoded distances of virtual cameras measured against the
// scene they look at.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip_config.h"
#include "chip/epc_adapter.h"
#include "depth_image.h"
#include "device_arg.h"
#include "health_line.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

// Turns camera frames into distances, either to show them or to measure how far off they are. Both
// commands pull frames through take_frames(), which owns the start and stop of the stream and
// gives each whole frame to a callback that can end the run. depth() prints figures per frame and
// writes files from the last one. accuracy() builds a fresh virtual camera for each scene and
// calibration case, lets measure() compare its frames with the true distances pixel by pixel, and
// prints what ErrorStats makes of them. The calibration has to be in place before frames are
// decoded.
constexpr long long kMaxFrames = 1000000;
constexpr int kFrameListFrames = 4;
// A starting size only; take_frames() enlarges the buffer when a bigger frame turns up.
constexpr std::size_t kFirstBuffer = 1u << 20;
constexpr std::size_t kMaxFrameBytes = 16u << 20;  // the stream parser assembles nothing larger
constexpr int kColorbarRows = 12, kColorbarGap = 4;
// The virtual camera keeps the ground truth of its last 64 frames.
constexpr long long kMaxAccuracyFrames = 64;

// A frame with its description; what take_frames() passes on has exactly info.frame_size bytes in
// `data`.
struct RawFrame {
  std::vector<uint8_t> data;
  vexil_frame_info_t info{};
};

// Takes `n` frames from `dev` and hands each to `each` as it comes (so that
// the camera still holds what it knows of the frame). False, with a
// message, when capture does not start or frames stop coming.
bool take_frames(vexil_dev_t &dev, long long n, const std::function<bool(const RawFrame &)> &each) {
  // When the frame list is refused, the stream is not started, so there is nothing to stop on this
  // return.
  if (!vexil_cap_set_frame_buffer(&dev, nullptr, kFrameListFrames * VEXIL_FRAME_BUFFER_UNIT) ||
      !vexil_cap_start(&dev)) {
    std::fprintf(stderr, "vexil: the camera did not start streaming (details in the log file)\n");
    return false;
  }
  RawFrame f;
  f.data.resize(kFirstBuffer);
  bool ok = true;
  HealthLine health(stderr);  // the capture's health, once a second
  // `taken` grows only for frames handed on, so one that was cut short is replaced by a later one
  // and does not shorten the run.
  for (long long taken = 0; ok && taken < n;) {
    health.tick(dev);
    // frame_size tells the frame's full size even when the buffer held less, which is how a cut
    // frame is recognised below.
    const int rc = vexil_cap_get_frames(&dev, 1, f.data.data(), static_cast<int>(f.data.size()), &f.info);
    if (rc != 1) {
      std::fprintf(stderr, "vexil: no frame from the camera: %s (%d)\n", rc < 0 ? vexil_error_name(rc) : "time-out",
                   rc);
      ok = false;
    } else if (f.info.frame_size > f.data.size()) {
      // Cut short; the next frame fits.
      if (f.info.frame_size > kMaxFrameBytes) {
        std::fprintf(stderr, "vexil: a frame of %u bytes is larger than any the library assembles\n",
                     f.info.frame_size);
        ok = false;
      } else {
        // A frame of 1500000 bytes does not fit the first 1048576, so it is given up and the
        // buffer grows to 1500000 for the next one.
        f.data.resize(f.info.frame_size);
      }
    } else {
      // Copied to its exact size, because the buffer may be larger and the decoders take the
      // length from the vector.
      RawFrame whole{std::vector<uint8_t>(f.data.begin(), f.data.begin() + f.info.frame_size), f.info};
      // False from the callback ends the loop and becomes the result; the callback prints its own
      // message.
      ok = each(whole);
      ++taken;
    }
  }
  // Reached on each way out of the loop, so a failed run does not leave the camera streaming.
  vexil_cap_stop(&dev);
  return ok;
}

// Makes sure the camera's own calibration is in the data folder (opening
// fetches it when missing; this is a no-op then) and says where it stands.
// Returns the VEXIL_CALIB_* result.
int ensure_calibration(vexil_dev_t &dev, bool say) {
  const int rc = vexil_calib_fetch(&dev, 0, nullptr, nullptr);
  // Results without a name here share the last text. For a camera of another kind `what` is null
  // and no line is printed.
  const char *what = rc == VEXIL_CALIB_FETCHED   ? "fetched from the camera's flash"
                     : rc == VEXIL_CALIB_PRESENT ? "in the data folder"
                     : rc == VEXIL_CALIB_ERR_NONE ? "none in the camera's flash"
                     : rc == VEXIL_CALIB_ERR_ARG  ? nullptr  // not an EPC camera
                                                  : "could not be fetched (details in the log file)";
  if (say && what != nullptr) std::printf("calibration: %s\n", what);
  return rc;
}

// "MIN:MAX" in meters, MIN below MAX.
bool parse_range(const std::string &text, float &lo, float &hi) {
  char *end = nullptr;
  lo = std::strtof(text.c_str(), &end);
  // `end` still at the start means no number was read. Otherwise it must stand on the colon.
  if (end == text.c_str() || *end != ':') return false;
  const char *second = end + 1;
  hi = std::strtof(second, &end);
  // The second number must use up the rest of the text. strtof also accepts "inf" and "nan", hence
  // the finite checks. "0.5:3" passes; "3:0.5" and "1:1" do not.
  return end != second && *end == '\0' && std::isfinite(lo) && std::isfinite(hi) && lo < hi;
}

// NAME or NAME=VALUE of the filter table.
bool parse_filter(const std::string &text, const FilterSpec *&spec, long long &value, std::string &why) {
  const auto eq = text.find('=');
  // Without '=' the position is npos, and substr then returns the whole text.
  const std::string name = text.substr(0, eq);
  spec = find_filter(name);
  if (spec == nullptr) {
    why = "--filter: no filter named '" + name +
          "' (min_amplitude, undistort, hdr, auto_intg, dcs_check, temp_monitor)";
    return false;
  }
  value = 0;
  // A filter without an argument must stand alone: "undistort" passes, "undistort=1" is refused.
  if (spec->arg_bytes == 0) {
    if (eq == std::string::npos) return true;
    why = "--filter: " + name + " takes no value";
    return false;
  }
  // A filter with an argument has no default, so its bare name is refused just like a value
  // outside lo to hi.
  if (eq != std::string::npos && parse_number(text.substr(eq + 1), value) && value >= spec->lo && value <= spec->hi)
    return true;
  why = "--filter: " + name + " wants a value from " + std::to_string(spec->lo) + " to " + std::to_string(spec->hi) +
        " (" + name + "=VALUE)";
  return false;
}

// The depth image with the colour bar of its range below it.
std::vector<uint8_t> with_colorbar(const DepthImage &d, int &height) {
  std::vector<uint8_t> out(d.rgb);
  const int w = d.width;
  // The gap is black: three zero bytes per pixel for kColorbarGap rows of the image's width.
  out.resize(out.size() + 3 * static_cast<std::size_t>(w) * kColorbarGap, 0);
  // One row of colours over the same range as the image, repeated below to give the bar its
  // height.
  const std::vector<uint8_t> ramp = colour_ramp(d.range_min, d.range_max, w);
  for (int r = 0; r < kColorbarRows; ++r) out.insert(out.end(), ramp.begin(), ramp.end());
  // The caller needs the new height for the PNG: 60 rows become 60 + 4 + 12 = 76.
  height = d.height + kColorbarGap + kColorbarRows;
  return out;
}

struct DepthOptions {
  long long frames = 1;
  std::string where, png, gray, ply, range_text;
  std::vector<std::string> filters;
  // The command itself, so that errors found after parsing can be reported through
  // argument_error().
  CLI::App *cmd = nullptr;
};

// Checks the range and all filters before it opens the camera, so a mistyped argument costs no
// device access. Any later failure returns 1; files written before it stay.
int depth(const DepthOptions &o) {
  DecodeOptions opt;
  // Without --range each frame is coloured over its own span, so the same colour can mean
  // different distances in two frames.
  opt.range_from_data = o.range_text.empty();
  if (!opt.range_from_data && !parse_range(o.range_text, opt.range_min, opt.range_max))
    return argument_error(*o.cmd, "--range wants MIN:MAX with MIN below MAX, not '" + o.range_text + "'");
  struct Switch {
    const FilterSpec *spec;
    long long value;
  };
  std::vector<Switch> switches;
  for (const std::string &text : o.filters) {
    Switch s{};
    std::string why;
    if (!parse_filter(text, s.spec, s.value, why)) return argument_error(*o.cmd, why);
    switches.push_back(s);
  }
  Camera camera;
  if (!camera.open(o.where)) return 1;
  vexil_dev_t &dev = *camera.get();
  std::printf("camera %u:%u  %s\n", dev.usb_bus_num, dev.usb_port_num, dev.product);
  // The result is not used: the run goes on without a calibration, and the printed line tells the
  // user so.
  ensure_calibration(dev, true);
  for (const Switch &s : switches) {
    const int rc = switch_filter(dev, *s.spec, true, s.value);
    // A negative result is worded as a driver without this filter, zero as one that refused it.
    if (rc != 1) {
      std::fprintf(stderr, "vexil: the camera's driver %s filter %s\n", rc < 0 ? "takes no" : "refused the",
                   s.spec->name);
      return 1;
    }
  }
  bool lens_from_driver = true;
  // decode_frame() gets only the address, so the flag has to live as long as `opt` is in use. It
  // is read again for the point cloud's message.
  opt.lens_from_driver = &lens_from_driver;
  DepthImage last;
  long long number = 0;
  const bool taken = take_frames(dev, o.frames, [&](const RawFrame &f) {
    DepthImage d = decode_frame(dev, f.data, f.info, opt);
    // A width of 0 is tested first, because then there is no pixel count to divide by further
    // down.
    if (d.width == 0) {
      std::fprintf(stderr, "vexil: the camera's driver does not describe its frames (format %u)\n",
                   f.info.frame_format);
      return false;
    }
    if (!d.has_depth) {
      std::fprintf(stderr, "vexil: frame %u (format %u) does not decode into distances (details in the log file)\n",
                   f.info.frame_idx, f.info.frame_format);
      return false;
    }
    long long valid = 0;
    double sum = 0;
    // The mean covers usable pixels only, the share all of them: of 1.0, 1.0, 1.3 and one unusable
    // pixel, 75.0 % are valid and the mean is 1.1000 m.
    for (float v : d.dist)
      if (usable(v)) {
        ++valid;
        sum += v;
      }
    std::printf("frame %4lld  index %5u  %d x %d  valid %5.1f %%  mean %.4f m\n", number++, f.info.frame_idx,
                d.width, d.height, 100.0 * static_cast<double>(valid) / static_cast<double>(d.dist.size()),
                valid > 0 ? sum / static_cast<double>(valid) : 0.0);
    // Only the newest image is kept, for the files written after the run. `d` is moved from, so it
    // must not be read after this.
    last = std::move(d);
    return true;
  });
  // Past this point `last` holds an image, since at least one frame is asked for and each was
  // decoded.
  if (!taken) return 1;
  if (!o.png.empty()) {
    int h = 0;
    const std::vector<uint8_t> image = with_colorbar(last, h);
    if (!write_png(o.png, image.data(), last.width, h, true)) return 1;
    std::printf("wrote %s: depth %d x %d, colour bar below, range %.3f (red) to %.3f m (blue)\n", o.png.c_str(),
                last.width, last.height, last.range_min, last.range_max);
  }
  if (!o.gray.empty()) {
    // Gray is asked for only now, so a camera without it still gets its distances printed and its
    // depth PNG written.
    if (!last.has_gray) {
      std::fprintf(stderr, "vexil: the last frame does not decode into gray (details in the log file)\n");
      return 1;
    }
    if (!write_png(o.gray, last.gray8.data(), last.width, last.height, false)) return 1;
    std::printf("wrote %s: gray %d x %d\n", o.gray.c_str(), last.width, last.height);
  }
  if (!o.ply.empty()) {
    if (!write_ply(o.ply, std::string("vexil depth, ") + dev.product, last.points, last.point_rgb)) return 1;
    // `points` holds three numbers per point, hence the division.
    std::printf("wrote %s: %zu points (lens: %s)\n", o.ply.c_str(), last.points.size() / 3,
                lens_from_driver ? "the driver's" : "built-in");
  }
  return 0;
}

// ---- accuracy

// Per-pixel error statistics over a run of frames.
class ErrorStats {
 public:
  // Adds one frame, pixel by pixel. Both vectors are in meters and belong to the same frame.
  void add(const std::vector<float> &dist, const std::vector<float> &truth) {
    // The first frame fixes the number of pixels for the whole run.
    if (n_.empty()) {
      n_.assign(dist.size(), 0);
      sum_.assign(dist.size(), 0.0);
      sumsq_.assign(dist.size(), 0.0);
    }
    for (std::size_t i = 0; i < dist.size() && i < n_.size(); ++i) {
      // Written as a negation so that a NaN is skipped as well, which `truth[i] <= 0` would let
      // through.
      if (!(truth[i] > 0.0f)) continue;  // nothing in view
      ++in_view_;
      // Counted as invalid but kept out of the sums, so unusable pixels do not distort the bias.
      if (!usable(dist[i])) {
        ++invalid_;
        continue;
      }
      // Positive when the camera measures too far.
      const double e = static_cast<double>(dist[i]) - static_cast<double>(truth[i]);
      ++n_[i];
      sum_[i] += e;
      sumsq_[i] += e * e;
    }
  }

  // Millimetres; NaN where no pixel qualifies.
  void summarise(double &mean_bias, double &bias_rms, double &noise, double &invalid_share) const {
    double bias_sum = 0, bias_sq = 0, var_sum = 0;
    long long biased = 0, varied = 0;
    for (std::size_t i = 0; i < n_.size(); ++i) {
      // A pixel that was never usable has no mean and is left out of bias and noise.
      if (n_[i] == 0) continue;
      // The mean is taken per pixel first, so each pixel weighs the same however many of its
      // frames were usable.
      const double mean = sum_[i] / n_[i];
      bias_sum += mean;
      bias_sq += mean * mean;
      ++biased;
      if (n_[i] >= 2) {
        // Sample variance from the running sums. Errors of 0.001 and 0.003 m have mean 0.002 and
        // squares adding up to 0.00001; less 2 * 0.000004 this leaves 0.000002, a noise of 1.41
        // mm. Rounding can push the difference just below zero, which max() stops before the
        // square root.
        var_sum += std::max(0.0, (sumsq_[i] - n_[i] * mean * mean) / (n_[i] - 1));
        ++varied;
      }
    }
    const double nan = std::nan("");
    mean_bias = biased > 0 ? 1000.0 * bias_sum / static_cast<double>(biased) : nan;
    // Shows errors that cancel out in the mean: pixels at +2 and -2 mm have a mean bias of 0 but
    // an RMS of 2 mm.
    bias_rms = biased > 0 ? 1000.0 * std::sqrt(bias_sq / static_cast<double>(biased)) : nan;
    // Variances are averaged and the root is taken last, over the pixels with at least two usable
    // values.
    noise = varied > 0 ? 1000.0 * std::sqrt(var_sum / static_cast<double>(varied)) : nan;
    invalid_share = in_view_ > 0 ? 100.0 * static_cast<double>(invalid_) / static_cast<double>(in_view_) : nan;
  }

 private:
  std::vector<int> n_;
  std::vector<double> sum_, sumsq_;
  long long in_view_ = 0, invalid_ = 0;
};

// A scratch folder that the calibration of one camera goes to, removed
// with everything in it when it goes; the working folder moves there for
// the while, so that no earlier camera's files are found.
class ScratchFolder {
 public:
  // Cannot report failure itself, so callers check ok(), which is true only once the working
  // folder has moved.
  ScratchFolder() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/vexil-accuracy-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    std::error_code ec;
    previous_ = std::filesystem::current_path(ec);
    // Moves only when the old folder is known, as the destructor could not go back otherwise.
    if (!ec) std::filesystem::current_path(path_, ec);
    moved_ = !ec;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // Goes back first, so that the folder being removed is not the working folder.
    if (moved_) std::filesystem::current_path(previous_, ec);
    // Depends on path_ and not on moved_: a folder that was made but not entered has to go too.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time.
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  bool ok() const { return moved_; }
  std::string data_path() const { return path_ + "/"; }

 private:
  std::string path_;
  std::filesystem::path previous_;
  bool moved_ = false;
};

struct AccuracyCase {
  const char *name;
  const char *setting;  // what the case adds to the camera's setting
  // When true, measure() fails the case if the calibration cannot be had, rather than list
  // uncalibrated figures under its name.
  bool calibrated;      // the camera holds its factory calibration
};

// The factory calibration is measured with the die at 41.2 °C; the third
// case runs the same camera 10 °C warmer, the last one is the variant that
// modulates at 36 MHz (calibrated there).
constexpr AccuracyCase kCases[] = {
    {"none", "calib=none", false},
    {"factory", "calib=factory", true},
    {"factory, +10 C", "calib=factory,temp=51.2", true},
    {"factory, 36 MHz", "calib=factory,version=2.0.0", true},
};

// The help text of --scene repeats this list, so the two change together.
const char *const kDefaultScenes[] = {"wall:1.5", "plane:1.5:30", "box:2:0.5", "sphere:1:0.25:2"};

struct AccuracyOptions {
  long long frames = 20;
  std::vector<std::string> scenes;
  std::string extra;
  CLI::App *cmd = nullptr;
};

// One camera of `setting`, opened in a scratch folder, `frames` frames
// measured. False, with a message, when that could not be done.
bool measure(const std::string &setting, bool calibrated, long long frames, ErrorStats &stats, double &mod_mhz) {
  // Clears virtual cameras still attached, so that the one attached below is not joined by
  // another.
  vexil_vcam_detach_all();
  // Declared outside the camera's block, so the folder outlives the camera that keeps its
  // calibration there.
  const ScratchFolder scratch;
  // vexil_path_cfg() returns 0 for success, whereas the attach below returns 1.
  if (!scratch.ok() || vexil_path_cfg(scratch.data_path().c_str()) != 0) {
    std::fprintf(stderr, "vexil accuracy: cannot make a scratch folder for the calibration\n");
    return false;
  }
  if (vexil_vcam_attach(setting.c_str()) != 1) {
    std::fprintf(stderr, "vexil accuracy: bad virtual camera setting '%s' (details in the log file)\n",
                 setting.c_str());
    return false;
  }
  bool ok = true;
  {
    // The block closes the camera before vexil_vcam_detach_all() takes it away.
    Camera camera;
    ok = camera.open("");
    if (ok) {
      vexil_dev_t &dev = *camera.get();
      const int fetched = ensure_calibration(dev, false);
      // The uncalibrated case passes here whatever the fetch returned.
      if (calibrated && fetched != VEXIL_CALIB_FETCHED && fetched != VEXIL_CALIB_PRESENT) {
        std::fprintf(stderr, "vexil accuracy: the camera's calibration could not be fetched (%d)\n", fetched);
        ok = false;
      }
      // configGetModulationFrequency() takes no device, so the chip is selected just for this call
      // and released after it. It returns kHz: 36000 becomes 36.0 MHz. NaN stands for a device
      // that cannot be selected.
      mod_mhz = vexil_chip_select(&dev) == 1 ? configGetModulationFrequency() / 1000.0 : std::nan("");
      vexil_chip_select(nullptr);
      // Kept outside the callback so that their memory is reused from frame to frame.
      std::vector<float> dist, truth;
      ok = ok && take_frames(dev, frames, [&](const RawFrame &f) {
        const int n = static_cast<int>(f.info.width) * f.info.height;
        if (n <= 0) {
          std::fprintf(stderr, "vexil accuracy: the camera's driver does not describe its frames\n");
          return false;
        }
        dist.resize(static_cast<std::size_t>(n));
        truth.resize(static_cast<std::size_t>(n));
        // The truth is looked up by the frame's own index, so a lost frame cannot shift the
        // comparison. Fewer than `n` values count as failure.
        if (vexil_vcam_frame_truth(&dev, f.info.frame_idx, truth.data(), nullptr, n) != n) {
          std::fprintf(stderr, "vexil accuracy: the camera has no ground truth of frame %u\n", f.info.frame_idx);
          return false;
        }
        // Must fill all `n` pixels, or values left from the frame before would enter the
        // statistics.
        if (vexil_frame_get_distance(&dev, dist.data(), n, f.data.data(), static_cast<int>(f.data.size()), &f.info) !=
            n) {
          std::fprintf(stderr, "vexil accuracy: frame %u does not decode into distances (details in the log file)\n",
                       f.info.frame_idx);
          return false;
        }
        stats.add(dist, truth);
        return true;
      });
    }
  }
  vexil_vcam_detach_all();
  vexil_path_cfg(".\\");
  return ok;
}

int accuracy(const AccuracyOptions &o) {
  const std::vector<std::string> scenes =
      o.scenes.empty() ? std::vector<std::string>(std::begin(kDefaultScenes), std::end(kDefaultScenes)) : o.scenes;
  bool ok = true;
  for (const std::string &scene : scenes) {
    std::printf("scene %s: %lld frames of a virtual E1 camera; errors against the scene's true distances\n",
                scene.c_str(), o.frames);
    std::printf("%-16s %8s %14s %13s %10s %10s\n", "calibration", "mod MHz", "mean bias mm", "bias RMS mm",
                "noise mm", "invalid %");
    // Each case gets a new camera and new statistics, so nothing carries over from one row to the
    // next.
    for (const AccuracyCase &c : kCases) {
      // The first row of the default run uses "chip=E1,scene=wall:1.5,calib=none"; the user's
      // options are appended after that.
      std::string setting = std::string("chip=E1,scene=") + scene + "," + c.setting;
      if (!o.extra.empty()) setting += "," + o.extra;
      ErrorStats stats;
      double mhz = 0;
      // A case that fails gets its own row and makes the exit code 1, but the remaining cases
      // still run.
      if (!measure(setting, c.calibrated, o.frames, stats, mhz)) {
        std::printf("%-16s   (not measured)\n", c.name);
        ok = false;
        continue;
      }
      double bias = 0, rms = 0, noise = 0, invalid = 0;
      stats.summarise(bias, rms, noise, invalid);
      std::printf("%-16s %8.3f %14.2f %13.2f %10.2f %10.2f\n", c.name, mhz, bias, rms, noise, invalid);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

// Each callback shares ownership of its options, while the options hold the command as a plain
// pointer, so neither keeps the other alive in a circle.
void add_depth_commands(Tool &tool, CLI::App &app) {
  auto d = std::make_shared<DepthOptions>();
  d->cmd = tool.command(app, "depth", "take frames and decode them into distances, gray and a point cloud",
                        [d] { return depth(*d); });
  d->cmd->add_option("-n,--frames", d->frames, "frames to take and decode, 1 to 10^6 (default 1); files show the last")
      ->transform(number_in(1, kMaxFrames));
  add_device_option(*d->cmd, d->where);
  d->cmd->add_option("--png", d->png, "write the distances in colour (red near, blue far) with the colour bar")
      ->type_name("FILE");
  d->cmd->add_option("--gray", d->gray, "write the gray image as a PNG")->type_name("FILE");
  d->cmd->add_option("--ply", d->ply, "write the point cloud (PLY, with the depth colours)")->type_name("FILE");
  d->cmd->add_option("--range", d->range_text, "MIN:MAX, meters of the colour scale (default: the frame's span)");
  // Stored as text only; depth() splits and checks each entry, so a bad filter is reported when
  // the command runs.
  d->cmd->add_option("--filter", d->filters,
                     "switch on a driver filter: min_amplitude=N, undistort, hdr, auto_intg=N, dcs_check=N, "
                     "temp_monitor=N (repeatable)")
      ->type_name("NAME[=VALUE]");

  auto a = std::make_shared<AccuracyOptions>();
  a->cmd = tool.command(app, "accuracy",
                        "decoded distances of virtual cameras against the true scene: bias, noise, invalid pixels",
                        [a] { return accuracy(*a); });
  // Two frames are the least that give a pixel a noise figure.
  a->cmd->add_option("-n,--frames", a->frames, "frames per camera, 2 to 64 (default 20)")
      ->transform(number_in(2, kMaxAccuracyFrames));
  a->cmd->add_option("--scene", a->scenes,
                     "a scene of the virtual camera (repeatable; default wall:1.5 plane:1.5:30 box:2:0.5 "
                     "sphere:1:0.25:2)")
      ->type_name("KIND[:A[:B[:C]]]");
  a->cmd->add_option("--vcam", a->extra, "more options for every camera's setting, e.g. noise=0,syserr=off")
      ->type_name("OPTIONS");
}

}  // namespace vexil_cli
