// Finding and opening the camera: the library must report the location the
// guest kernel gave it, claim its interface and start one event thread.
#include "guest_checks.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vexil::guest {
namespace {

namespace fs = std::filesystem;

// Linux lists one entry in /proc/self/task per thread of this process, so counting entries counts
// threads. An error ends the loop and leaves the count reached so far, 0 if the directory can't be
// opened.
int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The kernel driver bound to interface 0 ("usbfs" once a program claimed it).
std::string interface_driver(const SysfsUsbDevice& where) {
  std::error_code ec;
  // In sysfs, ":1.0" stands for configuration 1, interface 0. The driver entry is a symbolic link
  // whose last path component is the driver's name. With no driver bound there is no link,
  // read_symlink sets ec and the answer is "none".
  const fs::path link = fs::read_symlink("/sys/bus/usb/devices/" + where.name + ":1.0/driver", ec);
  return ec ? std::string("none") : link.filename().string();
}

struct ToolRun {
  // Stays -1 when the tool could not be started, so a test for status 0 can't pass by default.
  int status = -1;
  std::string output;
};

// The quotes keep a tool path with spaces in one piece, while args is left for the shell to split.
// Error output is merged in, so a failed check can show what the tool complained about.
ToolRun run_tool(const std::string& tool, const std::string& args) {
  ToolRun run;
  const std::string command = "'" + tool + "' " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) run.output += buf;
  // pclose returns a wait status, not the exit code: exit code 3 arrives as 0x300 and WEXITSTATUS
  // turns it back into 3. A shell ended by a signal has no exit code and gives -1.
  const int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// strnlen stops at the field's size, so a field filled to its last byte without a terminator is
// not read past its end.
std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

void check_tool(Session& s) {
  if (s.cli.empty() || ::access(s.cli.c_str(), X_OK) != 0) {
    s.report.skip("vexil list / vexil info", "no vexil tool in the build");
    return;
  }
  {
    const ToolRun run = run_tool(s.cli, "list");
    bool found = false;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      int index = -1, bus = -1, port = -1, address = -1;
      std::string speed;
      // A line counts only if it starts with four integers and a word. A heading or message fails
      // the extraction and is passed over, and one matching line among several is enough.
      if (in >> index >> bus >> port >> address >> speed) {
        found |= bus == s.where.bus && port == s.where.port && address == s.where.address && speed == "high";
      }
    }
    s.report.check(run.status == 0 && found, "vexil list shows the camera's location",
                   format("exit %d: %s", run.status, run.output.c_str()));
  }
  const ToolRun help = run_tool(s.cli, "help");
  // The help text tells whether this build of the tool knows the command. The leading line break
  // and two spaces match an indented entry, not the word "info" inside a sentence.
  if (help.output.find("\n  info ") == std::string::npos) {
    s.report.skip("vexil info", "the tool has no info command");
  } else {
    const ToolRun run = run_tool(s.cli, "info");
    s.report.check(run.status == 0 && run.output.find(s.camera.product()) != std::string::npos,
                   "vexil info names the camera", format("exit %d: %s", run.status, run.output.c_str()));
  }
}

void check_discovery(Session& s) {
  // Zeroed so that the check below can read listed[0] even when the list comes back empty.
  vexil_dev_t listed[4] = {};
  {
    const int n = vexil_dev_list(listed, 4);
    const vexil_dev_t& d = listed[0];
    s.report.check(n == 1 && d.location_valid == 1 && d.usb_bus_num == s.where.bus &&
                       d.usb_port_num == s.where.port && d.usb_addr == s.where.address &&
                       d.usb_speed == VEXIL_SPEED_HIGH && d.handle == nullptr,
                   "vexil_dev_list finds the camera where the kernel put it",
                   format("n=%d bus %u port %u address %u speed %u (kernel: %d %d %d %d)", n, d.usb_bus_num,
                          d.usb_port_num, d.usb_addr, d.usb_speed, s.where.bus, s.where.port,
                          s.where.address, s.where.speed));
    // vexil_dev_open works on this copy in place, so the record must be filled before the call.
    s.dev = listed[0];
  }
  // libusb runs one hot-plug monitor thread of its own while any context
  // lives; a context held across the open keeps it out of the count.
  libusb_context* baseline = nullptr;
  const bool have_baseline = libusb_init(&baseline) == 0;
  const int threads_before = thread_count();
  vexil_dev_t* opened = vexil_dev_open(&s.dev);
  // Taken while the baseline context is still alive: its monitor thread is then in both counts,
  // and the difference is what the open itself started.
  const int threads_after = thread_count();
  if (have_baseline) libusb_exit(baseline);
  // Success means getting back the very record passed in; a null or different pointer leaves the
  // session marked as not open.
  s.open = opened == &s.dev;
  if (!s.report.check(s.open, "vexil_dev_open opens the camera")) return;
  const std::string product = text_of(s.dev.product, sizeof s.dev.product);
  // The version is stored low byte first: bytes 0x34 and 0x12 at positions 2 and 3 give 0x1234.
  const unsigned firmware = s.dev.version[2] | s.dev.version[3] << 8;
  s.report.check(product == s.camera.product() && firmware == s.camera.firmware_version,
                 "open reads product and version from the camera",
                 format("product '%s' firmware %04x", product.c_str(), firmware));
  s.report.check(s.dev.usb_bus_num == s.where.bus && s.dev.usb_port_num == s.where.port &&
                     s.dev.usb_addr == s.where.address && s.dev.usb_speed == VEXIL_SPEED_HIGH,
                 "the open record carries the camera's location",
                 format("bus %u port %u address %u speed %u", s.dev.usb_bus_num, s.dev.usb_port_num,
                        s.dev.usb_addr, s.dev.usb_speed));
  const std::string driver = interface_driver(s.where);
  s.report.check(driver == "usbfs", "open claims interface 0 through usbfs", driver);
  s.report.check(threads_after == threads_before + 1, "open starts one event thread",
                 format("%d threads before, %d after", threads_before, threads_after));
}

}  // namespace vexil::guest
