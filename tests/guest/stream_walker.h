// Walks the camera's bulk stream packet by packet (36-byte header, then
// the payload) and counts what does not hold: bad magic or header
// checksum, a payload checksum that does not match, a gap in the packet
// index. The probe uses it to see that the kernel route loses nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexil::guest {

class StreamWalker {
 public:
  static constexpr std::size_t kHeaderSize = 36;

  void feed(std::span<const uint8_t> bytes);

  uint64_t packets() const { return packets_; }
  uint64_t frames_started() const { return frames_started_; }
  uint64_t faults() const { return faults_; }
  const std::string& first_fault() const { return first_fault_; }

 private:
  void fault(const std::string& what);
  bool take_header();

  std::vector<uint8_t> buf_;
  std::size_t payload_left_ = 0;
  uint32_t payload_sum_ = 0;
  uint32_t expected_sum_ = 0;
  bool check_sum_ = false;
  uint8_t word_[4] = {};
  std::size_t word_fill_ = 0;
  bool have_index_ = false;
  uint16_t last_index_ = 0;
  uint64_t offset_ = 0;  // stream position of buf_[0]
  uint64_t packets_ = 0;
  uint64_t frames_started_ = 0;
  uint64_t faults_ = 0;
  std::string first_fault_;
};

}  // namespace vexil::guest
