// One virtual camera's behaviour, without locking: endpoint 0 (standard
// requests and the camera's class requests), bulk IN 0x81, the bus state
// and the armed faults. Every entry takes the current time so that busy
// periods, reset delays and pacing follow the clock. Camera wraps it for
// use from several threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vcam/camera_options.h"
#include "vcam/data_protocol.h"
#include "vcam/faults.h"
#include "vcam/parameters.h"
#include "vcam/replay_source.h"
#include "vcam/sensor.h"
#include "vcam/setup_packet.h"
#include "vcam/status_block.h"
#include "vcam/stream_source.h"
#include "vcam/tof_model.h"
#include "vcam/vcam_device.h"

namespace vexil::vcam {

inline constexpr uint8_t kRequestStatus = 0xB0;
inline constexpr uint8_t kRequestControl = 0xC0;
inline constexpr uint8_t kRequestSensor = 0xC2;

// Values of request 0xC0 and 0xC2.
inline constexpr uint16_t kValueReset = 0;
inline constexpr uint16_t kValueParamWrite = 3;
inline constexpr uint16_t kValueParamRead = 4;
inline constexpr uint16_t kValueRegWrite = 0;
inline constexpr uint16_t kValueRegRead = 1;
inline constexpr uint16_t kValueCaptureStart = 4;
inline constexpr uint16_t kValueCaptureStop = 5;

inline constexpr uint32_t kMaxParamsPerRead = 3;
inline constexpr uint32_t kMaxRegistersPerRead = 16;

// A class request as the camera saw it.
struct RecordedRequest {
  Clock::time_point when;
  SetupPacket setup;
  std::vector<uint8_t> data;  // what the host sent (host-to-device requests)
  Outcome outcome = Outcome::Ok;
  std::size_t length = 0;     // bytes the data stage moved
};

struct CameraCounters {
  uint64_t frames_sent = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_dropped = 0;
  uint64_t bytes_sent = 0;
  uint64_t commands_received = 0;  // class requests other than the status request
  uint64_t status_requests = 0;
  uint64_t faults_fired = 0;
};

class CameraModel : private FrameSource {
 public:
  // Throws std::invalid_argument for options that cannot be streamed.
  explicit CameraModel(CameraOptions options);
  CameraModel(const CameraModel&) = delete;
  CameraModel& operator=(const CameraModel&) = delete;

  const CameraOptions& options() const { return options_; }

  // Applies what fell due by `now`: a reset that drops the camera off the
  // bus, its return. Every entry below calls it first.
  void settle(Clock::time_point now);
  // True once after something a host may care about changed.
  bool take_activity();
  // The next moment at which something changes by itself.
  Clock::time_point next_event(Clock::time_point now) const;

  uint8_t address() const { return address_; }
  bool attached() const { return attached_; }
  uint32_t generation() const { return generation_; }

  TransferResult control(Clock::time_point now, const SetupPacket& setup, std::span<uint8_t> data);
  TransferResult bulk_in(Clock::time_point now, std::span<uint8_t> buf);
  Clock::time_point next_bulk_ready(Clock::time_point now) const;
  void clear_halt(uint8_t endpoint);

  // --- controls for hosts and tests ---------------------------------------
  void inject(Clock::time_point now, Fault fault);
  // Disarms every fault and ends the lasting ones (busy, silence, a status
  // naming another request). A stalled endpoint waits for its
  // CLEAR_FEATURE, an unplugged camera for replug().
  void clear_faults();
  void clear_faults(FaultKind kind);
  const std::vector<Fault>& armed_faults() const { return plan_.armed(); }
  void unplug(Clock::time_point now);  // off the bus until replug()
  void replug(Clock::time_point now);

  CameraCounters counters() const;
  // Replay cameras: the recorded frame sent next (0 for the others).
  std::size_t replay_position() const { return replay_ ? replay_->next() : 0; }
  bool streaming() const { return stream_.running(); }
  bool bulk_halted() const { return stream_.halted(); }
  ParameterStore& parameters() { return parameters_; }
  void set_parameter(uint8_t id, const ParamValue& value);
  Sensor& sensor() { return sensor_; }
  // The package sent in data-upload mode; parameter 8 reports it with
  // `valid` in its first byte (none when the package is empty). Replaces
  // the one the options ask for.
  void set_calibration_package(std::vector<uint8_t> package, uint8_t valid = 1);
  const std::vector<uint8_t>& calibration_package();
  // A parameter as the host would read it.
  ParamValue parameter(uint8_t id);
  const std::deque<RecordedRequest>& requests() const { return requests_; }

