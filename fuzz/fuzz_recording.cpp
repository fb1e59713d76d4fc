// Reads arbitrary bytes as a recording and every frame it finds, and checks
// that the reader never claims more than the bytes hold.
//
// Input: byte 0 bit 0 repairs each chunk's CRC-32 as the chunks are walked
// (so mutations reach past the CRC check into the chunk parsers); the rest
// is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording/recording_file.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

uint32_t get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void repair_crcs(std::vector<uint8_t> &f) {
  std::size_t at = vx::rec::kFileHeaderSize;
  while (at + vx::rec::kChunkOverhead <= f.size()) {
    const uint32_t len = get32(&f[at + 4]);
    if (len > f.size() - at - vx::rec::kChunkOverhead) return;
    const uint32_t crc = vx::rec::crc32(std::span<const uint8_t>(&f[at], 8 + static_cast<std::size_t>(len)));
    for (int i = 0; i < 4; ++i) f[at + 8 + len + i] = static_cast<uint8_t>(crc >> (8 * i));
    at += vx::rec::kChunkOverhead + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0) repair_crcs(file);
  std::string error;
  const auto r = vx::rec::Reader::open(vx::rec::memory_source(file), error);
  if (!r) {
    check(!error.empty(), "a refusal says why");
    return 0;
  }
  check(r->valid_bytes() <= file.size(), "valid bytes within the file");
  check(r->frame_count() * vx::rec::kChunkOverhead <= file.size(), "frames within the file");
  check(r->completeness() == vx::rec::Completeness::Complete ? r->problem().empty() : !r->problem().empty(),
        "a problem exactly when not complete");
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < r->frame_count(); ++i) {
    check(r->frame(i).length <= vx::rec::kMaxFrameBytes, "frame length bounded");
    if (r->read_frame(i, bytes)) check(bytes.size() == r->frame(i).length, "a frame read has its length");
  }
  return 0;
}
