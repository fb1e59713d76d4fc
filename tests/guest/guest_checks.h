// The library's guest test: what every group of checks shares, and the
// groups in the order the program runs them. Each group reports through the
// session's Report and skips the checks whose library parts are still
// placeholders.
#pragma once

#include "control_line.h"
#include "guest_report.h"
#include "sysfs_usb.h"
#include "vcam/camera_options.h"
#include "vexil.h"

#include <chrono>
#include <initializer_list>
#include <set>
#include <string>

namespace vexil::guest {

using Clock = std::chrono::steady_clock;

// Library functions that are still placeholders, as "part.function" (for
// example "usb.dev_open"), given by run.sh from src/*/*_pending.cpp.
class PendingParts {
 public:
  explicit PendingParts(const std::string& comma_list);
  // The first of `functions` that is pending, or empty.
  std::string first_pending(std::initializer_list<const char*> functions) const;

 private:
  std::set<std::string> pending_;
};

struct Session {
  Report& report;
  ControlLine& control;
  const PendingParts& pending;
  vcam::CameraOptions camera;  // what the server hosts
  std::string cli;             // the vexil tool, if built
  SysfsUsbDevice where;        // the kernel's view of the camera at start
  Clock::time_point init_at;   // just before vexil_init
  vexil_dev_t dev{};           // the record under test
  bool open = false;

  // False (and the check reported as skipped) when one of `functions` is a
  // placeholder.
  bool needs(const std::string& check, std::initializer_list<const char*> functions);
  // As needs(), for a group that works on the open camera: also skipped
  // (with the reason) when the camera could not be opened.
  bool needs_open(const std::string& group, std::initializer_list<const char*> functions);
  // A command to the server; a failed one is reported as a failed check.
  bool server(const std::string& command);
};

// Library functions each group relies on.
#define VEXIL_GUEST_OPEN "usb.dev_open", "usb.exe_cmd", "usb.check_last_cmd", "usb.param_get"
#define VEXIL_GUEST_CAPTURE                                                                 \
  "usb.cap_start", "usb.cap_stop", "capture.vexil_cap_start", "capture.vexil_cap_get_frames", \
      "capture.vexil_cap_set_frame_buffer", "stream.vx_stream_feed_input",                    \
      "stream.vx_stream_fetch_frames"

void check_tool(Session& s);        // the vexil command-line tool
void check_discovery(Session& s);   // listing and opening
void check_first_frame(Session& s); // time from vexil_init to the first frame
void check_commands(Session& s);    // parameters, registers, command round trip
void check_capture(Session& s);     // 300 byte-exact frames, throughput, stall and recovery
void check_transfer(Session& s);    // an image through the flash and back
void check_reset(Session& s);       // interface reset (target 3): re-found at a new address
void check_unplug(Session& s);      // unplugged while capturing, closed cleanly

}  // namespace vexil::guest
