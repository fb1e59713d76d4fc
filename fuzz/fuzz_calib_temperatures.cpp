// Loads arbitrary text as the per-step temperature file for 0 to 30 steps
// (the first byte picks the count, the rest is the file). A refused file changes nothing; a
// taken one fills exactly the steps, within the table, and sets the
// calibration temperature to their mean. The number of distances never
// changes.
#include <cstdint>
#include <string_view>

#include "depth/calib_files.h"
#include "depth/depth.h"
#include "fuzz_depth_support.h"
#include "vexil.h"

namespace {

using namespace vx::depth;
using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::CalibFixture f(12000);
  DepthState &s = f.s;
  const int n = size > 0 ? data[0] % (kMaxDistances + 1) : 0;
  s.cal.num_distances = n;
  s.cal.params.temp_calib = -12345;
  s.cal.step_temp.fill(7);
  const std::string_view text = size > 0 ? std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1) : "";
  fuzz::put_file("rvk_ex_temperature_drnu_W007_C042_10.csv", text);

  const int16_t *t = load_step_temperatures(s);
  check(s.cal.num_distances == n, "number of distances untouched");
  if (t == nullptr) {
    check(s.cal.params.temp_calib == -12345, "calibration temperature kept");
    for (int16_t v : s.cal.step_temp) check(v == 7, "table kept");
    return 0;
  }
  check(n > 0 && t == s.cal.step_temp.data(), "the chip's table");
  long long sum = 0;
  for (int i = 0; i < n; ++i) sum += t[i];
  for (int i = n; i < kMaxDistances; ++i) check(t[i] == 7, "nothing past the steps");
  check(s.cal.params.temp_calib == sum / n, "mean of the steps");
  check(s.cal.params.temp_calib >= -32768 && s.cal.params.temp_calib <= 32767, "within the values' range");
  return 0;
}
