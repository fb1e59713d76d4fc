// Feeds arbitrary bytes as a camera's calibration package ("calibration.bin":
// 17-byte header and zip archive) through the unpacking and splitting into a
// scratch data folder. Whatever the bytes, nothing may appear outside the
// data folder, no link may appear inside it, and the temporary files are
// gone afterwards; DRNU files exist only when both were written whole.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/calib_package.h"
#include "vexil.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_calib_package: %s\n", what);
  std::abort();
}

const fs::path &root() {
  static const fs::path r = [] {
    char tmpl[] = "/tmp/vexil-fuzz-calib-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "no scratch folder");
    fs::create_directory(fs::path(tmpl) / "data");
    return fs::path(tmpl);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  const fs::path folder = root() / "data";
  {
    std::FILE *f = std::fopen((folder / "calibration.bin").c_str(), "wb");
    check(f != nullptr, "cannot write the package");
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const std::string prefix = folder.string() + "/";
  vx::driver::epc::Unpack u;
  u.folder = prefix.c_str();
  u.chip_id = 298;
  u.image_width = 160;  // the small sensor, so that whole images are reachable
  u.image_height = 60;
  u.param_name = "param.bin";
  u.dist_name = "images.bin";
  const bool ok = vx::driver::epc::calib_pk_parse(u);

  for (const auto &e : fs::directory_iterator(root())) check(e.path() == folder, "a file outside the data folder");
  for (const auto &e : fs::recursive_directory_iterator(folder))
    check(!fs::is_symlink(e.symlink_status()), "a link in the data folder");
  check(!fs::exists(folder / "calibration.bin") && !fs::exists(folder / "tmp.zip"), "temporary file left");
  check(fs::exists(folder / "images.bin") == ok && fs::exists(folder / "param.bin") == ok, "DRNU files and result disagree");
  if (ok) {
    const auto n = fs::file_size(folder / "images.bin");
    check(n > 0 && n % 19200 == 0 && n <= 30 * 19200, "distance images not whole");
  }
  for (const auto &e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  return 0;
}
