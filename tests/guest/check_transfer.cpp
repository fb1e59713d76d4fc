// An image through the camera's flash and back: the data protocol on
// request 0xCC over the real kernel (type 2, a data image: type 0, the
// firmware, restarts the camera and waits 20 s on top).
#include "guest_checks.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace vexil::guest {
namespace {

constexpr uint8_t kImageType = 2;
constexpr uint16_t kAnyVersion = 0xFFFF;  // above every stored firmware version
constexpr std::size_t kImageSize = 40000; // not a whole number of blocks
constexpr const char* kImageOut = "/tmp/vexil-image-out.bin";
constexpr const char* kImageBack = "/tmp/vexil-image-back.bin";

std::vector<uint8_t> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void check_transfer(Session& s) {
  if (!s.needs_open("image round trip through the flash")) return;
  std::vector<uint8_t> image(kImageSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  std::ofstream(kImageOut, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<std::streamsize>(image.size()));

  // The download call also waits the 7 s a data image needs afterwards.
  const int down = vexil_data_download(&s.dev, kImageOut, kImageType, kAnyVersion, 0);
  const auto t1 = Clock::now();
  const int up = down == 1 ? vexil_data_upload(&s.dev, kImageType, kImageBack) : -1;
  const auto t2 = Clock::now();
  const std::vector<uint8_t> back = read_all(kImageBack);
  s.report.check(down == 1 && up == 1 && back == image,
                 "an image written to the flash reads back the same (40000 bytes, type 2)",
                 format("download %d, upload %d, %zu bytes back", down, up, back.size()));
  if (up == 1) {
    s.report.figure("flash image upload", "%.0f KB/s",
                    kImageSize / 1e3 / std::chrono::duration<double>(t2 - t1).count());
  }
}

}  // namespace vexil::guest
