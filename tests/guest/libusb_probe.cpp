// vexil-guest-probe: runs inside the guest and talks to the virtual camera
// with plain libusb through the guest kernel's USB stack, without the
// library. It proves the route itself (enumeration, descriptors, class
// control transfers, stalls, bulk IN, cancellation, re-enumeration,
// unplugging) so that a failure of the library test can be told apart from
// a failure of the route.
//
//   vexil-guest-probe --suite NAME [--control TTY] [--megabytes N]

#include "guest_args.h"
#include "probe_checks.h"
#include "probe_commands.h"
#include "vcam/vcam_device.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace vexil::guest {
namespace {

constexpr uint8_t kParamProduct = 3;
constexpr uint8_t kSensorTarget = 1;
constexpr uint32_t kScratchRegisters = 0xB0;  // no meaning to the sensor

// Destruction frees the list and also drops the reference libusb holds on each entry, so a device
// used after this scope needs a libusb_ref_device() of its own.
struct DeviceList {
  libusb_device** list = nullptr;
  ssize_t count = 0;
  // On failure the count is negative and the list stays null: a loop up to count runs zero times
  // and the destructor frees nothing.
  explicit DeviceList(libusb_context* ctx) { count = libusb_get_device_list(ctx, &list); }
  ~DeviceList() {
    if (list) libusb_free_device_list(list, 1);
  }
};

}  // namespace

// Libusb calls return an error code below zero, or else zero or a byte count. A stalled transfer
// gives LIBUSB_ERROR_PIPE by name, a 63-byte answer gives "63".
std::string usb_error(int r) { return r < 0 ? libusb_error_name(r) : std::to_string(r); }

// Each step needs the one before it, so a failed one returns early. The members not reached keep
// their null values, which is what the destructor goes by.
ProbeCamera::ProbeCamera(Report& report, const SysfsUsbDevice& where, bool verbose_checks) {
  // Without verbose_checks only failures are reported, so a later reopening adds no repeated PASS
  // lines.
  auto step = [&](bool ok, const std::string& name, const std::string& detail = {}) {
    if (verbose_checks || !ok) report.check(ok, name, detail);
    return ok;
  };
  if (!step(libusb_init(&ctx_) == 0, "libusb_init")) return;
  {
    DeviceList devices(ctx_);
    for (ssize_t i = 0; i < devices.count; ++i) {
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(devices.list[i], &dd) == 0 && dd.idVendor == vcam::kVendorId &&
          dd.idProduct == vcam::kProductId) {
        // This reference keeps the device alive after the list is freed at the end of the block;
        // the destructor gives it back.
        device_ = libusb_ref_device(devices.list[i]);
        break;
      }
    }
  }
  if (!step(device_ != nullptr, "libusb lists the camera")) return;
  // A mismatch is reported but does not stop the opening, since the device was already matched by
  // its ids.
  step(libusb_get_bus_number(device_) == where.bus && libusb_get_device_address(device_) == where.address &&
           libusb_get_port_number(device_) == where.port && libusb_get_device_speed(device_) == LIBUSB_SPEED_HIGH,
       "libusb location and speed match the kernel's",
       format("bus %d port %d address %d speed %d (kernel: %d %d %d %d)", libusb_get_bus_number(device_),
              libusb_get_port_number(device_), libusb_get_device_address(device_),
              libusb_get_device_speed(device_), where.bus, where.port, where.address, where.speed));
  libusb_device_handle* h = nullptr;
  int r = libusb_open(device_, &h);
  if (!step(r == 0, "libusb_open", usb_error(r))) return;
  // With this set, libusb detaches a kernel driver when the interface is claimed and attaches it
  // again on release, so it has to come before the claim.
  libusb_set_auto_detach_kernel_driver(h, 1);
  r = libusb_claim_interface(h, 0);
  claimed_ = r == 0;
  handle_ = h;
  if (!step(claimed_, "claim interface 0", usb_error(r))) {
    // ok() looks only at handle_, so a camera without its interface must not keep one. Closing
    // here also leaves the destructor nothing to close twice.
    libusb_close(handle_);
    handle_ = nullptr;
  }
}

// Undoes the constructor in reverse: the interface before its handle, the handle before the
// device, and the context last because the others belong to it.
ProbeCamera::~ProbeCamera() {
  if (handle_) {
    if (claimed_) libusb_release_interface(handle_, 0);
    libusb_close(handle_);
  }
  if (device_) libusb_unref_device(device_);
  if (ctx_) libusb_exit(ctx_);
}

