/*
 * Sends text commands over a serial line and waits for one reply line each. The constructor opens
 * the port in raw mode, send() writes a command and collects input in pending_ until a line break
 * or the deadline, and ok() reduces the reply to yes or no. Bytes that follow a reply stay in
 * pending_ for the next call.
 */
#include "control_line.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vexil::guest {

ControlLine::ControlLine(const std::string& tty) {
  fd_ = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return;
  termios t{};
  if (::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ::tcflush(fd_, TCIOFLUSH);
}

ControlLine::~ControlLine() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ControlLine::send(const std::string& command,
                                             std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  const std::string line = command + "\n";
  // write may take only part of the line, so off advances by what was accepted.
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    off += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered input is searched before polling, since a whole line may already be there.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!reply.empty() && reply.back() == '\r') reply.pop_back();
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ControlLine::ok(const std::string& command) {
  const auto reply = send(command);
  // rfind with position 0 tests only the start of the reply.
  return reply && reply->rfind("ok", 0) == 0;
}

}  // namespace vexil::guest
