// The command sequences that every transport runs alike on its own control
// transfers: a command and its acknowledgement, the register write block,
// the chunked register and parameter reads, the reset and the capture
// commands. A transport supplies one control transfer and the names its
// log lines carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "transport/cmd_wire.h"
#include "vexil.h"

namespace vx::wire {

// The operation names in a transport's log lines.
struct ChannelNames {
  const char *exe;         // a command's transfer
  const char *status_exe;  // a status request that did not bring a whole block
  const char *check;       // the acknowledgement check
  const char *reg_write;
  const char *reg_read;
  const char *param_get;
};

// How long a camera may go on answering busy before a command is given up.
inline constexpr std::chrono::milliseconds kBusyLimit{30000};

class CommandChannel {
 public:
  explicit CommandChannel(const ChannelNames &names) : names_(names) {}
  virtual ~CommandChannel() = default;
  CommandChannel(const CommandChannel &) = delete;
  CommandChannel &operator=(const CommandChannel &) = delete;

  // One transfer that must move exactly `len` bytes.
  bool exchange(bool out, uint8_t req, uint16_t val, void *data, int len, int timeout_ms = kCommandTimeoutMs);
  // Asks for the status block until it acknowledges (req, val); a busy
  // camera is asked again at once, for at most `busy_limit`.
  bool acknowledged(uint8_t req, uint8_t val, std::chrono::milliseconds busy_limit = kBusyLimit);
  // A host-to-camera command followed by its acknowledgement.
  bool command(uint8_t req, uint16_t val, void *data, int len);

  // The arguments have been checked by the transport: `values` and `params`
  // hold `count` and `n` items.
  bool write_registers(uint8_t target, uint32_t first, const void *values, uint16_t count);
  bool read_registers(uint8_t target, uint32_t first, void *values, uint16_t count);
  // Beyond what one data stage carries, the length is refused by the transfer.
  bool write_params(vexil_wire_param_t *params, int n);
  bool read_params(vexil_wire_param_t *params, int n);
  // The reset command for `target`; acknowledged only when asked, since a
  // camera that resets its interface leaves the bus instead of answering.
  bool reset(uint8_t target, bool acknowledge);
  bool start_capture(uint32_t arg);
  bool stop_capture();

 protected:
  // One control transfer: the data bytes moved or a libusb error number;
  // nothing when it could not even be started (the transport logged why).
  virtual std::optional<int> transfer(bool out, uint8_t req, uint16_t val, uint8_t *data, int len,
                                      int timeout_ms) = 0;
  // The clock that bounds a busy camera.
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

 private:
  const ChannelNames &names_;
};

}  // namespace vx::wire
