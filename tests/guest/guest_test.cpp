// vexil-guest-test: runs inside the guest and drives the real library
// (libvexil.so with libusb-1.0 on the guest kernel's USB stack) against the
// virtual camera that the usbredir server hosts on the other side.
//
//   vexil-guest-test --suite NAME --control TTY [--camera SETTING] [--cli PATH]
//
// --camera names the camera the server hosts (same setting), so that the
// expected product text and frame content come from the same options.

#include "guest_args.h"
#include "guest_checks.h"
#include "vcam/setting.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

using namespace vexil::guest;

constexpr unsigned kWatchdogSeconds = 280;

struct Args {
  std::string suite, control, camera, cli;
};

Args parse_args(int argc, char** argv) {
  const auto o = option_pairs(argc, argv);
  return {option(o, "--suite", "guest"), option(o, "--control", ""), option(o, "--camera", "content=pattern"),
          option(o, "--cli", "")};
}

// Which group runs, for the watchdog's message.
char g_group[64] = "start";

void on_watchdog(int) {
  static const char head[] = "FAIL watchdog: the guest test hung in group ";
  (void)!::write(STDOUT_FILENO, head, sizeof head - 1);
  (void)!::write(STDOUT_FILENO, g_group, std::strlen(g_group));
  (void)!::write(STDOUT_FILENO, "\n", 1);
  ::_exit(3);
}

template <typename F>
void group(const char* name, F&& run, Session& s) {
  std::snprintf(g_group, sizeof g_group, "%s", name);
  run(s);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  // The guest must use the real bus, never an in-process virtual camera.
  ::unsetenv("VEXIL_VCAM");
  std::signal(SIGALRM, on_watchdog);
  ::alarm(kWatchdogSeconds);

  Report report(args.suite);
  ControlLine control(args.control.empty() ? "/dev/null" : args.control);
  if (!report.check(control.open() && control.ok("ping"), "the server answers on the control line",
                    args.control)) {
    return report.finish();
  }
  vexil::vcam::CameraOptions camera;
  try {
    camera = vexil::vcam::parse_camera_setting(args.camera).at(0);
  } catch (const std::exception& e) {
    report.check(false, "camera setting", e.what());
    return report.finish();
  }
  const auto where = wait_sysfs_usb(vexil::vcam::kVendorId, vexil::vcam::kProductId, std::chrono::seconds(15));
  if (!report.check(where.has_value(), "the kernel enumerated the camera")) return report.finish();

  Session s{report, control, camera, args.cli, *where, {}, {}, false};
  group("tool", check_tool, s);

  s.init_at = Clock::now();
  vexil_init("/tmp/vexil-guest.log");
  group("discovery", check_discovery, s);
  group("first frame", check_first_frame, s);
  group("commands", check_commands, s);
  group("capture", check_capture, s);
  group("depth", check_depth, s);
  group("transfer", check_transfer, s);
  group("reset", check_reset, s);
  group("unplug", check_unplug, s);
  group("reconnect", check_reconnect, s);
  if (s.open) vexil_dev_close(&s.dev);
  vexil_uninit();
  return report.finish();
}
