// The camera's class requests on endpoint 0: the status request, the
// control (0xC0) and sensor (0xC2) commands, and 0xCC handed to the data
// protocol.
#include <algorithm>
#include <string>

#include "vcam/camera_model.h"

namespace vexil::vcam {
namespace {

// How long an acknowledged reset of the whole camera waits for the host's
// status request before the camera restarts anyway.
constexpr auto kResetGrace = std::chrono::milliseconds(100);

// Values of the reset command's 4-byte argument. Others, 2 among them, are acknowledged without
// effect.
constexpr uint32_t kResetTargetCamera = 0;
constexpr uint32_t kResetTargetSensor = 1;
constexpr uint32_t kResetTargetInterface = 3;

constexpr std::size_t kRegisterRequestSize = 7;  // target, first register, byte count

// Little-endian: the bytes 0x34 0x12 give 0x1234. Neither this nor get32 checks bounds, so callers
// verify the size first.
uint16_t get16(std::span<const uint8_t> d, std::size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

uint32_t get32(std::span<const uint8_t> d, std::size_t at) {
  return get16(d, at) | (static_cast<uint32_t>(get16(d, at + 2)) << 16);
}

// `count` is in registers, not bytes: a byte count of 12 on the wire becomes 3.
struct RegisterRange {
  uint8_t target = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

// Checks the 7-byte head shared by register writes and read requests.
bool parse_register_head(std::span<const uint8_t> d, RegisterRange& r, CommandStatus& outcome) {
  if (d.size() < kRegisterRequestSize) {
    outcome.fail("register request too short");
    return false;
  }
  r.target = d[0];
  r.first = get32(d, 1);
  const uint16_t bytes = get16(d, 5);
  if (bytes % 4 != 0) {
    outcome.fail("register byte count not a multiple of 4");
    return false;
  }
  r.count = bytes / 4u;
  if (r.target != kSensorTarget) {
    outcome.fail("unknown register target " + std::to_string(r.target));
    return false;
  }
  // Added in 64 bits because `first` is any 32-bit value from the host: 0xFFFFFFFF plus 2 would
  // wrap to 1 and pass as in range.
  if (static_cast<uint64_t>(r.first) + r.count > kSensorRegisterCount) {
    outcome.fail("registers out of range");
    return false;
  }
  return true;
}

bool is_command(uint8_t request) {
  return request == kRequestControl || request == kRequestSensor || request == kRequestData;
}

}  // namespace

// Runs a command in one transfer and keeps its outcome in status_, which the host fetches with a
// separate status request. A command that fails therefore still completes its transfer normally;
// faults that break the transfer itself are sorted out before anything is executed.
TransferResult CameraModel::class_request(Clock::time_point now, const SetupPacket& s,
                                          std::span<uint8_t> data) {
  TransferResult result;
  if (s.request == kRequestStatus) {
    result = status_request(now, data);
    record(now, s, data, result);
    return result;
  }
  // Refused before the command counter moves, so an unknown request uses up no fault armed for a
  // command and leaves the last status as it was.
  if (!is_command(s.request)) {
    result.outcome = Outcome::Stall;
    record(now, s, data, result);
    return result;
  }

  const std::vector<Fault> fired = plan_.take_for_command(commands_received_++);
  CommandStatus outcome;
  // Points into `fired`, which has to stay alive and unchanged until the busy fault is applied
  // below.
  const Fault* busy_fault = nullptr;
  bool refused = false;
  bool names_other = false;
  uint32_t short_by = 0;
  for (const Fault& f : fired) {
    switch (f.kind) {
      case FaultKind::Disconnect:
        leave_bus(now, f.count == kForever ? Clock::time_point::max() : now + f.duration, true);
        result.outcome = Outcome::Gone;
        break;
      case FaultKind::Silence:
        // Alone: this command goes unanswered; with a time, endpoint 0 is
        // silent for that long.
        if (f.count != kForever) control_silent_until_ = now + f.duration;
        result.outcome = Outcome::NoAnswer;
        break;
      case FaultKind::Stall: result.outcome = Outcome::Stall; break;
      case FaultKind::Fail:
        outcome.fail(f.text);
        refused = true;
        break;
      case FaultKind::ShortTransfer: short_by += f.count; break;
      case FaultKind::Busy: busy_fault = &f; break;
      case FaultKind::WrongRequest: names_other = true; break;
      default: break;
    }
    // The first fault that breaks the transfer decides; those after it in the list have no effect
    // on this command.
    if (result.outcome != Outcome::Ok) break;
  }
  // Returns before status_ is written, so a later status request still describes the command
  // before this one.
  if (result.outcome != Outcome::Ok) {
    activity_ = true;
    record(now, s, data, result);
    return result;
  }

  const bool in = s.device_to_host();
  // A refused command is not executed. A reading host gets a full buffer of zeros and learns of
  // the failure from the status.
  if (refused) {
    if (in) std::fill(data.begin(), data.end(), uint8_t{0});
    result.length = data.size();
  } else if (short_by > 0 && !in) {
    // The data stage broke off: the camera drops the incomplete command.
    outcome.fail("incomplete data stage");
    // With 20 bytes sent and short_by at 4, 16 are reported as transferred.
    result.length = data.size() - std::min<std::size_t>(short_by, data.size());
  } else {
    result.length = execute(now, s, data, outcome);
    // Reached with a shortfall only for reads: the command has run in full and just its answer is
    // cut. The min keeps the unsigned length from wrapping: 5 bytes cut by 8 give 0.
    result.length -= std::min<std::size_t>(short_by, result.length);
  }
  if (busy_fault) outcome.busy_for(busy_fault->count, busy_fault->duration);

  status_ = StatusRecord::from(s.request, s.value, outcome);
  status_names_other_request_ = names_other;
  // A camera stuck busy stays so; otherwise each command brings its own.
  if (busy_requests_ != kForever) busy_requests_ = outcome.busy_requests();
  // The later end wins, so a command with a short busy time cannot cut a longer one that is still
  // running.
  if (outcome.busy_duration().count() > 0)
    busy_until_ = std::max(busy_until_, now + outcome.busy_duration());
  activity_ = true;
  // Recorded last, so that the entry is made with the answer in `data` and the final length.
  record(now, s, data, result);
  return result;
}

// Answers with the outcome of the last command, or with busy while the camera is. Status requests
// are no commands: they fire no command faults and leave status_ unchanged, so asking again gives
// the same outcome.
TransferResult CameraModel::status_request(Clock::time_point now, std::span<uint8_t> data) {
  ++status_requests_;
  uint8_t code = status_.status;
  if (busy(now)) {
    code = kStatusBusy;
    // Each busy answer uses up one of the counted requests; kForever is left alone and so does not
    // run out.
    if (busy_requests_ > 0 && busy_requests_ != kForever) --busy_requests_;
    // This answer still says busy, but the next would not, which waiting threads need to hear.
    if (!busy(now)) activity_ = true;
  }
  uint8_t request = status_.request;
  // A control command is reported as a sensor one, and anything else as a control one. The flag
  // stays set until a later command stores its own status.
  if (status_names_other_request_)
    request = request == kRequestControl ? kRequestSensor : kRequestControl;
  const auto block = encode_status_block(code, request, static_cast<uint8_t>(status_.value),
                                         code == kStatusFailed ? status_.error_text : "");
  // A host that asks for less than the block gets its beginning.
  const std::size_t n = std::min(block.size(), data.size());
  std::copy_n(block.begin(), n, data.begin());
  // An acknowledged restart happens once the host has seen the answer.
  if (reset_pending_ && code != kStatusBusy)
    leave_bus(now, now + options_.reset_delay, true);
  // The transfer succeeds even when the block says busy or failed; the host has to read the block
  // to know.
  return {Outcome::Ok, n};
}

// Carries out one command and returns the bytes transferred. Failures go into `outcome`, not into
// the return value: a refused write still reports all its data as taken.
std::size_t CameraModel::execute(Clock::time_point now, const SetupPacket& s,
                                 std::span<uint8_t> data, CommandStatus& outcome) {
  const bool in = s.device_to_host();
  // Capped because the protocol's count must not exceed the host's buffer.
  if (s.request == kRequestData)
    return std::min(data_protocol_->handle(s, data, outcome, *this), data.size());

  if (s.request == kRequestControl) {
    if (s.value == kValueReset && !in) return reset_command(now, data, outcome);
    if (s.value == kValueParamWrite && !in) {
      write_parameters(data, outcome);
      return data.size();
    }
    // Reads take two transfers with the same value: the one to the camera names what is wanted,
    // the one from it fetches the answer. Register reads below work alike.
    if (s.value == kValueParamRead) {
      if (in) return answer_read_phase(pending_param_read_, data, outcome);
      prepare_parameter_read(data, outcome);
      return data.size();
    }
  } else {
    if (s.value == kValueRegWrite && !in) {
      write_registers(data, outcome);
      return data.size();
    }
    if (s.value == kValueRegRead) {
      if (in) return answer_read_phase(pending_reg_read_, data, outcome);
      prepare_register_read(data, outcome);
      return data.size();
    }
    if (s.value == kValueCaptureStart && !in) {
      if (data.size() != 4) {
        outcome.fail("capture start argument must be 4 bytes");
      } else {
        // The package has to be there before the stream starts, as data-upload mode sends it.
        if (parameters_.mode() == kModeDataUpload) ensure_calibration_package();
        stream_.start(now, parameters_);
      }
      return data.size();
    }
    if (s.value == kValueCaptureStop && !in) {
      stream_.stop();
      return data.size();
    }
  }
  // Also reached by a known value in the wrong direction, such as a parameter write sent as a
  // read. The buffer is zeroed so that the host does not get its old contents back.
  outcome.fail("unsupported command");
  if (in) std::fill(data.begin(), data.end(), uint8_t{0});
  return data.size();
}

std::size_t CameraModel::reset_command(Clock::time_point now, std::span<const uint8_t> data,
                                       CommandStatus& outcome) {
  if (data.size() != 4) {
    outcome.fail("reset target must be 4 bytes");
    return data.size();
  }
  switch (get32(data, 0)) {
    case kResetTargetCamera:
      // Only noted here, since a camera off the bus could not acknowledge the command. The first
      // status answer that is not busy triggers the restart; reset_at_ is the limit for hosts that
      // never ask.
      reset_pending_ = true;
      reset_at_ = now + kResetGrace;
      break;
    case kResetTargetSensor:
      sensor_.reset();
      // The reset may have changed the integration registers, and parameter 13 has to agree with
      // them.
      sync_integration_parameter();
      break;
    case kResetTargetInterface:
      // Unlike the camera reset, this does not wait for a status request.
      leave_bus(now, now + options_.reenumerate_delay, false);
      break;
    default:
      break;  // acknowledged, nothing to reset
  }
  return data.size();
}

// Takes 20-byte items: the id, the length, then the value. A 40-byte block has items at 0 and 20;
// an empty block is accepted and writes no parameter.
void CameraModel::write_parameters(std::span<const uint8_t> data, CommandStatus& outcome) {
  if (data.size() % kWireParamSize != 0) {
    outcome.fail("parameter block length not a multiple of 20");
    return;
  }
  // All items or none: a refused item leaves every parameter as it was.
  ParameterStore updated = parameters_;
  for (std::size_t at = 0; at < data.size(); at += kWireParamSize) {
    ParamValue v;
    v.length = data[at + 1];
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at + 2), kParamValueSize,
                v.bytes.begin());
    if (auto error = updated.write_from_host(data[at], v)) {
      outcome.fail(*error);
      return;
    }
  }
  parameters_ = std::move(updated);
  // Passed on after each accepted block, whether or not it named the frame rate.
  stream_.set_frame_rate(parameters_.frame_rate());
  // The firmware programs the sensor's integration registers from
  // parameter 13 and reports the time they give.
  for (std::size_t at = 0; at < data.size(); at += kWireParamSize) {
    if (data[at] != param::kIntegrationTime) continue;
    // Read from the store, not from the wire, so the sensor gets the value as write_from_host
    // accepted it. This is why the loop runs after the commit.
    sensor_.program_integration(parameters_.get(param::kIntegrationTime).u16_at(0));
    sync_integration_parameter();
  }
}

// First phase of a parameter read: only the id of each item matters, and the values are taken now,
// so a write before the second phase does not show in the answer. 60 bytes name three parameters;
// 80 are refused.
void CameraModel::prepare_parameter_read(std::span<const uint8_t> data, CommandStatus& outcome) {
  // Cleared before any check, so that after a refused request the second phase fails instead of
  // returning an older answer.
  pending_param_read_.clear();
  const std::size_t n = data.size() / kWireParamSize;
  if (data.size() % kWireParamSize != 0) {
    outcome.fail("parameter block length not a multiple of 20");
    return;
  }
  if (n == 0) {
    outcome.fail("no parameter named");
    return;
  }
  if (n > kMaxParamsPerRead) {
    outcome.fail("at most 3 parameters per read");
    return;
  }
  pending_param_read_.resize(n * kWireParamSize);
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t id = data[i * kWireParamSize];
    const ParamValue v = parameter(id);
    uint8_t* item = pending_param_read_.data() + i * kWireParamSize;
    item[0] = id;
    item[1] = v.length;
    std::copy(v.bytes.begin(), v.bytes.end(), item + 2);
  }
}

