// vexil-usbredir-server: serves one virtual camera over the usbredir
// protocol to QEMU's usb-redir device, so that a guest kernel enumerates it
// as a real USB device.
//
//   vexil-usbredir-server --socket PATH [--control PATH] [--camera SETTING]
//                         [--rate MBPS | --unpaced] [--fault NAME] [--no-pipelining]
//                         [--peer-timeout S] [-v]...
//
// Listens on PATH, serves the first connection until the peer closes it,
// prints its counters and exits 0 (1 on a setup failure or when no peer
// came). --control adds a second socket for a line channel (the guest's
// second serial port) through which the guest test drives the server.
// --fault puts a fault between camera and bus (fault_injector.h), to show
// that the guest test catches a misbehaving device. --no-pipelining is for
// QEMU's EHCI (see RedirDevice::Options::pipelining).

#include "fault_injector.h"
#include "line_channel.h"
#include "redir_device.h"
#include "server_commands.h"
#include "unix_socket.h"
#include "vcam/camera.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

namespace {

using vexil::guest::Fd;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

struct Args {
  std::string socket;
  std::string control;
  std::string camera = "content=pattern";  // one default camera sending the counter pattern
  std::string fault;
  double rate = vexil::guest::WirePacer::kHighSpeedBytesPerSecond;
  bool pipelining = true;
  int peer_timeout_s = 60;
  int verbose = 0;
};

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --socket PATH [--control PATH] [--camera SETTING]\n"
               "          [--rate MBPS | --unpaced] [--fault NAME] [--no-pipelining]\n"
               "          [--peer-timeout SECONDS] [-v]...\n",
               argv0);
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (arg == "--socket") a.socket = value();
    else if (arg == "--control") a.control = value();
    else if (arg == "--camera") a.camera = value();
    else if (arg == "--rate") a.rate = std::strtod(value().c_str(), nullptr) * 1e6;
    else if (arg == "--unpaced") a.rate = 0;
    else if (arg == "--fault") a.fault = value();
    else if (arg == "--no-pipelining") a.pipelining = false;
    else if (arg == "--peer-timeout") a.peer_timeout_s = std::atoi(value().c_str());
    else if (arg == "-v") ++a.verbose;
    else usage(argv[0]);
  }
  if (a.socket.empty()) usage(argv[0]);
  return a;
}

// Waits for QEMU to connect to the usbredir socket (it does so while it
// starts); an empty Fd on time-out or signal.
Fd wait_for_peer(const Fd& listener, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (!g_stop && Clock::now() < deadline) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return vexil::guest::accept_nonblocking(listener);
  }
  return Fd{};
}

int run(const Args& args) {
  auto cameras = vexil::vcam::make_cameras(args.camera);
  if (cameras.empty()) {
    std::fprintf(stderr, "vexil-usbredir-server: the camera setting names no camera\n");
    return 1;
  }
  vexil::vcam::Camera& camera = *cameras.front();
  vexil::guest::FaultInjector served(camera, vexil::guest::FaultInjector::parse(args.fault));

  Fd listener = vexil::guest::listen_unix(args.socket);
  Fd control_listener;
  if (!args.control.empty()) control_listener = vexil::guest::listen_unix(args.control);

  Fd peer = wait_for_peer(listener, args.peer_timeout_s);
  if (!peer) {
    std::fprintf(stderr, "vexil-usbredir-server: no peer connected within %d s\n",
                 args.peer_timeout_s);
    return 1;
  }
  listener.reset();
  ::unlink(args.socket.c_str());

  vexil::guest::RedirDevice device(served, peer.get(),
                                   {args.rate, args.verbose, "vexil-usbredir-server", args.pipelining});
  vexil::guest::ServerCommands commands(camera, device);
  std::optional<vexil::guest::LineChannel> control;

  const auto started = Clock::now();
  while (!g_stop && device.peer_open()) {
    std::vector<pollfd> fds;
    fds.push_back({peer.get(), static_cast<short>(POLLIN | (device.wants_write() ? POLLOUT : 0)), 0});
    const int control_fd =
        control && control->open() ? control->fd() : control_listener ? control_listener.get() : -1;
    if (control_fd >= 0) {
      const bool out = control && control->open() && control->wants_write();
      fds.push_back({control_fd, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0});
    }
    const auto now = Clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(device.next_wakeup(now) - now);
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));

    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) device.on_readable();
    if (fds.size() > 1 && fds[1].revents) {
      if (control && control->open()) {
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) control->on_readable();
        if (fds[1].revents & POLLOUT) control->on_writable();
      } else if (Fd conn = vexil::guest::accept_nonblocking(control_listener)) {
        control.emplace(std::move(conn), [&commands](const std::string& line) {
          return commands.run(line);
        });
      }
    }
    device.service(Clock::now());
    if (device.wants_write()) device.on_writable();
  }

  const auto& s = device.stats();
  std::fprintf(stderr,
               "vexil-usbredir-server: peer %s after %.2f s; control=%llu (stalled %llu) "
               "bulk_requests=%llu bulk_bytes=%llu cancels=%llu bus_resets=%llu connects=%llu "
               "disconnects=%llu\n",
               g_stop ? "stopped" : "closed",
               std::chrono::duration<double>(Clock::now() - started).count(),
               static_cast<unsigned long long>(s.control),
               static_cast<unsigned long long>(s.control_stalled),
               static_cast<unsigned long long>(s.bulk_requests),
               static_cast<unsigned long long>(s.bulk_bytes),
               static_cast<unsigned long long>(s.cancels),
               static_cast<unsigned long long>(s.bus_resets),
               static_cast<unsigned long long>(s.connects),
               static_cast<unsigned long long>(s.disconnects));
  if (!args.control.empty()) ::unlink(args.control.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexil-usbredir-server: %s\n", e.what());
    return 1;
  }
}
