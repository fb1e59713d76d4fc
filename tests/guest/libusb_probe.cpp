// vexil-guest-probe: runs inside the guest and talks to the virtual camera
// with plain libusb through the guest kernel's USB stack, without the
// library. It proves the route itself (enumeration, descriptors, class
// control transfers, stalls, bulk IN, cancellation) so that a failure of the
// library test can be told apart from a failure of the route.
//
//   vexil-guest-probe --suite NAME [--control TTY] [--megabytes N]

#include "control_line.h"
#include "guest_args.h"
#include "guest_report.h"
#include "probe_commands.h"
#include "stream_walker.h"
#include "sysfs_usb.h"
#include "vcam/vcam_device.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vexil::guest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kVendor = vexil::vcam::kVendorId;
constexpr uint16_t kProduct = vexil::vcam::kProductId;
constexpr uint8_t kBulkIn = vexil::vcam::kBulkInEndpoint;
constexpr uint8_t kParamProduct = 3;
constexpr uint8_t kSensorTarget = 1;
constexpr uint32_t kScratchRegisters = 0xB0;  // no meaning to the sensor

struct Args {
  std::string suite, control;
  int megabytes = 16;
};

Args parse_args(int argc, char** argv) {
  const auto o = option_pairs(argc, argv);
  return {option(o, "--suite", "probe"), option(o, "--control", ""),
          std::atoi(option(o, "--megabytes", "16").c_str())};
}

std::string usb_error(int r) { return r < 0 ? libusb_error_name(r) : std::to_string(r); }

struct DeviceList {
  libusb_device** list = nullptr;
  ssize_t count = 0;
  explicit DeviceList(libusb_context* ctx) { count = libusb_get_device_list(ctx, &list); }
  ~DeviceList() {
    if (list) libusb_free_device_list(list, 1);
  }
};