void CameraModel::write_registers(std::span<const uint8_t> data, CommandStatus& outcome) {
  RegisterRange r;
  if (!parse_register_head(data, r, outcome)) return;
  // Two registers need 7 + 8 = 15 bytes. The loop below relies on this check to stay inside the
  // block.
  if (data.size() != kRegisterRequestSize + 4 * r.count) {
    outcome.fail("register block length mismatch");
    return;
  }
  // Set when a register that determines the integration time is written, so that the parameter is
  // updated once, after the whole block is in place.
  bool timing = false;
  for (uint32_t i = 0; i < r.count; ++i) {
    // 32 bits on the wire, 8 in the sensor.
    const uint8_t at = static_cast<uint8_t>(r.first + i);
    // Takes the lowest byte of each little-endian word and ignores the upper three.
    sensor_.write(at, data[kRegisterRequestSize + 4 * i]);
    timing = timing || at == reg::kClockShift || at == reg::kPllFactor || at == reg::kModDivider ||
             (at >= reg::kIntMultiplier && at < reg::kIntMultiplier + 4);
  }
  // Parameter 13 reports the integration time the registers give.
  if (timing) sync_integration_parameter();
}

// First phase of a register read. The sensor is read here, not when the host fetches the answer.
void CameraModel::prepare_register_read(std::span<const uint8_t> data, CommandStatus& outcome) {
  pending_reg_read_.clear();
  RegisterRange r;
  if (data.size() != kRegisterRequestSize) {
    outcome.fail("register read request must be 7 bytes");
    return;
  }
  if (!parse_register_head(data, r, outcome)) return;
  // An empty answer buffer means that no request is pending, so a request for nothing cannot be
  // stored and is refused.
  if (r.count == 0) {
    outcome.fail("no register named");
    return;
  }
  if (r.count > kMaxRegistersPerRead) {
    outcome.fail("at most 16 registers per read");
    return;
  }
  // Zeros fill the upper three bytes of each word: a register holding 0x5A is sent as 5A 00 00 00.
  pending_reg_read_.assign(4 * r.count, 0);
  for (uint32_t i = 0; i < r.count; ++i)
    pending_reg_read_[4 * i] = sensor_.read(static_cast<uint8_t>(r.first + i));
}

// Second phase of both kinds of read; `pending` is the answer the first phase prepared.
std::size_t CameraModel::answer_read_phase(std::vector<uint8_t>& pending, std::span<uint8_t> data,
                                           CommandStatus& outcome) {
  if (pending.empty()) {
    outcome.fail("no read request pending");
    return 0;
  }
  const std::size_t n = std::min(pending.size(), data.size());
  std::copy_n(pending.begin(), n, data.begin());
  // The part that fits is delivered all the same: with 60 bytes pending and 20 asked for, 20 are
  // sent and the status says failed.
  if (data.size() != pending.size()) outcome.fail("read length does not match request");
  // An answer can be fetched once; what was not taken is dropped, and the host has to send the
  // request again.
  pending.clear();
  return n;
}

}  // namespace vexil::vcam
