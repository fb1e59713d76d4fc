// Writes the seed corpus of fuzz_stream into the folder given as argument:
// small valid streams of each packet layout, and the same with the faults
// the parser must survive.
#include <cstdio>
#include <string>
#include <vector>

#include "test_stream_packets.h"

namespace {

using vx::test::frame_bytes;
using vx::test::make_frame_stream;
using vx::test::make_packet;
using vx::test::PacketFields;
using Bytes = std::vector<uint8_t>;

// Puts the fuzzer's five-byte prefix before the stream: the control byte, then four fixed seed
// bytes, so a seed replays with the same piece sizes and fetches. The file is closed even after a
// short write.
bool write_seed(const std::string &dir, const std::string &name, uint8_t control, const Bytes &stream) {
  Bytes seed = {control, 0x2A, 0x00, 0x00, 0x00};
  seed.insert(seed.end(), stream.begin(), stream.end());
  std::FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(seed.data(), 1, seed.size(), f) == seed.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // A 300-byte frame does not fit a 128-byte payload, so each frame needs at least three packets.
  const Bytes spanning = make_frame_stream({.frames = 3, .frlen = 300, .packet_len = 128}).bytes;
  const Bytes four_per_packet = make_frame_stream({.frames = 8, .frlen = 40, .packet_len = 160}).bytes;
  const Bytes single = make_frame_stream({.frames = 6, .frlen = 90, .packet_len = 90, .with_csum = false}).bytes;
  Bytes corrupt = spanning;
  // Skips the first packet (36 header bytes and 128 of payload) and the second header, landing on
  // payload byte 5 at offset 205. The header stays intact.
  corrupt[36 + 128 + 36 + 5] ^= 0x40;  // payload of the second packet
  Bytes gap = make_frame_stream({.frames = 3, .frlen = 300, .packet_len = 100}).bytes;
  // Each packet takes 36 + 100 = 136 bytes, so the second one covers offsets 136 to 271.
  gap.erase(gap.begin() + 136, gap.begin() + 272);  // the second packet
  Bytes junk = frame_bytes(200, 5);
  junk.insert(junk.end(), single.begin(), single.end());
  // Declares a frame of 134217727 bytes but carries 64; the valid packets appended after it let
  // the parser show that it recovers.
  PacketFields huge{.frlen = 0x7FFFFFF, .frame_start = true};
  Bytes oversize = make_packet(huge, frame_bytes(64, 1));
  oversize.insert(oversize.end(), single.begin(), single.end());

  bool ok = true;
  ok &= write_seed(dir, "spanning", 0x03, spanning);
  ok &= write_seed(dir, "four_per_packet", 0x02, four_per_packet);
  // 0x14 means a ready list of 4 plus header repair; 0x23 below means a list of 3 plus trace
  // logging.
  ok &= write_seed(dir, "single", 0x14, single);
  ok &= write_seed(dir, "corrupt_payload", 0x03, corrupt);
  ok &= write_seed(dir, "packet_gap", 0x23, gap);
  ok &= write_seed(dir, "junk_first", 0x03, junk);
  ok &= write_seed(dir, "oversize", 0x03, oversize);
  return ok ? 0 : 1;
}
