// Runs the depth pipelines on arbitrary geometry, switches, calibration
// window and samples, and checks that every distance is a phase code or an
// invalid-pixel code and that no pipeline reads or writes past its buffers.
//
// Input: byte 0 part type (bit 0: 160 x 60 part), pi delay (bit 1), dual MGX
// (bit 2), PN (bit 3), saturation and ADC checks (bits 4, 5), DRNU mode
// (bits 6-7); byte 1 temperature compensation (bit 0), FLIM mode (bit 1), a
// frame of the wrong size (bit 2), a window change after the frame was
// handed in (bit 3); bytes 2-3 width, 4 height per half, 5 reductions,
// 6 DCS count, 7-8 window corner, 9-10 offset phase; the rest the samples.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "depth/depth.h"
#include "fuzz_depth_support.h"

namespace {

using namespace vx::depth;

using fuzz::check;
using fuzz::FuzzLink;

bool is_code(uint16_t v) { return v == kLowAmplitude || v == kSaturated || v == kAdcOverflow; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 11) return 0;
  FuzzLink link;
  link.chip_temp = 320;
  link.frame_temps = {-40, 700};
  link.cs.part_type = (data[0] & 1) != 0 ? 4 : 2;
  link.cs.current_mode = (data[1] & 2) != 0 ? 2 : 1;
  link.cs.roi_top_left_x = data[7] % 40;
  link.cs.roi_top_left_y = data[8] % 40;
  auto s = std::make_unique<DepthState>();
  s->chip = &link;
  pru_init(*s);
  pru_set_column_reduction(*s, data[5] & 3);
  pru_set_row_reduction(*s, (data[5] >> 2) & 3);
  pru_set_size(*s, (data[2] | data[3] << 8) % 400, data[4]);
  pru_set_dcs(*s, data[6] % 9);
  s->switches.pi_delay = (data[0] >> 1) & 1;
  s->switches.dual_mgx = (data[0] >> 2) & 1;
  s->switches.pn = (data[0] >> 3) & 1;
  s->check.saturation_enabled = (data[0] & 0x10) != 0;
  s->check.adc_enabled = (data[0] & 0x20) != 0;
  // A small calibration window, so the corner moves pixels in and out of it.
  s->cal.width = 16;
  s->cal.height = 8;
  set_calibration(*s, {12000, 500, 300, 298.2, 280}, true);
  std::vector<uint16_t> images(16 * 8 * 10);
  for (std::size_t i = 0; i < images.size(); ++i) images[i] = static_cast<uint16_t>((i / 128) * 700 + i % 37);
  set_distance_images(*s, 0, images, 10);
  set_drnu_mode(*s, data[0] >> 6, false);
  set_temperature_enabled(*s, data[1] & 1, false);
  s->cal.offset_phase = static_cast<int16_t>(data[9] | data[10] << 8);

  std::vector<uint16_t> samples(static_cast<std::size_t>(s->geometry.samples()) + ((data[1] & 4) != 0 ? 1 : 0));
  const uint8_t *payload = data + 11;
  const std::size_t len = size - 11;
  for (std::size_t i = 0; len >= 2 && i < samples.size(); ++i) {
    const std::size_t at = (2 * i) % (len - 1);
    samples[i] = static_cast<uint16_t>(payload[at] | payload[at + 1] << 8);
  }
  pruImage_t record{};
  record.info.frame_size = static_cast<uint32_t>(samples.size() * 2);
  record.data = samples.data();
  const bool kept = pru_set_image(*s, &record) != nullptr;
  check(kept == ((data[1] & 4) == 0 && !samples.empty()), "pending image kept exactly when its size matches");
  if ((data[1] & 8) != 0) pru_set_size(*s, 8, 2);

  uint16_t *out = nullptr;
  const int n = distance_sorted(*s, Kind::both, &out);
  check(n >= 0, "count");
  for (int i = 0; i < n / 2; ++i) check(out[i] < kPhaseRange || is_code(out[i]), "distance is a phase or a code");
  record.data = samples.data();
  pru_set_image(*s, &record);
  check(amplitude_sorted(*s, &out) >= 0, "amplitude count");
  record.data = samples.data();
  pru_set_image(*s, &record);
  check(bw_sorted(*s, &out) == s->geometry.samples(), "gray count");
  for (int v = 0; v < 8; ++v) {
    record.data = samples.data();
    pru_set_image(*s, &record);
    check(run_variant(*s, static_cast<Variant>(v), Kind::both, pru_get_image(*s), &out) >= 0, "variant count");
  }
  return 0;
}
