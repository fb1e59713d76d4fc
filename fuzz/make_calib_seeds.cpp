// Writes seed packages for fuzz_calib_package into the folder given: a
// package that splits into one 160 x 60 image, and hostile variants.
#include <cstdio>
#include <string>
#include <vector>

#include "vcam/zip_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 17-byte header followed by the archive. Byte 2 holds the flag and bytes 11 to 14 the
// archive size, low byte first: 300 bytes (0x12C) give 0x2C, 0x01, 0, 0. The writer comes by value
// because finish() consumes it.
Bytes package(vexil::vcam::ZipWriter z, uint8_t archive_flag = 1) {
  const Bytes archive = std::move(z).finish();
  Bytes p(17 + archive.size(), 0);
  p[0] = 1;
  p[2] = archive_flag;
  for (int i = 0; i < 4; ++i) p[11 + i] = static_cast<uint8_t>(archive.size() >> (8 * i));
  std::copy(archive.begin(), archive.end(), p.begin() + 17);
  return p;
}

// Adds the two regular entries after whatever `z` already holds, so a hostile entry passed in
// comes first in the archive and the regular ones still follow it.
vexil::vcam::ZipWriter factory(vexil::vcam::ZipWriter z = {}) {
  Bytes packed(24 + 19200);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i);
  z.add("calib_and_param_298.bin", packed);
  const std::string lens = "1 cx\n2\n3\n4\n0\n0\n0\n0\n0\n640\n480\n";
  z.add("lens_param.txt", Bytes(lens.begin(), lens.end()));
  return z;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.emplace_back("factory", package(factory()));
  for (const char *name : {"../up.txt", "a/../../up.txt", "/abs.txt", "C:\\x.txt", "sub\\x.txt"}) {
    vexil::vcam::ZipWriter z;
    z.add(name, Bytes{1, 2, 3});
    // The list already holds "factory", so its size numbers these seeds from escape1 to escape5.
    seeds.emplace_back(std::string("escape") + std::to_string(seeds.size()), package(factory(std::move(z))));
  }
  vexil::vcam::ZipWriter link;
  link.add_link("l", "..");
  seeds.emplace_back("link", package(factory(std::move(link))));
  vexil::vcam::ZipWriter zeros;
  zeros.add_zeros("z.bin", 1 << 20);
  seeds.emplace_back("zeros", package(factory(std::move(zeros))));
  // Same archive bytes as "factory"; only header byte 2 differs, 0 instead of 1.
  seeds.emplace_back("nozip", package(factory(), 0));
  for (const auto &[name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
    std::fclose(f);
  }
  return 0;
}
