/*
 * Puts one mutex around a CameraModel so that threads can share a camera. Calls that touch the
 * model go through locked(), which brings the model up to the present, runs the given lambda on it
 * and wakes waiting threads if the model reports activity. The exception is wait_activity, which
 * takes the lock itself because it has to sleep on the condition variable. Descriptors and the
 * interface check depend on the constant options alone and take no lock.
 */
#include "vcam/camera.h"

#include "vcam/descriptors.h"

namespace vexil::vcam {

// Members are initialised in the order of their declaration: options_ comes before model_, so it
// copies the options before they are moved into the model.
Camera::Camera(CameraOptions options) : options_(options), model_(std::move(options)) {}

// The plain auto return type makes the result a copy, so no reference into the model outlives the
// lock. The mutex is not recursive: `f` must not call back into a Camera method that locks.
template <typename F>
auto Camera::locked(F&& f) const {
  std::unique_lock lock(mutex_);
  model_.settle(Clock::now());
  // Declared after the lock and so destroyed before it: the notification is sent with the mutex
  // still held, after `f` has run, and also when `f` throws.
  struct Notify {
    CameraModel& model;
    std::condition_variable& cv;
    ~Notify() {
      if (model.take_activity()) cv.notify_all();
    }
  } notify{model_, activity_};
  return f(model_);
}

uint8_t Camera::address() const {
  return locked([](CameraModel& m) { return m.address(); });
}

bool Camera::attached() const {
  return locked([](CameraModel& m) { return m.attached(); });
}

uint32_t Camera::generation() const {
  return locked([](CameraModel& m) { return m.generation(); });
}

std::vector<uint8_t> Camera::device_descriptor() const { return build_device_descriptor(); }

std::vector<uint8_t> Camera::config_descriptor() const {
  return build_config_descriptor(options_.speed, options_.interface1_only);
}

std::vector<uint8_t> Camera::string_descriptor(uint8_t index, uint16_t) const {
  return build_string_descriptor(index, options_);
}

// One interface can be claimed: number 1 with interface1_only, number 0 without it.
bool Camera::interface_claimable(int interface_number) const {
  return interface_number == (options_.interface1_only ? 1 : 0);
}

TransferResult Camera::control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) {
  const SetupPacket s = SetupPacket::parse(setup);
  // The clock is read inside the lambda, after any wait for the mutex; a time taken before could
  // lie behind the one the model was settled to.
  return locked([&](CameraModel& m) { return m.control(Clock::now(), s, data); });
}

TransferResult Camera::bulk_in(std::span<uint8_t> buf) {
  return locked([&](CameraModel& m) { return m.bulk_in(Clock::now(), buf); });
}

Clock::time_point Camera::next_bulk_ready() const {
  return locked([](CameraModel& m) { return m.next_bulk_ready(Clock::now()); });
}

void Camera::clear_halt(uint8_t endpoint) {
  locked([&](CameraModel& m) { m.clear_halt(endpoint); });
}

// May return before the deadline and without news, since condition variables can wake spuriously;
// callers have to look at the camera's state again.
void Camera::wait_activity(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  Clock::time_point now = Clock::now();
  model_.settle(now);
  if (model_.take_activity()) activity_.notify_all();
  // Sleeps no longer than to the model's next own event, because nobody notifies for the passing
  // of time. With the deadline 50 ms away and an event due in 8 ms, the wait ends after 8 ms.
  const Clock::time_point wake = std::min(deadline, model_.next_event(now));
  if (wake > now) activity_.wait_until(lock, wake);
  // The wait has taken the mutex again. Settling now carries out what fell due meanwhile, and
  // other waiters are told of it.
  model_.settle(Clock::now());
  if (model_.take_activity()) activity_.notify_all();
}

void Camera::inject(Fault fault) {
  locked([&](CameraModel& m) { m.inject(Clock::now(), std::move(fault)); });
}

// The text is parsed before the lock is taken, so a malformed form throws with the camera
// untouched.
void Camera::inject(std::string_view form) { inject(Fault::parse(form)); }

void Camera::clear_faults() {
  locked([](CameraModel& m) { m.clear_faults(); });
}

void Camera::clear_faults(FaultKind kind) {
  locked([&](CameraModel& m) { m.clear_faults(kind); });
}

std::vector<Fault> Camera::armed_faults() const {
  return locked([](CameraModel& m) { return m.armed_faults(); });
}

void Camera::unplug() {
  locked([](CameraModel& m) { m.unplug(Clock::now()); });
}

void Camera::replug() {
  locked([](CameraModel& m) { m.replug(Clock::now()); });
}

CameraCounters Camera::counters() const {
  return locked([](CameraModel& m) { return m.counters(); });
}

bool Camera::streaming() const {
  return locked([](CameraModel& m) { return m.streaming(); });
}

bool Camera::bulk_halted() const {
  return locked([](CameraModel& m) { return m.bulk_halted(); });
}

ParamValue Camera::parameter(uint8_t id) const {
  return locked([&](CameraModel& m) { return m.parameter(id); });
}

void Camera::set_parameter(uint8_t id, const ParamValue& value) {
  locked([&](CameraModel& m) { m.set_parameter(id, value); });
}

uint8_t Camera::sensor_register(uint8_t reg) const {
  return locked([&](CameraModel& m) { return m.sensor().peek(reg); });
}

void Camera::set_sensor_register(uint8_t reg, uint8_t value) {
  locked([&](CameraModel& m) { m.sensor().poke(reg, value); });
}

uint8_t Camera::eeprom(uint8_t cell) const {
  return locked([&](CameraModel& m) { return m.sensor().eeprom(cell); });
}

void Camera::set_calibration_package(std::vector<uint8_t> package) {
  locked([&](CameraModel& m) { m.set_calibration_package(std::move(package)); });
}

void Camera::set_data_protocol(std::unique_ptr<DataProtocol> protocol) {
  locked([&](CameraModel& m) { m.set_data_protocol(std::move(protocol)); });
}

std::vector<RecordedRequest> Camera::requests() const {
  return locked([](CameraModel& m) {
    // Copied under the lock, as other threads may add requests once it is released.
    return std::vector<RecordedRequest>(m.requests().begin(), m.requests().end());
  });
}

void Camera::clear_requests() {
  locked([](CameraModel& m) { m.clear_requests(); });
}

}  // namespace vexil::vcam

namespace vexil::vcam {

void Camera::set_temperature(double celsius, double drift) {
  locked([&](CameraModel& m) { m.set_temperature(Clock::now(), celsius, drift); });
}

double Camera::temperature() const {
  return locked([](CameraModel& m) { return m.temperature(Clock::now()); });
}

std::optional<FrameTruth> Camera::frame_truth(uint16_t index) const {
  return locked([&](CameraModel& m) { return m.frame_truth(index); });
}

FrameConditions Camera::frame_conditions(bool gray) const {
  return locked([&](CameraModel& m) { return m.frame_conditions(Clock::now(), gray); });
}

FrameTruth Camera::truth_of(const FrameConditions& c) const {
  // Computed from the given conditions, which need not belong to a frame the camera has sent;
  // frame_conditions supplies a matching set.
  return locked([&](CameraModel& m) { return m.tof().truth(c); });
}

}  // namespace vexil::vcam