// Reads bulk IN for `bytes` (or until an error) and walks the stream.
struct BulkRun {
  uint64_t bytes = 0;
  double seconds = 0;
  int error = 0;
};
BulkRun read_stream(libusb_device_handle* h, StreamWalker& walker, uint64_t bytes) {
  BulkRun run;
  std::vector<uint8_t> buf(128 * 1024);
  const auto t0 = Clock::now();
  while (run.bytes < bytes) {
    int got = 0;
    run.error = libusb_bulk_transfer(h, kBulkIn, buf.data(), static_cast<int>(buf.size()), &got, 2000);
    walker.feed({buf.data(), static_cast<std::size_t>(got)});
    run.bytes += static_cast<uint64_t>(got);
    if (run.error) break;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

void check_descriptors(Report& report, libusb_device* dev) {
  libusb_device_descriptor dd{};
  libusb_get_device_descriptor(dev, &dd);
  report.check(dd.bcdUSB == 0x0200 && dd.bMaxPacketSize0 == 64 && dd.bNumConfigurations >= 1,
               "device descriptor: USB 2.0, 64-byte endpoint 0",
               format("bcdUSB=%04x ep0=%u configurations=%u", dd.bcdUSB, dd.bMaxPacketSize0,
                      dd.bNumConfigurations));
  libusb_config_descriptor* cfg = nullptr;
  const int r = libusb_get_config_descriptor_by_value(dev, 1, &cfg);
  bool found = false;
  if (r == 0) {
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
      const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const auto& ep = alt.endpoint[e];
        found |= alt.bInterfaceNumber == 0 && ep.bEndpointAddress == kBulkIn &&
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
  report.check(cmd.status(block), "status request answers 63 bytes", cmd.error());

  std::vector<std::vector<uint8_t>> values;
  const uint8_t ids[] = {kParamProduct};
  const bool got = cmd.read_params(ids, values);
  const std::string product = got ? std::string(values[0].begin(), values[0].end()).c_str() : "";
  report.check(got && std::count(product.begin(), product.end(), '-') == 2,
               "parameter read: product text has three parts", got ? product : cmd.error());

  // Sensor registers hold 8 bits behind a 32-bit wire value.
  std::vector<uint32_t> written(16), read_back(16, 0xFFFFFFFF);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint32_t>(0x5A ^ (i * 37)) & 0xFF;
  const bool wrote = cmd.write_registers(kSensorTarget, kScratchRegisters, written);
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

void check_stream(Report& report, libusb_device_handle* h, ControlLine& control, const Args& args) {
  ProbeCommands cmd(h);
  const uint64_t bytes = static_cast<uint64_t>(args.megabytes) << 20;
  libusb_clear_halt(h, kBulkIn);

  struct Pace {
    const char* name;
    const char* command;
  };
  const Pace paces[] = {{"wire-paced", "pace 40"}, {"unpaced", "pace 0"}};
  for (const Pace& pace : paces) {
    if (!control.open()) {
      report.skip(std::string("bulk stream ") + pace.name, "no control line to the server");
      continue;
    }
    if (!report.check(control.ok(pace.command), std::string("server accepts '") + pace.command + "'")) {
      continue;
    }
    if (!report.check(cmd.start_capture(0), std::string("capture start (") + pace.name + ")", cmd.error())) {
      continue;
    }
    StreamWalker walker;
    const BulkRun run = read_stream(h, walker, bytes);
    const bool stopped = cmd.stop_capture();
    report.check(run.error == 0 && walker.faults() == 0 && walker.packets() > 0,
                 format("bulk stream %s: %d MiB of whole, consecutive packets", pace.name, args.megabytes),
                 format("error=%s packets=%llu faults=%llu %s", usb_error(run.error).c_str(),
                        static_cast<unsigned long long>(walker.packets()),
                        static_cast<unsigned long long>(walker.faults()), walker.first_fault().c_str()));
    report.check(stopped, std::string("capture stop (") + pace.name + ")", cmd.error());
    if (run.error == 0 && run.seconds > 0) {
      report.figure(std::string("bulk MB/s ") + pace.name, "%.1f (%llu frames started)",
                    static_cast<double>(run.bytes) / run.seconds / 1e6,
                    static_cast<unsigned long long>(walker.frames_started()));
    }
    // Drain what the camera had in flight when it stopped.
    std::vector<uint8_t> drain(128 * 1024);
    int got = 0;
    for (int i = 0; i < 64 && libusb_bulk_transfer(h, kBulkIn, drain.data(),
                                                    static_cast<int>(drain.size()), &got, 300) == 0;
         ++i) {
    }
  }

  // With the stream stopped a read must time out, and the kernel cancels the
  // request on the device: the next command still works.
  std::vector<uint8_t> buf(4096);
  int got = -1;
  const auto t0 = Clock::now();
  const int r = libusb_bulk_transfer(h, kBulkIn, buf.data(), static_cast<int>(buf.size()), &got, 250);
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  report.check(r == LIBUSB_ERROR_TIMEOUT && got == 0 && ms >= 240 && ms < 2000,
               "bulk read without a stream times out", format("%s after %lld ms", usb_error(r).c_str(),
                                                              static_cast<long long>(ms)));
  std::array<uint8_t, ProbeCommands::kStatusSize> block{};
  report.check(cmd.status(block), "camera answers after the cancelled read", cmd.error());
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  Report report(args.suite);
  ControlLine control(args.control.empty() ? "/dev/null" : args.control);
  if (!args.control.empty() && !(control.open() && control.ok("ping"))) {
    report.note("no answer on the control line %s", args.control.c_str());
  }

  const auto on_bus = wait_sysfs_usb(kVendor, kProduct, std::chrono::seconds(15));
  if (!report.check(on_bus.has_value(), "the kernel enumerated the camera",
                    on_bus ? format("%s on %s", on_bus->name.c_str(), sysfs_bus_driver(on_bus->bus).c_str())
                           : std::string("no device in /sys/bus/usb/devices"))) {
    return report.finish();
  }

  libusb_context* ctx = nullptr;
  if (!report.check(libusb_init(&ctx) == 0, "libusb_init")) return report.finish();
  std::unique_ptr<libusb_context, void (*)(libusb_context*)> ctx_owner(ctx, libusb_exit);

  libusb_device* dev = nullptr;
  {
    DeviceList devices(ctx);
    for (ssize_t i = 0; i < devices.count; ++i) {
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(devices.list[i], &dd) == 0 && dd.idVendor == kVendor &&
          dd.idProduct == kProduct) {
        dev = libusb_ref_device(devices.list[i]);
        break;
      }
    }
  }
  if (!report.check(dev != nullptr, "libusb lists the camera")) return report.finish();
  std::unique_ptr<libusb_device, void (*)(libusb_device*)> dev_owner(dev, libusb_unref_device);
  report.check(libusb_get_bus_number(dev) == on_bus->bus &&
                   libusb_get_device_address(dev) == on_bus->address &&
                   libusb_get_port_number(dev) == on_bus->port &&
                   libusb_get_device_speed(dev) == LIBUSB_SPEED_HIGH,
               "libusb location and speed match the kernel's",
               format("bus %d port %d address %d speed %d (kernel: %d %d %d %d)",
                      libusb_get_bus_number(dev), libusb_get_port_number(dev),
                      libusb_get_device_address(dev), libusb_get_device_speed(dev), on_bus->bus,
                      on_bus->port, on_bus->address, on_bus->speed));
  check_descriptors(report, dev);

  libusb_device_handle* h = nullptr;
  int r = libusb_open(dev, &h);
  if (!report.check(r == 0, "libusb_open", usb_error(r))) return report.finish();
  std::unique_ptr<libusb_device_handle, void (*)(libusb_device_handle*)> h_owner(h, libusb_close);
  libusb_set_auto_detach_kernel_driver(h, 1);
  r = libusb_claim_interface(h, 0);
  if (!report.check(r == 0, "claim interface 0", usb_error(r))) return report.finish();

  check_strings(report, h, dev);
  check_commands(report, h);
  check_stream(report, h, control, args);
  libusb_release_interface(h, 0);
  return report.finish();
}
