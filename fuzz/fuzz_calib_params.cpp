// Loads arbitrary bytes as a DRNU parameter file. Only the 16-, 20- and
// 24-byte forms with a step that can divide may be taken, each field as
// the file holds it; anything else gives the defaults. Loading never
// touches the number of distances, and a taken file saved and loaded again
// gives the same values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "depth/calib_files.h"
#include "depth/depth.h"
#include "fuzz_depth_support.h"
#include "vexil.h"

namespace {

using namespace vx::depth;
using fuzz::check;

bool same(const CalibrationParams &a, const CalibrationParams &b) {
  return a.frequency_khz == b.frequency_khz && a.offset_drnu == b.offset_drnu && a.temp_calib == b.temp_calib &&
         std::memcmp(&a.step_mm, &b.step_mm, sizeof a.step_mm) == 0 && a.ib_temp_calib == b.ib_temp_calib;
}

int32_t field(const uint8_t *p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::CalibFixture f(20000);
  DepthState &s = f.s;
  fuzz::FuzzLink &link = f.link;
  s.cal.num_distances = 17;
  fuzz::put_file("rvk_ex_drnu_param_W007_C042_20.bin", {reinterpret_cast<const char *>(data), size});

  const int served = load_params(s, 0);
  check(s.cal.num_distances == 17, "number of distances untouched");
  const CalibrationParams &p = s.cal.params;
  if (served != 0) {
    check(same(p, default_params()) && !s.cal.measured, "defaults on refusal");
    return 0;
  }
  check(size == 16 || size == 20 || size == 24, "only the three forms");
  check(std::isfinite(p.step_mm) && p.step_mm > 0.0, "a step that divides");
  const uint8_t *b = size == 24 ? data + 4 : data;
  check(p.frequency_khz == (size == 24 ? static_cast<uint32_t>(field(data)) : 0u), "frequency");
  check(p.offset_drnu == field(b) && p.temp_calib == field(b + 4), "offset and temperature");
  const long long ib = size == 16 ? static_cast<long long>(p.temp_calib) + 100 : static_cast<long long>(field(b + 16)) + 200;
  check(p.ib_temp_calib == static_cast<int32_t>(std::min<long long>(ib, std::numeric_limits<int32_t>::max())),
        "illumination temperature");

  const CalibrationParams before = p;
  check(save_params(s) == 0, "saved");
  check(load_params(s, 0) == 0, "reloaded");
  CalibrationParams expected = before;
  expected.frequency_khz = link.cs.modulation_khz;
  // The file holds the illumination temperature less 200: a value within 200
  // of the 32-bit minimum saturates there and comes back 200 above it.
  if (static_cast<long long>(before.ib_temp_calib) - 200 < std::numeric_limits<int32_t>::min())
    expected.ib_temp_calib = std::numeric_limits<int32_t>::min() + 200;
  check(same(s.cal.params, expected), "round trip");
  return 0;
}
