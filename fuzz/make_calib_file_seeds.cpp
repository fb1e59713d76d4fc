// Writes the seed corpora of fuzz_calib_params and fuzz_calib_temperatures
// into the two folders given as arguments: parameter files of each form and
// temperature files of a few steps.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_seed(const std::string &path, const std::string &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

template <class T>
void put(std::string &b, T v) {
  char raw[sizeof v];
  std::memcpy(raw, &v, sizeof v);
  b.append(raw, sizeof v);  // little-endian hosts, as the files are
}

std::string params(size_t size) {
  std::string b;
  if (size == 24) put<uint32_t>(b, 12000);
  put<int32_t>(b, 8364);
  put<int32_t>(b, 361);
  put<double>(b, 298.2);
  if (size >= 20) put<int32_t>(b, 141);
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PARAM_SEED_DIR TEMPERATURE_SEED_DIR\n", argv[0]);
    return 2;
  }
  const std::string pdir = argv[1], tdir = argv[2];
  bool ok = true;
  for (size_t size : {16, 20, 24}) ok = write_seed(pdir + "/params" + std::to_string(size), params(size)) && ok;
  // The first byte picks the number of steps, the file follows.
  ok = write_seed(tdir + "/three", "\x03" "301\n302\n303\n") && ok;
  std::string thirty = "\x1e";
  for (int i = 0; i < 32; ++i) thirty += std::to_string(300 + i) + "\n";
  ok = write_seed(tdir + "/thirty", thirty) && ok;
  ok = write_seed(tdir + "/forms", "\x04" "0x12d\n-017\n+5 x\n 9\n") && ok;
  return ok ? 0 : 1;
}
