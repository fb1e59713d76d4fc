// The ring of capture transfers through the real USB backend, seen from a
// capture callback of the test's own at the transport level.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_camera.h"
#include "test_usb_support.h"
#include "vcam/stream_format.h"

namespace vx::usbtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every capture event, as the callback saw it.
class Events {
 public:
  struct Event {
    int status;
    int len;
    const uint8_t *buffer;
    Clock::duration at;  // since start()
    uint8_t first[2];
  };

  // Raises the ring's stop flag on the first error, as a capture engine does.
  bool abort_on_error = false;

  void start() {
    std::lock_guard lock(mutex_);
    started_ = Clock::now();
  }
  static void on_event(vexil_ll_t *ll, int status, uint8_t *data, int len, void *ctx) {
    auto *self = static_cast<Events *>(ctx);
    if (self->abort_on_error && status != 0) vexil_ll_cap_abort(ll);
    std::lock_guard lock(self->mutex_);
    Event e{status, len, data, Clock::now() - self->started_, {}};
    if (len >= 2) std::copy_n(data, 2, e.first);
    self->events_.push_back(e);
    self->changed_.notify_all();
  }
  // Waits until `pred` holds for the events so far.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  static std::size_t count(const std::vector<Event> &events, int status) {
    std::size_t n = 0;
    for (const Event &e : events) n += e.status == status;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;  // guarded by mutex_
  Clock::time_point started_;  // guarded by mutex_
};

class Capture : public UsbTest {
 protected:
  void TearDown() override {
    vexil_ll_dev_close(&ll_);
    UsbTest::TearDown();
  }
  void open(const char *setting) {
    use_cameras(setting);
    ASSERT_EQ(vexil_ll_dev_open(&ll_), &ll_);
  }
  bool start() {
    events_.start();
    return vexil_ll_cap_start(&ll_, 0, Events::on_event, &events_);
  }
  // Nothing more reaches the callback for a while.
  bool stays_quiet(std::chrono::milliseconds span = 300ms) {
    const std::size_t before = events_.all().size();
    return !events_.wait([&](const auto &e) { return e.size() > before; }, span);
  }

  vexil_ll_t ll_{};
  Events events_;
};

constexpr int kRing = 32;

TEST_P(Capture, DataReachesTheCallbackUntilStopCancelsTheRing) {
  open("fast");
  ASSERT_TRUE(start());
  ASSERT_TRUE(events_.wait([](const auto &e) { return Events::count(e, 0) >= 40; }));
  const Events::Event first = events_.all().front();
  EXPECT_EQ(first.status, 0);
  EXPECT_GT(first.len, 0);
  EXPECT_EQ(first.first[0], vexil::vcam::kStreamMagic0);
  EXPECT_EQ(first.first[1], vexil::vcam::kStreamMagic1);
  EXPECT_TRUE(camera(0).streaming());

  EXPECT_TRUE(vexil_ll_cap_stop(&ll_));
  const std::vector<Events::Event> seen = events_.all();
  const std::size_t cancelled = Events::count(seen, -3);
  EXPECT_GE(cancelled, 1u);  // all that were in flight; some may have come back with data first
  EXPECT_LE(cancelled, static_cast<std::size_t>(kRing));
  EXPECT_TRUE(stays_quiet());  // nothing was submitted again
  EXPECT_FALSE(camera(0).streaming());
  const std::vector<std::string> wire = briefs(commands());
  ASSERT_GE(wire.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(wire.end() - 2, wire.end()), (std::vector<std::string>{"OUT C2:5 1", "IN B0:0 63"}));
}

