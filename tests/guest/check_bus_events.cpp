// The camera leaving the bus: the interface reset (target 3), after which
// the kernel enumerates it at a new address and the library reopens it
// itself; an unplug while capturing, which must be reported and closed
// without hanging; and an unplug and replug with reconnecting on, after
// which the library reopens the camera and capture goes on.
#include "guest_checks.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace vexil::guest {
namespace {

// Each check drives the library through the session's record s.dev and compares its reports with
// what the kernel lists in sysfs, while s.server asks for the unplug and replug. The checks hand
// the session on: s.where holds the camera's last known place on the bus and s.open tells whether
// the record is open. check_unplug closes the camera and asks for its replug, and check_reconnect
// relies on that order. The reconnect callbacks gather their counts in g_reconnect, which
// run_until polls.
constexpr auto kCloseBound = std::chrono::seconds(15);
constexpr auto kReportBound = std::chrono::seconds(10);

// Proves that the handle still reaches the camera: one parameter read must succeed and its text
// equal the session's product name. strnlen stops at a zero byte or at the reported length, so the
// value needs no terminator.
bool product_readable(Session& s) {
  vexil_param_t p{};
  p.param_id = PARAM_PRODUCT;
  return vexil_param_batch_get(&s.dev, &p, 1) == 1 &&
         std::string(reinterpret_cast<const char*>(p.param_val),
                     strnlen(reinterpret_cast<const char*>(p.param_val), p.param_val_len)) == s.camera.product();
}

}  // namespace

// With target 3 the library must keep the record usable by itself; with target 0 the caller closes
// and opens again. Both stages refresh s.where, because the address may differ afterwards.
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
  // The departure is awaited first; otherwise the wait for the return could be met by the camera
  // that has not left yet.
  const bool left = wait_sysfs_usb_gone(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(5));
  const auto back = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(10));
  s.report.check(acknowledged == 1 && left && back.has_value(),
                 "a camera reset (target 0) is acknowledged, the camera leaves the bus and returns",
                 format("acknowledged %u, left %d, back at %d", acknowledged, left, back ? back->address : -1));
  // The old handle is given up even when the camera did not return, and s.open turns false before
  // the early exit so that it matches the closed record.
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
  // Results of 0 and above keep the loop going, so leftover frames and empty polls do not end it;
  // the first negative result or the deadline does.
  while (result >= 0 && Clock::now() < deadline) {
    vexil_frame_info_t info{};
    result = vexil_cap_get_frames(&s.dev, 1, buf.data(), static_cast<int>(buf.size()), &info);
  }
  // A result of -1 ends the loop too but fails the check: the loss must come with another negative
  // code.
  s.report.check(started && delivered == 5 && result < 0 && result != -1,
                 "unplug during capture is reported to the caller",
                 format("%d frames before, then result %d (%s)", delivered, result, vexil_error_name(result)));

  // Closing a device that is gone must finish, and release the record.
  auto closing = std::async(std::launch::async, [&s] { vexil_dev_close(&s.dev); });
  const bool closed = closing.wait_for(kCloseBound) == std::future_status::ready;
  // The order matters: while the close still runs, the other thread may be writing the handle, so
  // it is read only afterwards.
  s.report.check(closed && s.dev.handle == nullptr, "the unplugged camera closes cleanly",
                 closed ? std::string() : format("vexil_dev_close still running after %lld s",
                                                 static_cast<long long>(kCloseBound.count())));
  // The future from std::async waits for its thread on destruction, so returning would hang as
  // well. _Exit skips destructors; the report is finished first, and a finish of 0 still becomes
  // exit status 1.
  if (!closed) std::_Exit(s.report.finish() == 0 ? 1 : 4);  // the hung close cannot be joined
  s.open = false;
  s.server("camera replug");
}

}  // namespace vexil::guest

