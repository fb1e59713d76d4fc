// Writes small recordings, plain and compressed, as seeds for
// fuzz_recording (each file starts with the fuzzer's flag byte).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recording/recording_file.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const bool compress : {false, true}) {
    // Without compression support only the two raw seeds are written, and the run still counts as
    // a success.
    if (compress && !vx::rec::compression_available()) continue;
    const std::string tmp = dir + "/tmp.vxr";
    vx::rec::DeviceInfo d;
    // Copies the 14 characters without the terminating zero.
    std::memcpy(d.product.data(), "VX660-E1-1.3.5", 14);
    d.registers = {1, 2, 3, 4};
    d.params.push_back({12, 4, {30}});
    d.calibration.push_back({"a.bin", {1, 2, 3}});
    vx::rec::Writer w;
    std::string error;
    if (!w.open(tmp, compress, d, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // Three frames of 64, 80 and 96 bytes at 0, 1000 and 2000 microseconds, each filled with its
    // own index, so that lengths and contents differ between frames.
    for (int i = 0; i < 3; ++i) {
      vx::rec::FrameMeta m;
      m.time_us = 1000u * static_cast<unsigned>(i);
      m.raw_info[4] = static_cast<uint8_t>(i);
      m.counters = {1, 2, 3};
      std::vector<uint8_t> bytes(64 + 16 * i, static_cast<uint8_t>(i));
      m.length = static_cast<uint32_t>(bytes.size());
      w.write_frame(m, bytes);
    }
    // The recording has to be finished before it is read back below, since `w` is still in scope
    // there.
    w.finish(0);
    std::ifstream in(tmp, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fuzzer takes bit 0 of this first byte as its CRC repair switch, so each recording is
    // stored once without and once with repair, as in seed-raw-0 and seed-raw-1.
    for (const char flag : {'\0', '\1'}) {
      std::ofstream out(dir + "/seed-" + (compress ? "zstd" : "raw") + "-" + char('0' + flag), std::ios::binary);
      out.put(flag);
      out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    // The bare recording lacks the flag byte, so it must not stay in the seed folder.
    std::remove(tmp.c_str());
  }
  return 0;
}
