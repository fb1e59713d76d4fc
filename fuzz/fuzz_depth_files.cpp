// Feeds arbitrary text to the parsers of the bad-pixel correction file, the
// grayscale/FLIM table files and the temporary image files, then runs the
// filters and corrections on images of exactly the current size: nothing may
// be read or written outside them, a refused table must leave the previous
// one, an accepted one must hold finite values only.
//
// Input: byte 0 the file kind (0 correction, 1 grayscale table, 2 FLIM
// table, 3 temporary image); byte 1 geometry (bits 0-1 column reduction,
// 2-3 row reduction, 4 dual MGX, 5 one-half part); bytes 2-3 window corner
// offsets; byte 4 calibration width, byte 5 height; the rest the file text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "depth/depth.h"
#include "fuzz_depth_support.h"
#include "vexil.h"

namespace {

using namespace vx::depth;

using fuzz::check;
using fuzz::FuzzLink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  DepthState s;
  FuzzLink link;
  s.chip = &link;
  const uint8_t kind = data[0] & 3, geo = data[1];
  if ((geo & 0x20) != 0) {
    link.cs.part_type = 4;
    pru_init(s);
  }
  pru_set_column_reduction(s, geo & 3);
  pru_set_row_reduction(s, (geo >> 2) & 3);
  s.switches.dual_mgx = (geo >> 4) & 1;
  link.cs.roi_top_left_x = 4 + data[2] % 200;
  link.cs.roi_top_left_y = 6 + data[3] % 130;
  link.cs.roi_bottom_right_x = link.cs.roi_top_left_x + s.geometry.columns * s.geometry.column_reduction - 1;
  link.cs.roi_bottom_right_y = link.cs.roi_top_left_y + s.geometry.rows * s.geometry.row_reduction - 1;
  s.cal.width = 1 + data[4] % 64;
  s.cal.height = 1 + data[5] % 16;
  const std::string_view text(reinterpret_cast<const char *>(data + 6), size - 6);
  const size_t pixels = static_cast<size_t>(s.geometry.columns) * static_cast<size_t>(output_rows(s));
  std::vector<uint16_t> image(pixels);
  // Gray values and, here and there, codes.
  for (size_t i = 0; i < image.size(); ++i) image[i] = i % 13 == 0 ? kSaturated : static_cast<uint16_t>(i * 7919 % 4096);

  switch (kind) {
    case 0: {
      load_corrections(s, text);
      check(s.filters.bad_count <= kMaxBadPixels, "bad-pixel count");
      check(transform_corrections(s) == s.filters.bad_count, "transform result");
      for (const BadPixel &e : s.filters.transformed)
        check(e.result_index >= 0 && static_cast<size_t>(e.result_index) < pixels, "result index inside the image");
      s.filters.correction = true;
      correct_bad_pixels(s, image);
      s.filters.processing = 1 + (geo >> 6) % 2;
      process(s, image);
      break;
    }
    case 1:
    case 2: {
      const int gate = kind == 1 ? -1 : (geo >> 6) & 1;
      std::vector<double> &gain = gate < 0 ? s.gray.gain : s.gray.flim_gain[gate];
      std::vector<double> &offset = gate < 0 ? s.gray.offset : s.gray.flim_offset[gate];
      gain.assign(kArrayPixels, 3.0);
      offset.assign(kArrayPixels, -2.0);
      const std::vector<double> g0 = gain, o0 = offset;
      if (parse_table(s, text, gate) == 0) {
        for (size_t i = 0; i < gain.size(); ++i) check(std::isfinite(gain[i]) && std::isfinite(offset[i]), "finite");
      } else {
        check(gain == g0 && offset == o0, "refused table kept");
      }
      s.gray.offset_on = s.gray.gain_on = s.gray.flim_offset_on = s.gray.flim_gain_on = true;
      if (gate < 0) {
        correct_gray(s, image);
        for (size_t i = 0; i < image.size(); ++i)
          check(i % 13 == 0 ? image[i] == kSaturated : image[i] <= 4095, "gray values in range, codes kept");
      } else {
        correct_flim(s, image);
      }
      break;
    }
    default:
      s.gray.bright.assign(3, 1);
      if (parse_temp_image(s, text, (geo >> 6) & 1) == 0)
        check(s.gray.bright.size() == static_cast<size_t>(s.geometry.pixels()) || (geo >> 6) & 1, "image shape");
      break;
  }
  return 0;
}
