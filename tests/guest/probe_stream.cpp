// The probe's bulk IN checks: whole packets at wire pacing and unpaced, a
// read that times out and is cancelled, a stalled endpoint and its halt
// cleared.
#include "probe_checks.h"
#include "probe_commands.h"

#include <array>
#include <vector>

namespace vexil::guest {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransfer = 128 * 1024;

// Reads what the camera still had in flight when it stopped streaming.
void drain(libusb_device_handle* h) {
  // Stops at the first transfer that fails, normally the 300 ms timeout of an endpoint gone quiet.
  // The 64 rounds limit it to 8 MiB if the camera never stops.
  std::vector<uint8_t> buf(kTransfer);
  int got = 0;
  for (int i = 0; i < 64 && libusb_bulk_transfer(h, kProbeBulkIn, buf.data(), static_cast<int>(buf.size()),
                                                  &got, 300) == 0;
       ++i) {
  }
}

std::string walk_detail(const BulkRun& run, const StreamWalker& walker) {
  return format("error=%s packets=%llu faults=%llu %s", usb_error(run.error).c_str(),
                static_cast<unsigned long long>(walker.packets()),
                static_cast<unsigned long long>(walker.faults()), walker.first_fault().c_str());
}

}  // namespace

BulkRun read_stream(libusb_device_handle* h, StreamWalker& walker, uint64_t bytes, unsigned timeout_ms) {
  BulkRun run;
  std::vector<uint8_t> buf(kTransfer);
  const auto t0 = Clock::now();
  // The target is tested between transfers, so the total can pass it by almost one transfer.
  while (run.bytes < bytes) {
    int got = 0;
    run.error = libusb_bulk_transfer(h, kProbeBulkIn, buf.data(), static_cast<int>(buf.size()), &got, timeout_ms);
    // A failed transfer can still have delivered data, so it is walked and counted before the
    // error ends the loop.
    walker.feed({buf.data(), static_cast<std::size_t>(got)});
    run.bytes += static_cast<uint64_t>(got);
    if (run.error) break;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

void check_stream(Report& report, libusb_device_handle* h, ControlLine& control, int megabytes) {
  ProbeCommands cmd(h);
  const uint64_t bytes = static_cast<uint64_t>(megabytes) << 20;
  // Starts from a known endpoint state, since clearing a halt also resets the data toggle. The
  // result is not needed.
  libusb_clear_halt(h, kProbeBulkIn);

  struct Pace {
    const char* name;
    const char* command;
  };
  for (const Pace pace : {Pace{"wire-paced", "pace 40"}, Pace{"unpaced", "pace 0"}}) {
    if (!control.open()) {
      report.skip(std::string("bulk stream ") + pace.name, "no control line to the server");
      continue;
    }
    // The short circuit starts the capture only once the server has taken the pace.
    if (!report.check(control.ok(pace.command), std::string("server accepts '") + pace.command + "'") ||
        !report.check(cmd.start_capture(0), std::string("capture start (") + pace.name + ")", cmd.error())) {
      continue;
    }
    StreamWalker walker;
    const BulkRun run = read_stream(h, walker, bytes);
    // Stopped whatever the read returned, since drain() below needs a camera that no longer
    // streams.
    const bool stopped = cmd.stop_capture();
    report.check(run.error == 0 && walker.faults() == 0 && walker.packets() > 0,
                 format("bulk stream %s: %d MiB of whole, consecutive packets", pace.name, megabytes),
                 walk_detail(run, walker));
    report.check(stopped, std::string("capture stop (") + pace.name + ")", cmd.error());
    // A broken run gives no figure. For a full one, 16 MiB in 0.5 s prints as 33.6 MB/s.
    if (run.error == 0 && run.seconds > 0) {
      report.figure(std::string("probe bulk IN ") + pace.name, "%.1f MB/s (camera at its frame rate)",
                    static_cast<double>(run.bytes) / run.seconds / 1e6);
    }
    // Packets left over would reach the next round's walker, or let the timeout check below
    // receive data.
    drain(h);
  }
  // Puts the server back to the wire pace for the checks that follow.
  control.ok("pace 40");

  // With the stream stopped a read must time out, and the kernel cancels the
  // request on the device: the next command still works.
  std::vector<uint8_t> buf(4096);
  // Starts at -1 so that the 0 expected below must have been written by libusb.
  int got = -1;
  const auto t0 = Clock::now();
  const int r = libusb_bulk_transfer(h, kProbeBulkIn, buf.data(), static_cast<int>(buf.size()), &got, 250);
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  // The lower bound leaves 10 ms of slack under the 250 ms timeout; the upper one catches a
  // cancellation that drags on.
  report.check(r == LIBUSB_ERROR_TIMEOUT && got == 0 && ms >= 240 && ms < 2000,
               "bulk read without a stream times out",
               format("%s after %lld ms", usb_error(r).c_str(), static_cast<long long>(ms)));
  std::array<uint8_t, ProbeCommands::kStatusSize> block{};
  report.check(cmd.status(block), "camera answers after the cancelled read", cmd.error());
}

void check_stall(Report& report, libusb_device_handle* h, ControlLine& control) {
  if (!control.open()) {
    report.skip("stalled bulk endpoint", "no control line to the server");
    return;
  }
  ProbeCommands cmd(h);
  StreamWalker before;
  const bool started = cmd.start_capture(0);
  // Shows that data flows before the fault, so that the later error can be put down to the stall.
  const BulkRun first = started ? read_stream(h, before, 1 << 20) : BulkRun{};
  const bool armed = control.ok("camera fault stall@nextframe");
  StreamWalker during;
  // The 64 MiB limit ends the read even if the stall never comes; error is then 0 and the check
  // fails.
  const BulkRun stalled = armed ? read_stream(h, during, 64u << 20) : BulkRun{};
  // The stop command travels over endpoint 0, so it has to work while the bulk endpoint is still
  // halted.
  const bool stopped = cmd.stop_capture();
  report.check(started && first.error == 0 && armed && stalled.error == LIBUSB_ERROR_PIPE && stopped,
               "a halted bulk endpoint stalls the read; endpoint 0 still works",
               format("started=%d armed=%d read: %s, stop=%d %s", started, armed, usb_error(stalled.error).c_str(),
                      stopped, cmd.error().c_str()));

  // Has to come before the next read, as a halted endpoint keeps answering with a stall until the
  // halt is cleared.
  const int cleared = libusb_clear_halt(h, kProbeBulkIn);
  // A new walker carries nothing over from the interrupted stream, so its faults belong to the
  // resumed one alone.
  StreamWalker after;
  const bool restarted = cmd.start_capture(0);
  const BulkRun resumed = restarted ? read_stream(h, after, 1 << 20) : BulkRun{};
  cmd.stop_capture();
  // Leaves the endpoint empty for whichever check comes next.
  drain(h);
  report.check(cleared == 0 && restarted && resumed.error == 0 && after.faults() == 0,
               "after CLEAR_FEATURE(HALT) the stream flows again",
               format("clear_halt %s, %s", usb_error(cleared).c_str(), walk_detail(resumed, after).c_str()));
}

}  // namespace vexil::guest
