// Owned file descriptors and the listening unix sockets QEMU's chardevs
// connect to.
#pragma once

#include <string>
#include <utility>

namespace vexil::guest {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Binds and listens on `path` (replacing a stale socket file). Throws
// std::system_error on failure.
Fd listen_unix(const std::string& path);

// Accepts one pending connection and makes it non-blocking; an empty Fd
// when none is pending.
Fd accept_nonblocking(const Fd& listener);

}  // namespace vexil::guest
