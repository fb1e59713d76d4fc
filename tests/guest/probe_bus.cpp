// The probe's bus events: the camera re-enumerating after its interface
// reset command, and unplugged while a read is pending, then plugged in
// again.
#include "probe_checks.h"
#include "probe_commands.h"
#include "vcam/vcam_device.h"

#include <future>
#include <vector>

namespace vexil::guest {
namespace {

constexpr uint8_t kResetTargetInterface = 3;

}  // namespace

// On success where is replaced by the new location, which the caller needs for every later
// opening.
void check_reenumeration(Report& report, libusb_device_handle* h, SysfsUsbDevice& where) {
  ProbeCommands cmd(h);
  const uint8_t target[4] = {kResetTargetInterface, 0, 0, 0};
  // Not acknowledged: the camera drops off the bus at once.
  const auto t0 = std::chrono::steady_clock::now();
  // Sent with out() and not command(), which would go on to ask for a status from a camera that
  // has left the bus. Success is the 4 bytes of target.
  const int sent = cmd.out(ProbeCommands::kDeviceRequest, 0, target);
  const auto back = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(10), where.address);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  report.check(sent == 4 && back.has_value() && back->bus == where.bus && back->port == where.port,
               "interface reset: the kernel enumerates the camera again at a new address",
               back ? format("address %d -> %d", where.address, back->address)
                    : format("sent %s; no new address", usb_error(sent).c_str()));
  if (back) report.figure("interface reset to the new address in sysfs", "%lld ms", static_cast<long long>(ms.count()));
  if (back) where = *back;
}

void check_unplug(Report& report, ControlLine& control, SysfsUsbDevice& where) {
  if (!control.open()) {
    report.skip("unplug during a read", "no control line to the server");
    return;
  }
  ProbeCamera camera(report, where, false);
  if (!report.check(camera.ok(), "a new libusb context opens the re-enumerated camera")) return;
  ProbeCommands cmd(camera.handle());
  // A failed start does not return here; it is counted in the check after the unplug.
  const bool started = cmd.start_capture(0);
  // The read runs while the camera is pulled off the bus.
  auto reading = std::async(std::launch::async, [h = camera.handle()] {
    StreamWalker walker;
    // The byte target cannot be reached, so only a failed transfer ends the read. Each transfer
    // may wait 5 s, which fits in the 10 s allowed below; a plain timeout is not an accepted
    // outcome.
    return read_stream(h, walker, ~0ull, 5000);
  });
  const bool unplugged = control.ok("camera unplug");
  const bool ended = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // get() would block on a read that has not ended, so it is called only when the result is ready.
  const int error = ended ? reading.get().error : 0;
  report.check(started && unplugged && ended && (error == LIBUSB_ERROR_NO_DEVICE || error == LIBUSB_ERROR_IO),
               "unplug ends a pending read with an error",
               ended ? usb_error(error) : std::string("the read did not end within 10 s"));
  // Waits for the device to leave before the replug, so that the old sysfs entry is not taken for
  // the returned camera.
  const bool gone = wait_sysfs_usb_gone(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(5));
  const bool replugged = control.ok("camera replug");
  const auto back = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(10));
  report.check(gone && replugged && back.has_value(), "the kernel sees the camera leave and come back",
               format("gone=%d back at %d", gone, back ? back->address : -1));
  if (back) where = *back;
  // The future of std::async waits for its thread when destroyed, so a normal return would hang.
  // _Exit runs no destructors, and the exit code is nonzero either way.
  if (!ended) std::_Exit(report.finish() == 0 ? 1 : 4);  // the hung read cannot be joined
}

}  // namespace vexil::guest