TEST_P(Capture, StopOfASilentCameraCancelsAllThirtyTwo) {
  open("fault=silence@frame:0");
  ASSERT_TRUE(start());
  EXPECT_TRUE(stays_quiet(100ms));
  EXPECT_TRUE(vexil_ll_cap_stop(&ll_));
  std::vector<Events::Event> seen = events_.all();
  EXPECT_EQ(Events::count(seen, -3), static_cast<std::size_t>(kRing));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRing));
  EXPECT_TRUE(stays_quiet());
  EXPECT_EQ(count_of(log(), "[usb_ll_cap_stop] trans["), static_cast<std::size_t>(kRing));

  // The ring is idle again: a new start submits all 32 anew.
  events_.clear();
  ASSERT_TRUE(start());
  EXPECT_EQ(count_of(log(), "[usb_ll_cap_start] trans[31] issue: txlen=131072\n"), 2u);
  EXPECT_EQ(count_of(log(), "issue failed"), 0u);
}

TEST_P(Capture, SilenceTimesTheTransfersOutOneByOne) {
  open("fault=silence@frame:0");
  ASSERT_TRUE(start());
  ASSERT_TRUE(events_.wait([](const auto &e) { return !e.empty(); }, 5s));
  // Slot 0 waits 2 s, slot 1 4 s, and slot 0 again 2 s: until 3.5 s after
  // the start only slot 0 has timed out.
  const auto until = Clock::now() + (3500ms - events_.all()[0].at);
  EXPECT_FALSE(events_.wait([](const auto &e) { return e.size() > 1; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
  const std::vector<Events::Event> seen = events_.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, VEXIL_ERR_CAP_TIMEOUT);
  EXPECT_EQ(seen[0].len, 0);
  EXPECT_GE(seen[0].at, 1900ms);
  const std::string text = log();
  EXPECT_NE(text.find("[on_usb_trans_event] trans[0] timeout (last_tx=0)\n"), std::string::npos);
  EXPECT_NE(text.find("[on_usb_trans_event] trans[0] issue: size=131072 \n"), std::string::npos);
  EXPECT_TRUE(vexil_ll_cap_stop(&ll_));
}

TEST_P(Capture, StallIsReportedAndTheNextStartClearsTheHalt) {
  open("fault=stall@frame:0");
  events_.abort_on_error = true;
  ASSERT_TRUE(start());
  ASSERT_TRUE(events_.wait([](const auto &e) { return Events::count(e, VEXIL_ERR_CAP_STALL) > 0; }));
  EXPECT_TRUE(camera(0).bulk_halted());
  EXPECT_TRUE(vexil_ll_cap_stop(&ll_));
  EXPECT_NE(log().find("[WRN] [on_usb_trans_event] trans["), std::string::npos);

  forget_recorded();
  events_.clear();
  events_.abort_on_error = false;
  ASSERT_TRUE(start());
  const std::vector<Wire> wire = recorded();
  ASSERT_GE(wire.size(), 3u);
  // CLEAR_FEATURE(ENDPOINT_HALT) on 0x81 before the start command.
  EXPECT_EQ(wire[0].type, 0x02);
  EXPECT_EQ(wire[0].request, 0x01);
  EXPECT_EQ(wire[0].value, 0);
  EXPECT_EQ(wire[1].brief(), "OUT C2:4 4");
  EXPECT_FALSE(camera(0).bulk_halted());
  EXPECT_TRUE(events_.wait([](const auto &e) { return Events::count(e, 0) > 0; }));
  EXPECT_TRUE(vexil_ll_cap_stop(&ll_));
}

TEST_P(Capture, ARefusedStartLeavesNoTransferInFlight) {
  open("fault=fail:not now@next");
  EXPECT_FALSE(start());
  // Every transfer came back cancelled before start returned, and none went out again.
  std::vector<Events::Event> seen = events_.all();
  EXPECT_EQ(Events::count(seen, -3), static_cast<std::size_t>(kRing));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRing));
  EXPECT_TRUE(stays_quiet());
  const std::string text = log();
  EXPECT_NE(text.find("[usb_ll_check_last_cmd] not now\n"), std::string::npos);
  EXPECT_NE(text.find("[WRN] [usb_ll_cap_start] vexil_ll_cap_start failed\n"), std::string::npos);
  EXPECT_EQ(briefs(commands()), (std::vector<std::string>{"OUT C2:4 4", "IN B0:0 63"}));
}

