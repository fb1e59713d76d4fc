// A line-oriented command channel on one connected, non-blocking socket:
// the guest test writes a command line to its second serial port and reads
// back one reply line.
#pragma once

#include "unix_socket.h"

#include <functional>
#include <string>

namespace vexil::guest {

class LineChannel {
 public:
  using Handler = std::function<std::string(const std::string& command)>;

  // Longest command accepted; a longer line is answered with an error.
  static constexpr std::size_t kMaxLine = 1024;

  LineChannel(Fd socket, Handler handler) : socket_(std::move(socket)), handler_(std::move(handler)) {}

  int fd() const { return socket_.get(); }
  bool open() const { return static_cast<bool>(socket_); }
  bool wants_write() const { return !out_.empty(); }
  void on_readable();
  void on_writable();

 private:
  void dispatch(std::string line);

  Fd socket_;
  Handler handler_;
  std::string in_;
  std::string out_;
  bool discarding_ = false;  // inside an over-long line
};

}  // namespace vexil::guest