void check_descriptors(Report& report, libusb_device* dev) {
  libusb_device_descriptor dd{};
  libusb_get_device_descriptor(dev, &dd);
  report.check(dd.bcdUSB == 0x0200 && dd.bMaxPacketSize0 == 64 && dd.bNumConfigurations >= 1,
               "device descriptor: USB 2.0, 64-byte endpoint 0",
               format("bcdUSB=%04x ep0=%u configurations=%u", dd.bcdUSB, dd.bMaxPacketSize0,
                      dd.bNumConfigurations));
  libusb_config_descriptor* cfg = nullptr;
  // Asks for the configuration whose value is 1, not the one at index 1. cfg is set only on
  // success, hence the test before it is walked and freed.
  const int r = libusb_get_config_descriptor_by_value(dev, 1, &cfg);
  bool found = false;
  if (r == 0) {
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
      const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const auto& ep = alt.endpoint[e];
        // The low two bits of bmAttributes hold the transfer type. 512 is the bulk packet size of
        // a high-speed device; a full-speed link would show at most 64.
        found |= alt.bInterfaceNumber == 0 && ep.bEndpointAddress == kProbeBulkIn &&
                 (ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK && ep.wMaxPacketSize == 512;
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  report.check(found, "configuration 1: interface 0 with bulk IN 0x81 of 512 bytes", usb_error(r));
}

void check_strings(Report& report, libusb_device_handle* h, libusb_device* dev) {
  libusb_device_descriptor dd{};
  libusb_get_device_descriptor(dev, &dd);
  unsigned char manufacturer[128] = {}, product[128] = {};
  // String index 0 means that the device has no such string. The length then stays 0 and the check
  // below fails.
  const int m = dd.iManufacturer
                    ? libusb_get_string_descriptor_ascii(h, dd.iManufacturer, manufacturer, sizeof manufacturer)
                    : 0;
  const int p = dd.iProduct
                    ? libusb_get_string_descriptor_ascii(h, dd.iProduct, product, sizeof product)
                    : 0;
  report.check(m > 0 && p > 0, "manufacturer and product strings",
               format("'%s' / '%s'", reinterpret_cast<char*>(manufacturer),
                      reinterpret_cast<char*>(product)));
}

void check_commands(Report& report, libusb_device_handle* h) {
  ProbeCommands cmd(h);
  std::array<uint8_t, ProbeCommands::kStatusSize> block{};
  // error() returns a reference, so the detail shows the text that status() sets, whichever
  // argument is evaluated first.
  report.check(cmd.status(block), "status request answers 63 bytes", cmd.error());

  std::vector<std::vector<uint8_t>> values;
  const uint8_t ids[] = {kParamProduct};
  const bool got = cmd.read_params(ids, values);
  // Going through c_str() cuts the value at its first zero byte, so padding after the text does
  // not reach the comparison or the report.
  const std::string product = got ? std::string(values[0].begin(), values[0].end()).c_str() : "";
  report.check(got && std::count(product.begin(), product.end(), '-') == 2,
               "parameter read: product text has three parts", got ? product : cmd.error());

  // Sensor registers hold 8 bits behind a 32-bit wire value.
  std::vector<uint32_t> written(16), read_back(16, 0xFFFFFFFF);
  // Gives 0x5A, 0x7F, 0x10 and so on up to 0x71. The 16 values all differ, so swapped or repeated
  // registers show up, and none equals the 0xFFFFFFFF that read_back starts with.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint32_t>(0x5A ^ (i * 37)) & 0xFF;
  const bool wrote = cmd.write_registers(kSensorTarget, kScratchRegisters, written);
  // Reads only after a successful write; otherwise error() would no longer hold the reason the
  // write failed.
  const bool read = wrote && cmd.read_registers(kSensorTarget, kScratchRegisters, read_back);
  report.check(read && read_back == written, "register write and read back (16 registers)",
               read ? format("first %08x last %08x", read_back.front(), read_back.back()) : cmd.error());

  // A request code the camera does not know stalls endpoint 0; the next
  // request must work again (the stall is per transfer on a control pipe).
  uint8_t junk[4];
  const int r = cmd.in(0x7F, 0, junk);
  report.check(r == LIBUSB_ERROR_PIPE, "unknown class request stalls", usb_error(r));
  report.check(cmd.status(block), "endpoint 0 answers after the stall", cmd.error());
}


}  // namespace vexil::guest

int main(int argc, char** argv) {
  using namespace vexil::guest;
  const auto options = option_pairs(argc, argv);
  Report report(option(options, "--suite", "probe"));
  const std::string tty = option(options, "--control", "");
  ControlLine control(tty.empty() ? "/dev/null" : tty);
  // A silent control line is a note and not a failure, because many checks run without it. Those
  // that need the server test control.open() themselves and skip.
  if (!tty.empty() && !(control.open() && control.ok("ping"))) {
    report.note("no answer on the control line %s", tty.c_str());
  }

  auto where = wait_sysfs_usb(vexil::vcam::kVendorId, vexil::vcam::kProductId, std::chrono::seconds(15));
  if (!report.check(where.has_value(), "the kernel enumerated the camera",
                    where ? format("%s on %s", where->name.c_str(), sysfs_bus_driver(where->bus).c_str())
                          : std::string("no device in /sys/bus/usb/devices"))) {
    return report.finish();
  }
  {
    // The block ends this camera's life before check_unplug(), which opens a context of its own.
    // check_reenumeration() comes last in it because it leaves the handle stale.
    ProbeCamera camera(report, *where, true);
    if (!camera.ok()) return report.finish();
    check_descriptors(report, camera.device());
    check_strings(report, camera.handle(), camera.device());
    check_commands(report, camera.handle());
    // atoi() turns text that is not a number into 0. Nothing is read then, and the stream check
    // fails for want of packets.
    check_stream(report, camera.handle(), control, std::atoi(option(options, "--megabytes", "16").c_str()));
    check_stall(report, camera.handle(), control);
    check_reenumeration(report, camera.handle(), *where);
  }
  // Uses the address that check_reenumeration() stored in where, not the one found at the start.
  check_unplug(report, control, *where);
  return report.finish();
}
