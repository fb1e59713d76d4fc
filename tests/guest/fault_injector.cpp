/*
 * Passes transfers to the wrapped camera and then alters the result according to the one fault
 * chosen. Control faults act on single answers, while the bulk fault counts bytes across calls.
 */
#include "fault_injector.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vexil::guest {
namespace {

constexpr uint8_t kClassIn = 0xA0;  // device-to-host, class request
constexpr uint8_t kStatusRequest = 0xB0;

}  // namespace

FaultInjector::Fault FaultInjector::parse(const std::string& name) {
  if (name.empty() || name == "none") return Fault::None;
  if (name == "corrupt-answer") return Fault::CorruptAnswer;
  if (name == "drop-bulk") return Fault::DropBulk;
  if (name == "no-stall") return Fault::NoStall;
  throw std::invalid_argument("unknown fault '" + name + "' (corrupt-answer, drop-bulk, no-stall)");
}

vcam::TransferResult FaultInjector::control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) {
  vcam::TransferResult r = camera_.control(setup, data);
  // The mask keeps direction and request type and drops the recipient, so 0xA0 and 0xA1 both
  // match.
  const bool class_in = (setup[0] & 0xE0) == kClassIn;
  if (fault_ == Fault::CorruptAnswer && class_in && setup[1] != kStatusRequest &&
      r.outcome == vcam::Outcome::Ok && r.length > 0) {
    data[r.length - 1] ^= 0x01;
  }
  // Only device-to-host requests are covered; a stalled write stays stalled.
  if (fault_ == Fault::NoStall && r.outcome == vcam::Outcome::Stall && (setup[0] & 0x80)) {
    std::fill(data.begin(), data.end(), uint8_t{0});
    r = {vcam::Outcome::Ok, data.size()};
  }
  return r;
}

vcam::TransferResult FaultInjector::bulk_in(std::span<uint8_t> buf) {
  vcam::TransferResult r = camera_.bulk_in(buf);
  if (fault_ != Fault::DropBulk || r.outcome != vcam::Outcome::Ok || r.length == 0) return r;
  bulk_since_drop_ += r.length;
  // Removes the middle byte: of 512 bytes, number 256 goes, the 255 after it move down and 511 are
  // reported.
  if (bulk_since_drop_ >= kDropEvery && r.length > 1) {
    bulk_since_drop_ = 0;
    std::memmove(buf.data() + r.length / 2, buf.data() + r.length / 2 + 1, r.length - r.length / 2 - 1);
    --r.length;
  }
  return r;
}

}  // namespace vexil::guest
