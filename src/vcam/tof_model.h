// The physics of the virtual camera's time-of-flight sensor: rays through
// the lens, the scene they hit, and the DCS (phase sample) images a frame
// of the chip holds, with the camera's own systematic errors and seeded
// noise. Pure computation over a readout setting; the camera model supplies
// the registers' view and the moment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vcam/camera_options.h"
#include "vcam/scene.h"
#include "vcam/sensor.h"

namespace vexil::vcam {

// The lens of the camera, given at width x height pixels: principal point,
// focal lengths and distortion k1, k2, p1, p2, k3.
struct Lens {
  int width, height;
  double cx, cy, fx, fy;
  double k1, k2, p1, p2, k3;
};
inline constexpr Lens kCameraLens{640, 480, 324.00744, 220.10985, 638.66337, 638.51692,
                                  -0.27313, 0.14523, -0.00099, 0.00032, 0.0};

// Everything one frame depends on.
struct FrameConditions {
  ReadoutSetting readout;
  bool gray = false;              // format 0: one image without demodulation
  uint64_t ordinal = 0;           // frames the sensor made since the camera was built
  double seconds = 0;             // scene time
  double chip_celsius = 0;        // die temperature (mean of the sensors)
  double illumination_celsius = 0;
  double delay_step_ns = 0;       // per DLL coarse step
  std::array<double, 4> temperature_pixels{};  // gray level of each sensor's temperature pixels
};

// The noise-free truth of a frame, in sorted order (row 0 at the top,
// row-major), width x height values.
struct FrameTruth {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<float> distance;   // radial distance along the pixel's ray, metres; 0: nothing in view
  std::vector<float> amplitude;  // DCS amplitude (ADC steps); for gray frames the active light
};

class TofModel {
 public:
  explicit TofModel(const CameraOptions& options);

  static uint32_t frame_bytes(const ReadoutSetting& r, bool gray);
  // Raw frame bytes (16-bit little-endian samples, the DCS images one after
  // the other, each in readout order); `out` must hold frame_bytes().
  void render(const FrameConditions& c, std::span<uint8_t> out) const;
  FrameTruth truth(const FrameConditions& c) const;

  // The camera's systematic errors, for tests: the fixed delay of an active
  // pixel (ns: the module's signal delay and the pixel's own), the periodic phase error at a phase (radians), and the
  // distance drift (mm) at a temperature.
  double pixel_delay_ns(int u, int v) const { return delay_ns_[index(u, v)]; }
  double gray_gain(int u, int v) const { return gray_gain_[index(u, v)]; }
  double gray_offset(int u, int v) const { return gray_offset_[index(u, v)]; }
  int bad_level(int u, int v) const { return bad_level_[index(u, v)]; }
  double periodic_error(double phase) const;
  double drift_mm(double chip_celsius, double illumination_celsius) const;
  // The unit ray of an active pixel.
  Vec3 ray(int u, int v) const;

  // Temperature at which the phase does not drift (degrees Celsius).
  static constexpr double kReferenceChip = 41.2;
  static constexpr double kReferenceIllumination = 38.5;
  static constexpr double kAmplitudeScale = 1000;  // ADC steps at 1 m, 1 ms, reflectivity 1
  static constexpr double kAbsResidual = 0.1;      // ambient left by background suppression

 private:
  struct Light;  // one physical pixel's return
  int index(int u, int v) const { return v * array_.active_columns + u; }
  template <typename Sink>
  void walk(const FrameConditions& c, Sink&& sink) const;
  // Whether two frames see the same light (they differ at most in noise).
  bool same_light(const FrameConditions& a, const FrameConditions& b) const;

  // The noise-free samples of the last frame rendered: a still scene under
  // the same setting gives the same light, so the next frame only draws
  // noise. Used under the camera's lock like everything else here.
  struct Mean {
    uint32_t raw;
    float level, i, q, sigma;
  };
  mutable std::vector<Mean> means_;
  mutable FrameConditions means_for_;
  mutable bool means_valid_ = false;

  SensorArray array_;
  SensorOptions sensor_;
  uint64_t seed_;
  bool one_half_;
  std::vector<std::array<float, 3>> rays_;
  std::vector<float> delay_ns_;
  std::vector<float> gray_gain_;    // grayscale response of each pixel, around 1
  std::vector<float> gray_offset_;  // and its dark level, ADC steps around 0
  std::vector<int16_t> bad_level_;  // what a bad pixel reads; -1 for a good one
  double harmonic_[2][2] = {};  // amplitude (rad) and phase of the 4th and 8th harmonic
  double harmonic_cos_[2] = {1, 1};
  double harmonic_sin_[2] = {};
  double coef_chip_mm_ = 0;     // drift per tenth of a degree
  double coef_ib_mm_ = 0;
};

}  // namespace vexil::vcam
