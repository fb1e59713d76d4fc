// The camera leaving the bus: the interface reset (target 3), after which
// the kernel enumerates it at a new address and the library reopens it
// itself, and an unplug while capturing, which must be reported and closed
// without hanging.
#include "guest_checks.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace vexil::guest {
namespace {

constexpr auto kCloseBound = std::chrono::seconds(15);
constexpr auto kReportBound = std::chrono::seconds(10);

bool product_readable(Session& s) {
  vexil_param_t p{};
  p.param_id = PARAM_PRODUCT;
  return vexil_param_batch_get(&s.dev, &p, 1) == 1 &&
         std::string(reinterpret_cast<const char*>(p.param_val),
                     strnlen(reinterpret_cast<const char*>(p.param_val), p.param_val_len)) == s.camera.product();
}

}  // namespace

void check_reset(Session& s) {
  if (!s.needs_open("interface reset (target 3)")) return;
  const int before = s.where.address;
  const uint8_t result = vexil_dev_reset(&s.dev, 3);
  const auto after = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(10), before);
  s.report.check(after.has_value() && after->bus == s.where.bus && after->port == s.where.port,
                 "after the interface reset the kernel enumerates the camera at a new address",
                 after ? format("address %d -> %d", before, after->address) : std::string("still at the old address"));
  s.report.check(result == 1 && s.dev.handle != nullptr && product_readable(s),
                 "the library reopens the camera itself and it answers",
                 format("vexil_dev_reset returned %u, record address %u", result, s.dev.usb_addr));
  if (!after) return;
  s.where = *after;
  vexil_dev_t listed[4] = {};
  const int n = vexil_dev_list(listed, 4);
  s.report.check(n == 1 && listed[0].usb_addr == after->address, "vexil_dev_list shows the new address",
                 format("n=%d address %u", n, listed[0].usb_addr));

  // Target 0 restarts the whole camera: it is acknowledged, the camera
  // leaves the bus and comes back; the application closes and opens again.
  const uint8_t acknowledged = vexil_dev_reset(&s.dev, 0);
  const bool left = wait_sysfs_usb_gone(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(5));
  const auto back = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(10));
  s.report.check(acknowledged == 1 && left && back.has_value(),
                 "a camera reset (target 0) is acknowledged, the camera leaves the bus and returns",
                 format("acknowledged %u, left %d, back at %d", acknowledged, left, back ? back->address : -1));
  vexil_dev_close(&s.dev);
  s.open = false;
  if (!back) return;
  s.where = *back;
  vexil_dev_t again[4] = {};
  if (vexil_dev_list(again, 4) == 1) {
    s.dev = again[0];
    s.open = vexil_dev_open(&s.dev) == &s.dev;
  }
  s.report.check(s.open && product_readable(s), "the restarted camera opens again",
                 format("address %u", s.dev.usb_addr));
}

void check_unplug(Session& s) {
  if (!s.needs_open("unplug while capturing")) return;
  std::vector<uint8_t> buf(s.camera.frame_length());
  vexil_cap_set_callback_on_error(&s.dev, nullptr);
  vexil_cap_set_frame_buffer(&s.dev, nullptr, 20 * VEXIL_FRAME_BUFFER_UNIT);
  const bool started = vexil_cap_start(&s.dev) == 1;
  int delivered = 0;
  for (int i = 0; started && i < 5; ++i) {
    vexil_frame_info_t info{};
    if (vexil_cap_get_frames(&s.dev, 1, buf.data(), static_cast<int>(buf.size()), &info) == 1) ++delivered;
  }
  if (!s.server("camera unplug")) return;

  // Frames already received may still come out; then the loss must show.
  int result = 1;
  const auto deadline = Clock::now() + kReportBound;
  while (result >= 0 && Clock::now() < deadline) {
    vexil_frame_info_t info{};
    result = vexil_cap_get_frames(&s.dev, 1, buf.data(), static_cast<int>(buf.size()), &info);
  }
  s.report.check(started && delivered == 5 && result < 0 && result != -1,
                 "unplug during capture is reported to the caller",
                 format("%d frames before, then result %d (%s)", delivered, result, vexil_error_name(result)));

  // Closing a device that is gone must finish, and release the record.
  auto closing = std::async(std::launch::async, [&s] { vexil_dev_close(&s.dev); });
  const bool closed = closing.wait_for(kCloseBound) == std::future_status::ready;
  s.report.check(closed && s.dev.handle == nullptr, "the unplugged camera closes cleanly",
                 closed ? std::string() : format("vexil_dev_close still running after %lld s",
                                                 static_cast<long long>(kCloseBound.count())));
  if (!closed) std::_Exit(s.report.finish() == 0 ? 1 : 4);  // the hung close cannot be joined
  s.open = false;
  s.server("camera replug");
}

}  // namespace vexil::guest
