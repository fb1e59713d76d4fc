/*
 * Cuts the bytes of a non-blocking socket into lines, passes each to the handler and queues one
 * reply line for it. on_readable() empties the socket and then tries to send; what the socket does
 * not take waits in out_ for on_writable().
 */
#include "line_channel.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace vexil::guest {

void LineChannel::on_readable() {
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(socket_.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      socket_.reset();
      return;
    }
    if (n < 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      // A CR LF pair gives one command: the LF finds in_ empty.
      if (c == '\n' || c == '\r') {
        if (discarding_) {
          out_ += "error: command too long\n";
        } else if (!in_.empty()) {
          dispatch(std::move(in_));
        }
        in_.clear();
        discarding_ = false;
      } else if (!discarding_) {
        in_ += c;
        // 1024 characters still pass; the next one drops the line.
        if (in_.size() > kMaxLine) {
          discarding_ = true;
          in_.clear();
        }
      }
    }
  }
  on_writable();
}

void LineChannel::dispatch(std::string line) {
  std::string reply = handler_(line);
  if (reply.empty() || reply.back() != '\n') reply += '\n';
  out_ += reply;
}

void LineChannel::on_writable() {
  while (!out_.empty() && socket_) {
    const ssize_t n = ::send(socket_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) socket_.reset();
      return;
    }
    out_.erase(0, static_cast<std::size_t>(n));
  }
}

}  // namespace vexil::guest
