// Feeds arbitrary text as "lens_param.txt": the reader never fails hard, a
// refused value leaves its field as it was, and the record it leaves always
// scales (or refuses to) without a division by zero.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/calib_package.h"
#include "vexil.h"

namespace {

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_lens_file: %s\n", what);
  std::abort();
}

const std::string &path() {
  static const std::string p = [] {
    char tmpl[] = "/tmp/vexil-fuzz-lens-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "no scratch folder");
    return std::string(tmpl) + "/lens_param.txt";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  std::FILE *f = std::fopen(path().c_str(), "wb");
  check(f != nullptr, "cannot write the file");
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  vx_lens_param_t lens = vx::driver::epc::kBuiltInLens;
  vx::driver::epc::read_lens_file(path().c_str(), lens);
  check(std::isfinite(lens.cx) && std::isfinite(lens.cy) && std::isfinite(lens.fx) && std::isfinite(lens.fy),
        "non-finite intrinsics");
  check(lens.img_w > 0 && lens.img_h > 0, "a size of 0 or below was taken");
  const int sizes[][2] = {{320, 240}, {160, 60}, {1, 1}, {0, 0}, {lens.img_w, lens.img_h}};
  for (const auto &s : sizes) {
    vx_lens_param_t out{};
    if (vx::driver::epc::scale_lens(lens, out, s[0], s[1])) {
      check(out.img_w == s[0] && out.img_h == s[1], "scaled size wrong");
      check(std::isfinite(out.cx) && std::isfinite(out.fy), "scaled value not finite");
    }
  }
  return 0;
}
