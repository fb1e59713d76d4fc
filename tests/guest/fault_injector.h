// A camera with a fault put between it and the bus, so that the stage can
// show that its guest test notices a misbehaving device:
//
//   corrupt-answer  flips the low bit of the last data byte of every class
//                   request answered to the host (the status request aside)
//   drop-bulk       loses one byte of the bulk stream in every MiB
//   no-stall        answers requests the camera stalls with zeros
#pragma once

#include "vcam/vcam_device.h"

#include <string>

namespace vexil::guest {

class FaultInjector : public vcam::Device {
 public:
  enum class Fault { None, CorruptAnswer, DropBulk, NoStall };

  // Throws std::invalid_argument for an unknown fault name.
  static Fault parse(const std::string& name);

  FaultInjector(vcam::Device& camera, Fault fault) : camera_(camera), fault_(fault) {}

  uint8_t bus() const override { return camera_.bus(); }
  uint8_t port() const override { return camera_.port(); }
  uint8_t address() const override { return camera_.address(); }
  vcam::Speed speed() const override { return camera_.speed(); }
  bool attached() const override { return camera_.attached(); }
  uint32_t generation() const override { return camera_.generation(); }
  std::vector<uint8_t> device_descriptor() const override { return camera_.device_descriptor(); }
  std::vector<uint8_t> config_descriptor() const override { return camera_.config_descriptor(); }
  std::vector<uint8_t> string_descriptor(uint8_t index, uint16_t langid) const override {
    return camera_.string_descriptor(index, langid);
  }
  bool interface_claimable(int interface_number) const override {
    return camera_.interface_claimable(interface_number);
  }
  vcam::TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) override;
  vcam::TransferResult bulk_in(std::span<uint8_t> buf) override;
  vcam::Clock::time_point next_bulk_ready() const override { return camera_.next_bulk_ready(); }
  void clear_halt(uint8_t endpoint) override { camera_.clear_halt(endpoint); }
  void wait_activity(vcam::Clock::time_point deadline) override { camera_.wait_activity(deadline); }

 private:
  static constexpr std::size_t kDropEvery = 1u << 20;

  vcam::Device& camera_;
  Fault fault_;
  std::size_t bulk_since_drop_ = 0;
};

}  // namespace vexil::guest
