// vexil-guest-uevent-relay: stands in for udevd inside the guest. It passes
// every kernel uevent on to libudev listeners the way udevd announces a
// processed device, so that libusb's hot-plug monitor sees a camera that
// comes back on the bus (after an interface reset or a replug) in a process
// that is already running, as it does on a desktop.
//
//   vexil-guest-uevent-relay     (runs until killed)

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kKernelGroup = 1;
constexpr uint32_t kUdevGroup = 2;
constexpr uint32_t kUdevMagic = 0xfeedcafe;

// The header libudev expects in front of a device's properties; the hashes
// let each listener's socket filter drop subsystems it did not ask for.
struct UdevHeader {
  char prefix[8] = "libudev";
  uint32_t magic = 0;
  uint32_t header_size = 0;
  uint32_t properties_off = 0;
  uint32_t properties_len = 0;
  uint32_t filter_subsystem_hash = 0;
  uint32_t filter_devtype_hash = 0;
  uint32_t filter_tag_bloom_hi = 0;
  uint32_t filter_tag_bloom_lo = 0;
};

// MurmurHash2 with seed 0: libudev's hash of subsystem and device type.
uint32_t murmur2(std::string_view s) {
  constexpr uint32_t m = 0x5bd1e995;
  uint32_t h = static_cast<uint32_t>(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len = s.size();
  for (; len >= 4; p += 4, len -= 4) {
    uint32_t k;
    std::memcpy(&k, p, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = h * m ^ k;
  }
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1: h ^= p[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// The value of KEY=value among the NUL-separated properties.
std::string_view property(std::string_view props, std::string_view key) {
  for (std::size_t at = 0; at < props.size();) {
    const std::size_t end = props.find('\0', at);
    const std::string_view entry = props.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

int open_netlink(uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  const int in = open_netlink(kKernelGroup);
  const int out = open_netlink(0);
  if (in < 0 || out < 0) {
    std::perror("vexil-guest-uevent-relay: netlink");
    return 1;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      std::perror("vexil-guest-uevent-relay: recv");
      return 1;
    }
    // "action@devpath\0KEY=value\0..."
    const std::string_view message(buf.data(), static_cast<std::size_t>(n));
    const std::size_t head_end = message.find('\0');
    if (head_end == std::string_view::npos || message.substr(0, head_end).find('@') == std::string_view::npos) {
      continue;
    }
    const std::string_view props = message.substr(head_end + 1);

    UdevHeader h;
    h.magic = htonl(kUdevMagic);
    h.header_size = sizeof h;
    h.properties_off = sizeof h;
    h.properties_len = static_cast<uint32_t>(props.size());
    h.filter_subsystem_hash = htonl(murmur2(property(props, "SUBSYSTEM")));
    const std::string_view devtype = property(props, "DEVTYPE");
    if (!devtype.empty()) h.filter_devtype_hash = htonl(murmur2(devtype));

    iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(props.data()), props.size()}};
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = kUdevGroup;
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // ECONNREFUSED only means that nobody listens yet.
    if (::sendmsg(out, &msg, 0) < 0 && errno != ECONNREFUSED) std::perror("vexil-guest-uevent-relay: send");
  }
}