TEST_P(Capture, CloseCancelsARingThatWasOnlyAborted) {
  open("fault=silence@frame:0");
  ASSERT_TRUE(start());
  vexil_ll_cap_abort(&ll_);  // no stop command: the transfers stay in flight
  EXPECT_TRUE(stays_quiet(100ms));
  vexil_ll_dev_close(&ll_);
  EXPECT_EQ(ll_.priv, nullptr);
  EXPECT_EQ(Events::count(events_.all(), -3), static_cast<std::size_t>(kRing));
  EXPECT_EQ(log().find("still in flight"), std::string::npos);
}

// Without udevd, libusb reports a camera that left the bus by cancelling
// its transfers; the stand-in can do the same.
using LossAsCancel = Capture;

TEST_P(LossAsCancel, ACancellationNoStopAskedForReportsALostCamera) {
  standin().set_loss_as_cancel(1);
  open("fault=silence@frame:0");  // the whole ring waits
  ASSERT_TRUE(start());
  camera(0).unplug();
  // Then one more when the last of them fails to go out again.
  ASSERT_TRUE(events_.wait([](const auto &e) { return Events::count(e, VEXIL_ERR_CAP_UNKNOWN) > kRing; }));
  EXPECT_EQ(Events::count(events_.all(), -3), 0u);
  EXPECT_EQ(count_of(log(), "] cancelled unasked: device lost (last_tx=0)\n"), static_cast<std::size_t>(kRing));
  EXPECT_FALSE(vexil_ll_cap_stop(&ll_));  // the camera is gone
}

// A camera whose 32 packets fill the whole ring at once and that leaves the
// bus on the first completion: every resubmission fails and no transfer is
// left to come back with an error.
TEST_P(LossAsCancel, ARingThatRunsDryWithoutAStopReportsALostCamera) {
  auto *fake = new vexil::standin::test::FakeCamera(1, 1, 2);
  adopt_camera(fake);
  uint8_t last_req = 0, last_val = 0;
  fake->respond([&](std::span<const uint8_t, 8> setup, std::span<uint8_t> data) -> vexil::vcam::TransferResult {
    if (setup[1] == 0xB0) {  // the status block acknowledges the last command
      std::fill(data.begin(), data.end(), uint8_t{0});
      if (data.size() >= 3) {
        data[1] = last_req;
        data[2] = last_val;
      }
    } else {
      last_req = setup[1];
      last_val = setup[2];
    }
    return {vexil::vcam::Outcome::Ok, data.size()};
  });
  ASSERT_EQ(vexil_ll_dev_open(&ll_), &ll_);
  struct Unplug {
    vexil::standin::test::FakeCamera *camera;
    Events *events;
    static void on_event(vexil_ll_t *ll, int status, uint8_t *data, int len, void *ctx) {
      auto *self = static_cast<Unplug *>(ctx);
      if (status == 0) self->camera->set_attached(false);
      Events::on_event(ll, status, data, len, self->events);
    }
  };
  static Unplug unplug;  // outlives the test body: the handle closes in TearDown
  unplug = {fake, &events_};
  events_.start();
  ASSERT_TRUE(vexil_ll_cap_start(&ll_, 0, Unplug::on_event, &unplug));
  fake->queue_packets(kRing, std::vector<uint8_t>(512, 0x5A));  // all at once: one look fills the ring
  ASSERT_TRUE(events_.wait([](const auto &e) { return Events::count(e, VEXIL_ERR_CAP_UNKNOWN) > 0; }));
  EXPECT_NE(log().find("[WRN] [on_usb_trans_event] no transfer left in flight: device lost\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Buses, Capture, kBuses, bus_name);
INSTANTIATE_TEST_SUITE_P(Buses, LossAsCancel, ::testing::Values(Bus::Standin), bus_name);

}  // namespace
}  // namespace vx::usbtest
