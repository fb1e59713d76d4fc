/*
 * Plays one camera's side of the USB bus against a clock that the caller passes in. settle() first
 * applies whatever has fallen due, then control() and bulk_in() answer from the parameter store,
 * the sensor, the stream and the fault plan. Resets, unplugging and disconnect faults all go
 * through leave_bus(), and return_to_bus() undoes it, restarting the camera when one was asked
 * for. With sensor content the model is the stream's own frame source: it renders each frame from
 * the current registers and temperature, and keeps the conditions so that frame_truth() can answer
 * later.
 */
#include "vcam/camera_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vcam/descriptors.h"
#include "vcam/factory_calibration.h"
#include "vcam/flash.h"
#include "recording/recording_file.h"

namespace vexil::vcam {
namespace {

// Standard device requests (USB 2.0, chapter 9).
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;

constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

// record() drops the oldest entry at this size, so a long session cannot grow the log without end.
constexpr std::size_t kMaxRecordedRequests = 8192;

// A negative integer wraps modulo 65536, so -50 becomes 0xFFCE and the two wire bytes read back as
// a signed 16-bit value.
uint16_t tenths(double celsius) { return static_cast<uint16_t>(temperature_tenths(celsius)); }

// The shorter side decides the length: a host that asks for 8 bytes of an 18-byte descriptor gets
// the first 8 and Ok, and a larger buffer is not padded.
TransferResult copy_out(std::span<const uint8_t> from, std::span<uint8_t> to) {
  const std::size_t n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  return {Outcome::Ok, n};
}

// Lets the check run inside the constructor's initializer list, before other members are built
// from the options.
CameraOptions validated(CameraOptions o) {
  o.validate();
  return o;
}

// A fault without end maps to the largest time point, which next_event() and settle() then treat
// as a moment that does not come.
Clock::time_point after(Clock::time_point now, const Fault& f) {
  return f.count == kForever ? Clock::time_point::max() : now + f.duration;
}

}  // namespace

// options_ is declared first in the class, so bad options throw before the other members are built
// from them. The body arms the faults, picks the frame source, sets the temperatures and applies
// the immediate faults last, because those act on a stream that must already be set up.
CameraModel::CameraModel(CameraOptions options)
    : options_(validated(std::move(options))),
      parameters_(options_),
      sensor_(options_),
      stream_(options_),
      plan_(options_.seed),
      data_protocol_(std::make_unique<FlashProtocol>(options_.flash, options_.firmware_version)),
      address_(options_.address),
      tof_(options_),
      temperature_(options_.sensor.temperature),
      drift_(options_.sensor.drift),
      temperature_at_(Clock::now()) {
  for (const Fault& f : options_.faults) plan_.arm(f);
  const Clock::time_point now = temperature_at_;
  if (options_.content == Content::Sensor) {
    // The stream keeps pointing at this object, which is one reason the model must not be copied.
    stream_.set_frame_source(this);
    // The firmware starts the sensor in time-of-flight mode.
    parameters_.set_persistent(param::kChipMode, ParamValue::of_u8(1));
  } else if (options_.content == Content::Replay) {
    replay_ = std::make_unique<ReplaySource>(options_);
    stream_.set_frame_source(replay_.get());
    sensor_.hold_temperatures();
    // validate() has already refused replay content without a recording, so the pointer read there
    // is set.
    load_recorded_state();
  }
  // Must follow the creation of replay_, which makes this call return early and leaves the
  // recorded temperatures in place.
  update_temperatures(now);
  for (const Fault& f : plan_.take_immediate()) apply_now(now, f);
}

void CameraModel::settle(Clock::time_point now) {
  update_temperatures(now);
  // The return is counted from the due time and not from `now`. With a reset due at 100 ms and a
  // delay of 50 ms, a call at 120 ms takes the camera off the bus until 150 ms, while a first call
  // at 200 ms takes it off and brings it back at once through the next test.
  if (reset_pending_ && now >= reset_at_)
    leave_bus(now, reset_at_ + options_.reset_delay, true);
  if (!attached_ && now >= back_at_) return_to_bus();
  // A default time point means that no end is set, so a busy state that only counts requests is
  // not ended here.
  if (busy_until_ != Clock::time_point{} && now >= busy_until_) {
    busy_until_ = {};
    activity_ = true;
  }
  if (control_silent_until_ != Clock::time_point{} && now >= control_silent_until_)
    control_silent_until_ = {};
}

// Reading and clearing in one step merges several changes between two calls into a single report.
bool CameraModel::take_activity() { return std::exchange(activity_, false); }

// The largest time point means nothing is scheduled. Busy and silent periods count only while they
// lie ahead, whereas an overdue reset is returned as it stands, telling the caller to settle right
// away.
Clock::time_point CameraModel::next_event(Clock::time_point now) const {
  Clock::time_point t = attached_ ? stream_.next_ready(now) : back_at_;
  if (reset_pending_) t = std::min(t, reset_at_);
  if (busy_until_ > now) t = std::min(t, busy_until_);
  if (control_silent_until_ > now) t = std::min(t, control_silent_until_);
  return t;
}

TransferResult CameraModel::control(Clock::time_point now, const SetupPacket& s,
                                    std::span<uint8_t> data) {
  settle(now);
  // Tested after settle(), because a reset that fell due may just have taken the camera off the
  // bus.
  if (!attached_) return {Outcome::Gone, 0};
  // The setup packet's length field caps the data stage even when the caller's buffer is larger.
  data = data.first(std::min<std::size_t>(data.size(), s.length));
  // Comes before the type is looked at, so standard requests go unanswered during the silence too.
  if (now < control_silent_until_) return {Outcome::NoAnswer, 0};
  switch (s.type()) {
    case 0: return standard_request(s, data);
    case 1:
    // Class and vendor requests are handled alike; the reserved type 3 stalls.
    case 2: return class_request(now, s, data);
    default: return {Outcome::Stall, 0};
  }
}

TransferResult CameraModel::standard_request(const SetupPacket& s, std::span<uint8_t> data) {
  const TransferResult stall{Outcome::Stall, 0};
  const bool in = s.device_to_host();
  const uint8_t recipient = s.recipient();
  // One interface number is accepted: 1 with interface1_only, otherwise 0.
  const bool our_interface = (s.index & 0xFF) == (options_.interface1_only ? 1 : 0);
  const bool bulk_endpoint = (s.index & 0xFF) == kBulkInEndpoint;
  switch (s.request) {
    case kGetStatus: {
      if (!in) return stall;
      uint8_t status[2] = {0, 0};
      if (recipient == kRecipientEndpoint) {
        // Masking off the direction bit accepts 0x00 and 0x80, the two directions of endpoint 0,
        // which reports no halt. Other endpoints stall.
        if (!bulk_endpoint && (s.index & 0x7F) != 0) return stall;
        status[0] = bulk_endpoint && stream_.halted() ? 1 : 0;
      } else if (recipient == kRecipientInterface && !our_interface) {
        return stall;
      }
      return copy_out(status, data);
    }
    case kClearFeature:
    case kSetFeature:
      if (in) return stall;
      if (recipient == kRecipientEndpoint && s.value == kFeatureEndpointHalt) {
        // Endpoint 0 accepts the halt feature without effect.
        if (!bulk_endpoint) return (s.index & 0x7F) == 0 ? TransferResult{} : stall;
        if (s.request == kClearFeature) clear_halt(kBulkInEndpoint);
        else stream_.halt();
        return {};
      }
      // A device feature is acknowledged but not stored, so GET_STATUS goes on reading 0.
      return recipient == kRecipientDevice ? TransferResult{} : stall;
    // Acknowledged without touching address_, which return_to_bus() changes.
    case kSetAddress:
      return in ? stall : TransferResult{};
    case kGetDescriptor: {
      if (!in) return stall;
      // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string 2.
      const uint8_t type = static_cast<uint8_t>(s.value >> 8);
      const uint8_t index = static_cast<uint8_t>(s.value);
      std::vector<uint8_t> d;
      if (type == 1 && index == 0) d = build_device_descriptor();
      else if (type == 2 && index == 0) d = build_config_descriptor(options_.speed, options_.interface1_only);
      else if (type == 3) d = build_string_descriptor(index, options_);
      // An unknown type, or a device or configuration index above 0, leaves the vector empty and
      // ends here.
      if (d.empty()) return stall;
      return copy_out(d, data);
    }
    case kGetConfiguration: {
      if (!in) return stall;
      const uint8_t c[1] = {configuration_};
      return copy_out(c, data);
    }
    case kSetConfiguration:
      if (in || s.value > 1) return stall;
      configuration_ = static_cast<uint8_t>(s.value);
      return {};
    case kGetInterface: {
      if (!in || !our_interface) return stall;
      // Alternate setting 0 is the only one, which is why SET_INTERFACE stalls on other values.
      const uint8_t alt[1] = {0};
      return copy_out(alt, data);
    }
    case kSetInterface:
      return (in || !our_interface || s.value != 0) ? stall : TransferResult{};
    default:
      return stall;
  }
}

TransferResult CameraModel::bulk_in(Clock::time_point now, std::span<uint8_t> buf) {
  settle(now);
  if (!attached_) return {Outcome::Gone, 0};
  const StreamSource::ReadResult r = stream_.read(now, buf, plan_, parameters_);
  // The read may trigger an armed disconnect. Its outcome and length are still returned to the
  // caller; the camera is off the bus afterwards.
  if (r.disconnect) leave_bus(now, after(now, *r.disconnect), true);
  return {r.outcome, r.length};
}

// Off the bus no data is awaited; the moment of the return comes from next_event() instead.
Clock::time_point CameraModel::next_bulk_ready(Clock::time_point now) const {
  return attached_ ? stream_.next_ready(now) : Clock::time_point::max();
}

void CameraModel::clear_halt(uint8_t endpoint) {
  if (endpoint != kBulkInEndpoint) return;
  stream_.clear_halt();
  activity_ = true;
}

// The fault passes through the plan even when it acts at once: take_immediate() hands those back
// to be applied, and the rest wait for their trigger.
void CameraModel::inject(Clock::time_point now, Fault fault) {
  plan_.arm(std::move(fault));
  for (const Fault& f : plan_.take_immediate()) apply_now(now, f);
  activity_ = true;
}

void CameraModel::apply_now(Clock::time_point now, const Fault& f) {
  switch (f.kind) {
    case FaultKind::Stall: stream_.halt(); break;
    case FaultKind::Silence: stream_.silence_until(after(now, f)); break;
    // Busy has two independent limits, and busy() holds while either does. A count of 2 with 100
    // ms stays busy until both have run out; a zero duration leaves the count alone to decide.
    case FaultKind::Busy:
      busy_requests_ = f.count;
      busy_until_ = f.duration.count() > 0 ? now + f.duration : Clock::time_point{};
      break;
    case FaultKind::WrongRequest: status_names_other_request_ = true; break;
    case FaultKind::Disconnect: leave_bus(now, after(now, f), true); break;
    default: break;
  }
}

// Effects already applied live in these members and in the stream, not in the plan, so clearing
// the plan alone would leave them running.
void CameraModel::clear_faults() {
  plan_.clear();
  busy_requests_ = 0;
  busy_until_ = {};
  control_silent_until_ = {};
  status_names_other_request_ = false;
  stream_.end_silence();
  activity_ = true;
}

// Disarms only; a busy period or silence already begun runs on.
void CameraModel::clear_faults(FaultKind kind) { plan_.clear(kind); }

void CameraModel::unplug(Clock::time_point now) {
  if (attached_) leave_bus(now, Clock::time_point::max(), true);
}

void CameraModel::replug(Clock::time_point now) {
  // An overdue reset takes effect first, so that the camera does not drop off again just after
  // being replugged.
  settle(now);
  if (!attached_) return_to_bus();
}

// Answers waiting for a read phase, the halt and the busy state do not outlive the connection.
// Clearing reset_pending_ keeps settle() from taking the camera off again on each call, and the
// restart flag is only ever added to, so a second departure cannot cancel a restart already owed.
void CameraModel::leave_bus(Clock::time_point, Clock::time_point back_at, bool restart) {
  attached_ = false;
  back_at_ = back_at;
  restart_on_return_ = restart_on_return_ || restart;
  reset_pending_ = false;
  stream_.stop();
  stream_.clear_halt();
  pending_param_read_.clear();
  pending_reg_read_.clear();
  busy_requests_ = 0;
  busy_until_ = {};
  control_silent_until_ = {};
  activity_ = true;
}

// The new generation lets a holder of the old connection notice the change even when the address
// stays the same.
void CameraModel::return_to_bus() {
  attached_ = true;
  back_at_ = Clock::time_point::max();
  ++generation_;
  if (options_.new_address_on_reenumerate) {
    // Without a pool the address steps up by one and goes from 127 to 2, skipping 0 and 1.
    address_ = options_.addresses ? options_.addresses->reassign(address_)
                                  : static_cast<uint8_t>(address_ >= 127 ? 2 : address_ + 1);
  }
  if (restart_on_return_) power_on_reset();
  restart_on_return_ = false;
  configuration_ = 1;
  activity_ = true;
}

// The camera as it was recorded: every parameter it reported (kept across
// its restarts, like its identity) and its sensor registers.
void CameraModel::load_recorded_state() {
  const vx::rec::DeviceInfo& d = options_.replay->device();
  for (const vx::rec::Param& p : d.params) {
    ParamValue v;
    v.length = p.length;
    v.bytes = p.value;
    parameters_.set_persistent(p.id, v);
  }
  // Only registers recorded from target 1 go to the sensor, each at base plus position: with base
  // 0x10, entry 2 lands at 0x12. Entries past the register range are dropped.
  if (d.register_target == 1) {
    for (std::size_t i = 0; i < d.registers.size() && d.register_base + i < kSensorRegisterCount; ++i)
      sensor_.poke(static_cast<uint8_t>(d.register_base + i), static_cast<uint8_t>(d.registers[i]));
  }
}

// The recorded state must be loaded after the defaults and the sensor reset, which would otherwise
// overwrite it. calibration_built_ stays as it is, so the package is not measured again after a
// restart.
void CameraModel::power_on_reset() {
  parameters_.restore_defaults();
  sensor_.reset();
  if (replay_) load_recorded_state();
  stream_.power_on_reset();
  status_ = {};
  status_names_other_request_ = false;
  pending_param_read_.clear();
  pending_reg_read_.clear();
  data_protocol_->on_camera_reset();
}

bool CameraModel::busy(Clock::time_point now) const {
  return busy_requests_ > 0 || now < busy_until_;
}

CameraCounters CameraModel::counters() const {
  CameraCounters c;
  const StreamCounters& s = stream_.counters();
  c.frames_sent = s.frames_sent;
  c.packets_sent = s.packets_sent;
  c.packets_dropped = s.packets_dropped;
  c.bytes_sent = s.bytes_sent;
  c.commands_received = commands_received_;
  c.status_requests = status_requests_;
  c.faults_fired = plan_.fired_count();
  return c;
}

// The stream paces itself by its own copy of the frame rate, so the rate is handed on after each
// write, whichever parameter it was.
void CameraModel::set_parameter(uint8_t id, const ParamValue& value) {
  parameters_.set(id, value);
  stream_.set_frame_rate(parameters_.frame_rate());
}

void CameraModel::ensure_calibration_package() {
  if (calibration_built_) return;
  CameraOptions o = options_;
  // Default is resolved on a copy, as options_ is const: factory calibration for sensor content,
  // none for the rest.
  if (o.calibration.kind == CalibrationKind::Default)
    o.calibration.kind = o.content == Content::Sensor ? CalibrationKind::Factory : CalibrationKind::None;
  CalibrationPackage p = build_calibration_package(o, tof_);
  set_calibration_package(std::move(p.bytes), p.valid);
}

const std::vector<uint8_t>& CameraModel::calibration_package() {
  ensure_calibration_package();
  return stream_.calibration_package();
}

ParamValue CameraModel::parameter(uint8_t id) {
  // Reading this parameter triggers the build; other reads do not pay for it.
  if (id == param::kCalibInfo) ensure_calibration_package();
  return parameters_.get(id);
}

void CameraModel::set_calibration_package(std::vector<uint8_t> package, uint8_t valid) {
  // Set for packages given by a caller as well, so the one from the options does not replace them
  // later.
  calibration_built_ = true;
  ParamValue info;  // valid flag, version, package size, valid data size, checksum
  info.length = 17;
  const uint32_t size = static_cast<uint32_t>(package.size());
  uint16_t sum = 0;
  // The checksum is the byte sum modulo 65536, low byte first. For 300 bytes of 0xFF the sum 76500
  // becomes 10964, stored as 0xD4, 0x2A, and the size is stored as 0x2C, 0x01, 0, 0 in both
  // places.
  for (uint8_t b : package) sum = static_cast<uint16_t>(sum + b);
  info.bytes[0] = package.empty() ? 0 : valid;
  info.bytes[3] = 1;  // version 1
  for (int i = 0; i < 4; ++i) {
    info.bytes[7 + i] = static_cast<uint8_t>(size >> (8 * i));
    info.bytes[11 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  info.bytes[15] = static_cast<uint8_t>(sum);
  info.bytes[16] = static_cast<uint8_t>(sum >> 8);
  parameters_.set_persistent(param::kCalibInfo, info);
  // Moved last, because the size and checksum are taken from the package above.
  stream_.set_calibration_package(std::move(package));
}

// A null protocol is replaced by one that supports nothing, so power_on_reset() can call
// data_protocol_ without a test.
void CameraModel::set_data_protocol(std::unique_ptr<DataProtocol> protocol) {
  data_protocol_ = protocol ? std::move(protocol) : std::make_unique<UnsupportedDataProtocol>();
}

void CameraModel::record(Clock::time_point now, const SetupPacket& s,
                         std::span<const uint8_t> data, TransferResult result) {
  if (requests_.size() >= kMaxRecordedRequests) requests_.pop_front();
  RecordedRequest r;
  r.when = now;
  r.setup = s;
  // For device-to-host requests the bytes are not kept, only their count.
  if (!s.device_to_host()) r.data.assign(data.begin(), data.end());
  r.outcome = result.outcome;
  r.length = result.length;
  requests_.push_back(std::move(r));
}

}  // namespace vexil::vcam

namespace vexil::vcam {

// Drift starts afresh from `now`, so the time passed under the earlier setting no longer counts.
void CameraModel::set_temperature(Clock::time_point now, double celsius, double drift) {
  temperature_ = celsius;
  drift_ = drift;
  temperature_at_ = now;
  update_temperatures(now);
}

double CameraModel::temperature(Clock::time_point now) const {
  // At 40 degrees and a drift of 2 per minute, 90 seconds give 40 + 2 * 1.5 = 43. Times before the
  // starting point count as zero minutes.
  const double minutes = std::chrono::duration<double>(now - temperature_at_).count() / 60;
  return temperature_ + drift_ * std::max(0.0, minutes);
}

void CameraModel::update_temperatures(Clock::time_point now) {
  // A replay camera reports the temperatures it recorded.
  if (replay_) return;
  const double t = temperature(now);
  std::array<double, 4> die{};
  ParamValue v;
  // Five 16-bit values, low byte first: four die temperatures, then the illumination. A value of
  // 453 is stored as 0xC5, 0x01.
  v.length = 10;
  for (int k = 0; k < 4; ++k) {
    die[k] = t + kDieSensorOffsets[k];
    const uint16_t x = tenths(die[k]);
    v.bytes[2 * k] = static_cast<uint8_t>(x);
    v.bytes[2 * k + 1] = static_cast<uint8_t>(x >> 8);
  }
  const uint16_t ib = tenths(t + kIlluminationOffset);
  v.bytes[8] = static_cast<uint8_t>(ib);
  v.bytes[9] = static_cast<uint8_t>(ib >> 8);
  sensor_.set_die_temperatures(die);
  parameters_.set(param::kTemperature, v);
}

void CameraModel::sync_integration_parameter() {
  const long us = std::lround(sensor_.integration_us(reg::kIntCount));
  // Clamping keeps a long exposure from wrapping: 70000 us is reported as 65535 instead of 4464.
  parameters_.set(param::kIntegrationTime, ParamValue::of_u16(static_cast<uint16_t>(std::clamp(us, 0L, 65535L))));
}

FrameConditions CameraModel::frame_conditions(Clock::time_point now, bool gray) const {
  FrameConditions c;
  c.readout = sensor_.readout();
  c.gray = gray;
  c.ordinal = sensor_frames_;
  // Scene time comes from the frame count, not the clock, so late reads do not shift it: frame 30
  // at 15 frames per second lies at 2.0 s. The floor of 1 avoids a division by zero.
  c.seconds = static_cast<double>(sensor_frames_) / std::max<uint32_t>(1, stream_.frame_rate());
  const double t = temperature(now);
  double mean = 0;
  for (double o : kDieSensorOffsets) mean += (t + o) / 4;
  c.chip_celsius = mean;
  c.illumination_celsius = t + kIlluminationOffset;
  c.delay_step_ns = sensor_.delay_step_ns(mean);
  for (int k = 0; k < 4; ++k) c.temperature_pixels[k] = sensor_.temperature_pixel(k);
  return c;
}

FrameSource::Shape CameraModel::next_frame(Clock::time_point now, uint16_t index,
                                           std::vector<uint8_t>& bytes) {
  // Parameter 10: mode 0 takes grayscale images, the others phase images.
  const bool gray = parameters_.get(param::kChipMode).bytes[0] == 0;
  // Taken before the counter goes up, so the first frame has ordinal 0. The same conditions are
  // rendered and stored, which is what lets frame_truth() describe exactly this frame.
  const FrameConditions c = frame_conditions(now, gray);
  bytes.resize(TofModel::frame_bytes(c.readout, gray));
  tof_.render(c, bytes);
  ++sensor_frames_;
  if (history_.size() >= kTruthFrames) history_.pop_front();
  history_.emplace_back(index, c);
  Shape s;
  s.format = gray ? kFormatGray : kFormatDcs;
  s.width = c.readout.width();
  s.height = c.readout.height();
  return s;
}

// Searches from the newest frame back, because a 16-bit index can repeat and the latest match is
// the one wanted. The truth is computed on demand from the stored conditions; an index no longer
// held gives nullopt.
std::optional<FrameTruth> CameraModel::frame_truth(uint16_t index) const {
  for (auto it = history_.rbegin(); it != history_.rend(); ++it)
    if (it->first == index) return tof_.truth(it->second);
  return std::nullopt;
}

}  // namespace vexil::vcam
