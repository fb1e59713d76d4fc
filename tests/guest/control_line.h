// The guest's end of the server's command channel: a serial port (QEMU
// connects the guest's second UART to the server's control socket).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vexil::guest {

class ControlLine {
 public:
  // Opens `tty` in raw mode. open() tells whether that worked.
  explicit ControlLine(const std::string& tty);
  ~ControlLine();
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;

  bool open() const { return fd_ >= 0; }
  // Sends one command and returns the reply line (without newline), or
  // nothing when no reply came in time.
  std::optional<std::string> send(const std::string& command,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // True when the reply starts with "ok".
  bool ok(const std::string& command);

 private:
  int fd_ = -1;
  std::string pending_;  // bytes after the last reply line
};

}  // namespace vexil::guest
