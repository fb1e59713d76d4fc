// The camera's command channel on endpoint 0 of an open USB handle: the
// shared command sequences run on the backend's control transfers, for the
// connection and capture parts of the USB transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/cmd_channel.h"
#include "vexil.h"

namespace vx::usb {

struct UsbPriv;
struct CommandExchange;

// Commands of one handle; each transfer checks that the handle is open.
// A channel lives for one command sequence and runs its transfers on the
// device's kept exchange, which it gives back when it ends.
class UsbChannel final : public wire::CommandChannel {
 public:
  explicit UsbChannel(vexil_ll_t *ll);
  ~UsbChannel() override;

 protected:
  std::optional<int> transfer(bool out, uint8_t req, uint16_t val, uint8_t *data, int len,
                              int timeout_ms) override;
  std::chrono::steady_clock::time_point now() const override;

 private:
  vexil_ll_t *ll_;
  UsbPriv *priv_ = nullptr;  // the device the exchange belongs to
  std::unique_ptr<CommandExchange> ex_;
};

// The acknowledgement check with an explicit bound on busy answers.
uint8_t acknowledged(vexil_ll_t *ll, uint8_t req, uint8_t val, std::chrono::milliseconds busy_limit);

}  // namespace vx::usb
