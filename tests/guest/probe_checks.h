// The probe's groups of checks (plain libusb through the guest kernel) and
// what they share.
#pragma once

#include "control_line.h"
#include "guest_report.h"
#include "stream_walker.h"
#include "sysfs_usb.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vexil::guest {

inline constexpr uint8_t kProbeBulkIn = 0x81;

std::string usb_error(int r);

// A libusb context of its own with the camera opened and interface 0
// claimed. Without udevd in the guest a context sees only the devices
// present when it was made, so re-enumeration needs a new one.
class ProbeCamera {
 public:
  // Reports each step; ok() tells whether the camera is ready.
  ProbeCamera(Report& report, const SysfsUsbDevice& where, bool verbose_checks);
  ~ProbeCamera();
  ProbeCamera(const ProbeCamera&) = delete;
  ProbeCamera& operator=(const ProbeCamera&) = delete;

  bool ok() const { return handle_ != nullptr; }
  libusb_device* device() const { return device_; }
  libusb_device_handle* handle() const { return handle_; }

 private:
  libusb_context* ctx_ = nullptr;
  libusb_device* device_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
};

struct BulkRun {
  uint64_t bytes = 0;
  double seconds = 0;
  int error = 0;
};
// Reads bulk IN in 128 KiB transfers until `bytes` arrived or a transfer
// fails, walking the stream.
BulkRun read_stream(libusb_device_handle* h, StreamWalker& walker, uint64_t bytes,
                    unsigned timeout_ms = 2000);

void check_descriptors(Report& report, libusb_device* dev);
void check_strings(Report& report, libusb_device_handle* h, libusb_device* dev);
void check_commands(Report& report, libusb_device_handle* h);
void check_stream(Report& report, libusb_device_handle* h, ControlLine& control, int megabytes);
void check_stall(Report& report, libusb_device_handle* h, ControlLine& control);
// Leaves `h` stale: the camera re-enumerates.
void check_reenumeration(Report& report, libusb_device_handle* h, SysfsUsbDevice& where);
void check_unplug(Report& report, ControlLine& control, SysfsUsbDevice& where);

}  // namespace vexil::guest
