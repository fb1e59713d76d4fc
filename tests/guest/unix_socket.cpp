/*
 * Hands out listening and accepted sockets as owning Fd values, so a throw or an early return
 * closes the descriptor.
 */
#include "unix_socket.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexil::guest {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd listen_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused: with 108
  // bytes, 107 characters is the longest.
  if (path.size() >= sizeof addr.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  ::unlink(path.c_str());
  // bind refuses a name that already exists, hence the unlink just before it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(fd.get(), 1) < 0) {
    throw std::system_error(errno, std::generic_category(), "listen on " + path);
  }
  return fd;
}

Fd accept_nonblocking(const Fd& listener) {
  Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  return fd;
}

}  // namespace vexil::guest
