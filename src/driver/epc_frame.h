// The frame arithmetic of the EPC driver: geometry of a described frame,
// handing samples to the depth state, the automatic integration time steps,
// the DCS consistency check, the HDR row-pair merge and the conversion of
// phase codes into meters.
#pragma once

#include <cstdint>
#include <span>

#include "depth/depth_state.h"
#include "vexil.h"

namespace vx::driver {

struct FrameGeometry {
  int width = 0;
  int height = 0;
  std::size_t pixels = 0;
};

// The record's size; empty (0 pixels) above the 328 x 252 array.
FrameGeometry frame_geometry(const vexil_frame_info_t &info);

// Sets the depth state's geometry to the frame (rows per readout half) with
// `dcs` images and hands it the samples through `slot`, which must outlive
// the pipeline run. False when the frame does not fit the sensor's readout or
// dcs x pixels is not the number of samples given.
bool set_frame(vx::depth::DepthState &s, const FrameGeometry &g, int dcs, std::span<const uint16_t> samples,
               pruImage_t &slot);

inline constexpr int kIntegrationRaise = 50;
inline constexpr int kIntegrationMax = 1500;
inline constexpr int kIntegrationMin = 50;

// What the samples of one frame ask of the integration time: lower it by
// `lower` microseconds, or raise it (weak signal), or nothing.
struct AutoIntegration {
  int lower = 0;
  bool raise = false;
};
AutoIntegration auto_integration_step(std::span<const uint16_t> samples, uint16_t threshold_per_mille);
// `current` lowered by `step`, never below kIntegrationMin.
int lowered_integration(int current, int step);

// Whether more than 60 % of the pixels have DCS0 + DCS2 and DCS1 + DCS3
// near the sensor's mid-scale sum (four images of `pixels` samples each).
bool dcs_consistent(std::span<const uint16_t> samples, int pixels);

// HDR readout: rows 2i and 2i+1 take the better of their two values.
void merge_hdr_rows(std::span<uint16_t> image, int width, int height);

// Meters per phase code at `khz`, single precision as the camera computes it.
float meters_per_code(uint32_t khz);
// Fills `dst` from `values` (meters when `distance`, else the raw value);
// pixels past the values take the low-amplitude code.
void convert(std::span<float> dst, std::span<const uint16_t> values, bool distance, float meters_per_code);

}  // namespace vx::driver
