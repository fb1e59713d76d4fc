// A virtual camera that hosts can share between threads: the Device
// interface plus the controls that tests and hosts need (faults, unplug and
// replug, counters, parameters, registers, the requests received).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vcam/camera_model.h"
#include "vcam/camera_options.h"
#include "vcam/data_protocol.h"
#include "vcam/faults.h"
#include "vcam/parameters.h"
#include "vcam/vcam_device.h"

namespace vexil::vcam {

class Camera final : public Device {
 public:
  // Throws std::invalid_argument for options that cannot be streamed.
  explicit Camera(CameraOptions options = {});

  // --- Device ---------------------------------------------------------------
  uint8_t bus() const override { return options_.bus; }
  uint8_t port() const override { return options_.port; }
  uint8_t address() const override;
  Speed speed() const override { return options_.speed; }
  bool attached() const override;
  uint32_t generation() const override;
  std::vector<uint8_t> device_descriptor() const override;
  std::vector<uint8_t> config_descriptor() const override;
  std::vector<uint8_t> string_descriptor(uint8_t index, uint16_t langid) const override;
  bool interface_claimable(int interface_number) const override;
  TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) override;
  TransferResult bulk_in(std::span<uint8_t> buf) override;
  Clock::time_point next_bulk_ready() const override;
  void clear_halt(uint8_t endpoint) override;
  void wait_activity(Clock::time_point deadline) override;

  // --- controls -------------------------------------------------------------
  const CameraOptions& options() const { return options_; }

  void inject(Fault fault);
  void inject(std::string_view form);  // Fault::parse syntax; throws std::invalid_argument
  void clear_faults();                 // see CameraModel::clear_faults
  void clear_faults(FaultKind kind);
  std::vector<Fault> armed_faults() const;

  void unplug();  // off the bus until replug(); comes back restarted
  void replug();

  CameraCounters counters() const;
  bool streaming() const;
  bool bulk_halted() const;

  ParamValue parameter(uint8_t id) const;
  void set_parameter(uint8_t id, const ParamValue& value);
  uint8_t sensor_register(uint8_t reg) const;
  void set_sensor_register(uint8_t reg, uint8_t value);
  uint8_t eeprom(uint8_t cell) const;
  void set_calibration_package(std::vector<uint8_t> package);
  void set_data_protocol(std::unique_ptr<DataProtocol> protocol);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // The sensor's die temperature (degrees Celsius), set to `celsius` now
  // and drifting by `drift` degrees per minute from here on (0 holds it).
  void set_temperature(double celsius, double drift = 0);
  double temperature() const;
  // The noise-free truth of a recent sensor frame (one of the last 64), by
  // the frame index of its header; nullopt for a frame it does not know.
  std::optional<FrameTruth> frame_truth(uint16_t index) const;
  // What a sensor frame starting now would be made of, and its truth.
  FrameConditions frame_conditions(bool gray = false) const;
  FrameTruth truth_of(const FrameConditions& c) const;

 private:
  // Runs `f` on the settled model under the lock and wakes waiters when the
  // model reports activity.
  template <typename F>
  auto locked(F&& f) const;

  const CameraOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable activity_;  // notified (under mutex_) when the model reports activity
  // Everything that changes: guarded by mutex_. Mutable because reading the
  // camera settles its time-driven state first.
  mutable CameraModel model_;
};

// make_devices with the concrete type, for hosts and tests that use the
// controls.
std::vector<std::unique_ptr<Camera>> make_cameras(std::string_view setting);

}  // namespace vexil::vcam