namespace vexil::guest {
namespace {

// What the callbacks of the reconnect check saw; they run on this thread.
struct ReconnectSeen {
  int losses = 0;
  int reconnections = 0;
  int other_errors = 0;
  int frames_before = 0;  // frames before the reconnection report
  int frames_after = 0;   // frames after it
  int first_after = -1;   // index of the first frame after it
};
ReconnectSeen g_reconnect;

void on_reconnect_frame(vexil_dev_t*, vexil_frame_t* frame) {
  ReconnectSeen& r = g_reconnect;
  // Frames count as before until the reconnection is reported, not until the loss, so those still
  // queued when the camera left fall on the earlier side.
  if (r.reconnections == 0) {
    ++r.frames_before;
    return;
  }
  if (r.frames_after++ == 0) r.first_after = frame->frame_info.frame_idx;
}

uint8_t on_reconnect_error(vexil_dev_t*, int code, int) {
  ReconnectSeen& r = g_reconnect;
  // A discarded frame is counted nowhere and so cannot fail the check; each code not named here
  // counts as another error and does.
  if (code == VEXIL_ERR_CAP_UNKNOWN)
    ++r.losses;
  else if (code == VEXIL_ERR_CAP_RECONNECTED)
    ++r.reconnections;
  else if (code != VEXIL_ERR_CAP_FRAME_DISCARD)
    ++r.other_errors;
  return 1;
}

// Runs the callbacks until `done` holds or `bound` passes.
template <typename Done>
bool run_until(Session& s, std::chrono::seconds bound, Done done) {
  // The condition is asked before the first wait and once more after the deadline, so one already
  // met returns at once and one met during the last wait still counts.
  const auto deadline = Clock::now() + bound;
  while (!done() && Clock::now() < deadline) vexil_cap_wait(&s.dev, 50);
  return done();
}

}  // namespace

void check_reconnect(Session& s) {
  // The unplug check closed the camera and had it replugged.
  const auto back = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(10));
  vexil_dev_t listed[4] = {};
  if (back && vexil_dev_list(listed, 4) == 1) {
    s.dev = listed[0];
    s.open = vexil_dev_open(&s.dev) == &s.dev;
  }
  if (!s.needs_open("reconnect after an unplug")) return;
  s.where = *back;
  // Cleared before the callbacks are set, so that counts from an earlier run cannot satisfy
  // run_until.
  g_reconnect = {};
  vexil_cap_set_frame_buffer(&s.dev, nullptr, 20 * VEXIL_FRAME_BUFFER_UNIT);
  vexil_cap_set_callback_on_frame_ready(&s.dev, on_reconnect_frame);
  vexil_cap_set_callback_on_error(&s.dev, on_reconnect_error);
  const bool armed = vexil_dev_set_reconnect(&s.dev, 20000) == 1;
  const bool started = vexil_cap_start(&s.dev) == 1;
  const bool flowing = started && run_until(s, kReportBound, [] { return g_reconnect.frames_before >= 10; });
  if (!s.server("camera unplug")) return;
  const bool lost = run_until(s, kReportBound, [] { return g_reconnect.losses > 0; });
  const bool left = wait_sysfs_usb_gone(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(5));
  // The capture must still count as ongoing although the camera is gone, which is why reconnecting
  // is armed before the start.
  s.report.check(armed && flowing && lost && left && vexil_cap_is_ongoing(&s.dev) == 1,
                 "a camera that leaves the bus is reported and looked for",
                 format("armed %d, %d frames, lost %d, left the bus %d", armed, g_reconnect.frames_before, lost,
                        left));

  if (!s.server("camera replug")) return;
  const bool again = run_until(s, std::chrono::seconds(30), [] { return g_reconnect.frames_after >= 10; });
  const auto now_at = wait_sysfs_usb(vcam::kVendorId, vcam::kProductId, std::chrono::seconds(1));
  vexil_cap_health_t h{};
  h.size = sizeof h;
  vexil_cap_get_health(&s.dev, &h);
  // Exactly one loss and one reconnection may be reported, so a repeated report fails. The
  // record's address must match the kernel's, which shows that the library updated s.dev itself;
  // the index of the first frame is only printed.
  s.report.check(again && g_reconnect.reconnections == 1 && g_reconnect.losses == 1 &&
                     g_reconnect.other_errors == 0 && h.connection == 2 && now_at &&
                     s.dev.usb_addr == now_at->address && product_readable(s),
                 "the library reopens the returned camera itself and capture goes on",
                 format("reconnections %d, losses %d, other errors %d, %d frames after (first index %d), "
                        "connection %u, record address %u, kernel address %d",
                        g_reconnect.reconnections, g_reconnect.losses, g_reconnect.other_errors,
                        g_reconnect.frames_after, g_reconnect.first_after, h.connection, s.dev.usb_addr,
                        now_at ? now_at->address : -1));
  if (now_at) s.where = *now_at;
  vexil_cap_stop(&s.dev);
  auto closing = std::async(std::launch::async, [&s] { vexil_dev_close(&s.dev); });
  const bool closed = closing.wait_for(kCloseBound) == std::future_status::ready;
  s.report.check(closed && s.dev.handle == nullptr, "the reconnected camera closes cleanly", "");
  if (!closed) std::_Exit(s.report.finish() == 0 ? 1 : 4);
  s.open = false;
}

}  // namespace vexil::guest