  // The die temperature (degrees Celsius) from `now` on, drifting by
  // `drift` degrees per minute.
  void set_temperature(Clock::time_point now, double celsius, double drift);
  double temperature(Clock::time_point now) const;
  const TofModel& tof() const { return tof_; }
  // What a sensor frame starting now would be made of.
  FrameConditions frame_conditions(Clock::time_point now, bool gray) const;
  // The truth of one of the last kTruthFrames sensor frames, by header index.
  std::optional<FrameTruth> frame_truth(uint16_t index) const;
  static constexpr std::size_t kTruthFrames = 64;
  void clear_requests() { requests_.clear(); }
  void set_data_protocol(std::unique_ptr<DataProtocol> protocol);

 private:
  // Standard requests of chapter 9.
  TransferResult standard_request(const SetupPacket& s, std::span<uint8_t> data);
  TransferResult class_request(Clock::time_point now, const SetupPacket& s, std::span<uint8_t> data);
  TransferResult status_request(Clock::time_point now, std::span<uint8_t> data);
  // Runs a command; returns the bytes its data stage moved.
  std::size_t execute(Clock::time_point now, const SetupPacket& s, std::span<uint8_t> data,
                      CommandStatus& outcome);
  std::size_t reset_command(Clock::time_point now, std::span<const uint8_t> data,
                            CommandStatus& outcome);
  void write_parameters(std::span<const uint8_t> data, CommandStatus& outcome);
  void prepare_parameter_read(std::span<const uint8_t> data, CommandStatus& outcome);
  void write_registers(std::span<const uint8_t> data, CommandStatus& outcome);
  void prepare_register_read(std::span<const uint8_t> data, CommandStatus& outcome);
  std::size_t answer_read_phase(std::vector<uint8_t>& pending, std::span<uint8_t> data,
                                CommandStatus& outcome);
  void apply_now(Clock::time_point now, const Fault& fault);
  Shape next_frame(Clock::time_point now, uint16_t index, std::vector<uint8_t>& bytes) override;
  // Die temperatures into parameter 15 and the temperature registers.
  void update_temperatures(Clock::time_point now);
  void sync_integration_parameter();
  // Builds the package the options ask for, once, when a host first asks
  // for it: the factory calibration takes a while to measure.
  void ensure_calibration_package();

  void leave_bus(Clock::time_point now, Clock::time_point back_at, bool restart);
  void return_to_bus();
  void power_on_reset();
  bool busy(Clock::time_point now) const;
  void record(Clock::time_point now, const SetupPacket& s, std::span<const uint8_t> data,
              TransferResult result);

  const CameraOptions options_;
  ParameterStore parameters_;
  Sensor sensor_;
  StreamSource stream_;
  FaultPlan plan_;
  std::unique_ptr<DataProtocol> data_protocol_;
  bool calibration_built_ = false;

  // Endpoint 0 and the status the camera reports.
  uint8_t configuration_ = 1;
  StatusRecord status_;
  bool status_names_other_request_ = false;
  uint32_t busy_requests_ = 0;  // kForever: busy without end
  Clock::time_point busy_until_{};
  Clock::time_point control_silent_until_{};
  std::vector<uint8_t> pending_param_read_;  // answer of the read phase, wire items
  std::vector<uint8_t> pending_reg_read_;    // answer of the read phase, 32-bit values

  // Bus state.
  bool attached_ = true;
  uint8_t address_;
  uint32_t generation_ = 1;
  Clock::time_point back_at_ = Clock::time_point::max();  // while off the bus
  bool restart_on_return_ = false;  // the camera restarts (defaults) when it comes back
  bool reset_pending_ = false;      // a reset of target 0 is acknowledged, not yet done
  Clock::time_point reset_at_{};

  uint64_t commands_received_ = 0;
  uint64_t status_requests_ = 0;
  std::deque<RecordedRequest> requests_;
  bool activity_ = false;

  // A replay camera's frames; null for the other contents.
  std::unique_ptr<ReplaySource> replay_;
  void load_recorded_state();

  // The sensor's physics and its temperature.
  TofModel tof_;
  double temperature_;
  double drift_;
  Clock::time_point temperature_at_;
  uint64_t sensor_frames_ = 0;
  std::deque<std::pair<uint16_t, FrameConditions>> history_;
};

}  // namespace vexil::vcam
