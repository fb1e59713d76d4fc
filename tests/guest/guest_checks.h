// The library's guest test: what every group of checks shares, and the
// groups in the order the program runs them. Each group reports through the
// session's Report.
#pragma once

#include "control_line.h"
#include "guest_report.h"
#include "sysfs_usb.h"
#include "vcam/camera_options.h"
#include "vexil.h"

#include <chrono>
#include <string>

namespace vexil::guest {

using Clock = std::chrono::steady_clock;

struct Session {
  Report& report;
  ControlLine& control;
  vcam::CameraOptions camera;  // what the server hosts
  std::string cli;             // the vexil tool, if built
  SysfsUsbDevice where;        // the kernel's view of the camera at start
  Clock::time_point init_at;   // just before vexil_init
  vexil_dev_t dev{};           // the record under test
  bool open = false;

  // False (and the group reported as skipped, with the reason) when the
  // camera could not be opened: the group works on the open camera.
  bool needs_open(const std::string& group);
  // A command to the server; a failed one is reported as a failed check.
  bool server(const std::string& command);
};

void check_tool(Session& s);        // the vexil command-line tool
void check_discovery(Session& s);   // listing and opening
void check_first_frame(Session& s); // time from vexil_init to the first frame
void check_commands(Session& s);    // parameters, registers, command round trip
void check_capture(Session& s);     // 300 byte-exact frames, throughput, stall and recovery
void check_depth(Session& s);       // one depth frame decoded into distances
void check_transfer(Session& s);    // an image through the flash and back
void check_reset(Session& s);       // interface reset (target 3): re-found at a new address
void check_unplug(Session& s);      // unplugged while capturing, closed cleanly
void check_reconnect(Session& s);   // unplugged and replugged while capturing, reconnected by the library

}  // namespace vexil::guest
