// The stand-in behaves as libusb does, seen through plain libusb calls:
// completions, time-outs, cancellation, stalls, cameras leaving the bus.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_camera.h"
#include "standin_control.h"

namespace {

using vexil::standin::test::FakeCamera;
using vexil::vcam::Outcome;
using vexil::vcam::TransferResult;
using namespace std::chrono_literals;

// What the completion callbacks saw.
struct Completions {
  // The thread id is kept so that tests can check where a callback ran, not only what it reported.
  struct Entry {
    libusb_transfer_status status;
    int actual;
    std::thread::id thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;  // guarded by mu

  // Runs inside event handling, on whichever thread does that. The transfer's user_data must point
  // to a Completions that outlives the transfer's completion. Status and length are copied here
  // because a transfer may be reused or freed once its callback returns.
  static void LIBUSB_CALL on_done(libusb_transfer *t) {
    auto *self = static_cast<Completions *>(t->user_data);
    std::lock_guard lock(self->mu);
    self->entries.push_back({t->status, t->actual_length, std::this_thread::get_id()});
    self->cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return entries.size();
  }
  // For tests where another thread handles events; it only waits and handles none itself. With no
  // event thread running it would sit out the limit and return false, so single-threaded tests use
  // drain instead.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return entries.size() >= n; });
  }
  // Returns a copy, so the caller can read it after the lock is released. An index past the end
  // throws std::out_of_range.
  Entry at(std::size_t i) {
    std::lock_guard lock(mu);
    return entries.at(i);
  }
};

// Handles events of a context on its own thread until stopped, as a
// libusb-based backend's event thread does.
class EventThread {
 public:
  // The thread starts during construction and reads stop_ at once, which works because stop_ is
  // declared, and so initialised, before thread_.
  explicit EventThread(libusb_context *ctx)
      : thread_([this, ctx] {
          while (!std::atomic_ref<int>(stop_).load()) {
            // The time-out is set afresh each round. Passing &stop_ lets libusb end the 60 s wait
            // when the flag changes, rather than leaving the loop condition to find out a minute
            // later.
            timeval tv{60, 0};
            libusb_handle_events_timeout_completed(ctx, &tv, &stop_);
          }
        }) {}
  ~EventThread() { stop(); }
  std::thread::id id() const { return thread_.get_id(); }
  // True when the thread noticed the flag (the wait is 60 s per call).
  bool stop() {
    // A second call, such as the destructor's after a test has already stopped the thread, finds
    // nothing to join and reports success.
    if (!thread_.joinable()) return true;
    std::atomic_ref<int>(stop_).store(1);
    // The join runs on a helper thread so that it can be timed. The future from std::async waits
    // for its task when destroyed, so even a false result is returned only after the event thread
    // has ended.
    auto joined = std::async(std::launch::async, [this] { thread_.join(); });
    return joined.wait_for(5s) == std::future_status::ready;
  }

 private:
  int stop_ = 0;
  std::thread thread_;
};

// Handles events on the calling thread until n completions have been seen in total, not n more: a
// second round in the same test passes 2. It gives up after 500 rounds of up to 20 ms, about 10 s,
// without reporting it, so callers check the count afterwards.
void drain(libusb_context *ctx, Completions &done, std::size_t n) {
  for (int i = 0; i < 500 && done.count() < n; ++i) {
    timeval tv{0, 20000};
    libusb_handle_events_timeout(ctx, &tv);
  }
}

class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus must report 0 cameras first, so that the adopted one is at index 0, where open_first
    // and the unplug tests expect it.
    ASSERT_EQ(vexil_standin_set_cameras(""), 0);
    auto camera = std::make_unique<FakeCamera>(1, 4, 7);
    // The raw pointer is taken before release() empties the unique_ptr. From the adoption on, the
    // fixture only borrows the camera and must not delete it.
    camera_ = camera.get();  // the bus owns it
    ASSERT_EQ(vexil_standin_adopt_camera(camera.release()), 0);
    vexil_standin_recorder_clear();
    ASSERT_EQ(libusb_init(&ctx_), 0);
    handle_ = open_first(ctx_);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    // Transfers go before the handle they refer to, and the handle before its context. Freeing
    // them does not touch the test's own buffers, which are already gone by now, since bulk_in
    // leaves the free-buffer flag unset.
    for (libusb_transfer *t : transfers_) libusb_free_transfer(t);
    if (handle_ != nullptr) libusb_close(handle_);
    libusb_exit(ctx_);
    vexil_standin_set_cameras("");
  }

  // Opens the first listed device without claiming anything, so tests can check claims themselves.
  // Null means that the bus was empty or the open failed.
  static libusb_device_handle *open_first(libusb_context *ctx) {
    libusb_device **list = nullptr;
    libusb_device_handle *h = nullptr;
    if (libusb_get_device_list(ctx, &list) > 0) libusb_open(list[0], &h);
    libusb_free_device_list(list, 1);
    return h;
  }

  // Prepares a read from endpoint 0x81 but does not submit it. The fixture frees the transfer in
  // TearDown, whereas done and buf stay with the test and must live until the transfer has
  // completed. A timeout_ms of 0 means no time limit.
  libusb_transfer *bulk_in(Completions &done, std::vector<uint8_t> &buf, unsigned timeout_ms) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    transfers_.push_back(t);
    libusb_fill_bulk_transfer(t, handle_, 0x81, buf.data(), static_cast<int>(buf.size()), Completions::on_done,
                              &done, timeout_ms);
    return t;
  }

  FakeCamera *camera_ = nullptr;
  libusb_context *ctx_ = nullptr;
  libusb_device_handle *handle_ = nullptr;
  std::vector<libusb_transfer *> transfers_;
};

TEST_F(Standin, ListsCamerasInBusOrderWithTheirIdentity) {
  // The second camera differs in bus, port, address and speed, so a mix-up of the two entries
  // shows in each of those checks.
  vexil_standin_adopt_camera(new FakeCamera(2, 1, 9, vexil::vcam::Speed::Full));
  libusb_device **list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
  // The list has one more slot than the returned count, a null that ends it.
  EXPECT_EQ(list[2], nullptr);
  struct {
    uint8_t bus, port, address;
    int speed;
  } expected[] = {{1, 4, 7, LIBUSB_SPEED_HIGH}, {2, 1, 9, LIBUSB_SPEED_FULL}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(libusb_get_bus_number(list[i]), expected[i].bus);
    EXPECT_EQ(libusb_get_port_number(list[i]), expected[i].port);
    EXPECT_EQ(libusb_get_device_address(list[i]), expected[i].address);
    EXPECT_EQ(libusb_get_device_speed(list[i]), expected[i].speed);
    libusb_device_descriptor desc{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &desc), 0);
    EXPECT_EQ(desc.idVendor, vexil::vcam::kVendorId);
    EXPECT_EQ(desc.idProduct, vexil::vcam::kProductId);
    EXPECT_EQ(desc.bNumConfigurations, 1);
  }
  libusb_config_descriptor *config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &config), 0);
  EXPECT_EQ(config->bConfigurationValue, 1);
  ASSERT_EQ(config->bNumInterfaces, 1);
  ASSERT_EQ(config->interface[0].num_altsetting, 1);
  const libusb_interface_descriptor &alt = config->interface[0].altsetting[0];
  ASSERT_EQ(alt.bNumEndpoints, 2);
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, 512);
  libusb_free_config_descriptor(config);
  // The second argument is an index, not a configuration value: index 0 holds configuration value
  // 1, and index 1 does not exist.
  EXPECT_EQ(libusb_get_config_descriptor(list[0], 1, &config), LIBUSB_ERROR_NOT_FOUND);
  libusb_free_device_list(list, 1);

  // With the camera on bus 1 gone, the one on bus 2 moves up to the first place in a newly fetched
  // list.
  ASSERT_EQ(vexil_standin_unplug(0), 0);
  ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
  EXPECT_EQ(libusb_get_bus_number(list[0]), 2);
  libusb_free_device_list(list, 1);
}

TEST_F(Standin, ControlTransfersReachTheCameraAndAreRecorded) {
  // Bit 0x80 of the first setup byte marks a device-to-host request. Only then is data filled,
  // with 1, 2, 3 and so on, so a 63-byte read ends in 63 at index 62. A write just reports all its
  // bytes as taken.
  camera_->respond([](std::span<const uint8_t, 8> setup, std::span<uint8_t> data) -> TransferResult {
    if (setup[0] & 0x80)
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    return {Outcome::Ok, data.size()};
  });
  uint8_t block[11] = {1, 0, 0, 0, 0, 4, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(libusb_control_transfer(handle_, 0x22, 0xC2, 0, 0, block, sizeof block, 1000), 11);
  uint8_t status[63] = {};
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, sizeof status, 1000), 63);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[62], 63);

  ASSERT_EQ(vexil_standin_recorded_count(), 2u);
  vexil_standin_control_t rec{};
  uint8_t data[64] = {};
  // The return value is the length of the data stage, here 11, while rec receives the setup packet
  // and the camera's place on the bus.
  ASSERT_EQ(vexil_standin_recorded_get(0, &rec, data, sizeof data), 11);
  // The setup packet's 16-bit fields are little-endian, so the length of 11 appears as the bytes
  // 11, 0.
  const uint8_t write_setup[8] = {0x22, 0xC2, 0, 0, 0, 0, 11, 0};
  EXPECT_EQ(std::memcmp(rec.setup, write_setup, 8), 0);
  EXPECT_EQ(std::memcmp(data, block, sizeof block), 0);
  EXPECT_EQ(rec.bus, 1);
  EXPECT_EQ(rec.port, 4);
  ASSERT_EQ(vexil_standin_recorded_get(1, &rec, data, sizeof data), 63);
  EXPECT_EQ(rec.setup[0], 0xA2);
  EXPECT_EQ(rec.setup[1], 0xB0);
  EXPECT_EQ(data[62], 63);
  // Two transfers were recorded, so index 2 is the first one past the end.
  EXPECT_EQ(vexil_standin_recorded_get(2, &rec, nullptr, 0), -1);
}

TEST_F(Standin, ControlAnswersBecomeLibusbResults) {
  // Each row pairs what the camera model answers with what the synchronous call must return. A
  // short answer is a success that returns the smaller count, 5 of the 63 bytes asked for.
  struct Case {
    const char *name;
    TransferResult answer;
    int expected;
  } cases[] = {
      {"stall", {Outcome::Stall, 0}, LIBUSB_ERROR_PIPE},
      {"silence", {Outcome::NoAnswer, 0}, LIBUSB_ERROR_TIMEOUT},
      {"short", {Outcome::Ok, 5}, 5},
      {"gone", {Outcome::Gone, 0}, LIBUSB_ERROR_NO_DEVICE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the current row of cases, so it is replaced in each round and must not
    // be called after the test has returned.
    camera_->respond([&](auto, auto) { return c.answer; });
    uint8_t buf[63] = {};
    EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, buf, sizeof buf, 100), c.expected);
  }
}

TEST_F(Standin, BulkTransferTimesOutWithWhatArrived) {
  Completions done;
  std::vector<uint8_t> buf(512);
  libusb_transfer *t = bulk_in(done, buf, 100);
  // The clock starts before the submission, so the measured time includes the whole 100 ms and the
  // lower bound holds however slow the machine is.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  drain(ctx_, done, 1);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).status, LIBUSB_TRANSFER_TIMED_OUT);
  EXPECT_EQ(done.at(0).actual, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // never before its time-out
  // Once it has come back, cancelling finds nothing to cancel.
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);

  // Starting at -1 shows that the synchronous call writes the count even when it fails with a
  // time-out.
  int actual = -1;
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, buf.data(), 512, &actual, 50), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(actual, 0);
}

TEST_F(Standin, CancellationCompletesLaterInsideEventHandling) {
  Completions done;
  std::vector<uint8_t> buf(512);
  // With a time-out of 0 the transfer cannot expire, so cancellation is the only thing in this
  // test that ends it while no packet is queued.
  libusb_transfer *t = bulk_in(done, buf, 0);
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);  // not submitted
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_cancel_transfer(t), 0);
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);  // already cancelling
  // Gives a callback wrongly run from some other thread the time to show up before the count is
  // checked.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(done.count(), 0u);  // nothing runs outside libusb_handle_events*

  timeval tv{1, 0};
  ASSERT_EQ(libusb_handle_events_timeout(ctx_, &tv), 0);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).status, LIBUSB_TRANSFER_CANCELLED);
  // The callback ran on this thread, inside the libusb_handle_events_timeout call above.
  EXPECT_EQ(done.at(0).thread, std::this_thread::get_id());

  // Back from its callback, the transfer can go out again and get data.
  camera_->queue_packet(std::vector<uint8_t>(100, 0x5A));
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  // The count is cumulative: the cancelled round gave entry 0, so this waits for a total of 2 and
  // the new result is entry 1.
  drain(ctx_, done, 2);
  ASSERT_EQ(done.count(), 2u);
  EXPECT_EQ(done.at(1).status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(done.at(1).actual, 100);
  EXPECT_EQ(buf[99], 0x5A);
}

TEST_F(Standin, CallbacksRunOnTheThreadThatHandlesEvents) {
  Completions done;
  // Declared after done, so it is destroyed first: the event thread has ended before the object
  // that its callbacks write to goes away.
  EventThread events(ctx_);
  std::vector<uint8_t> buf(131072);
  libusb_transfer *bulk = bulk_in(done, buf, 2000);
  ASSERT_EQ(libusb_submit_transfer(bulk), 0);
  // Makes it likely that the event thread is already waiting when the packet comes, so that the
  // arrival has to wake it.
  std::this_thread::sleep_for(20ms);
  // The endpoint's packet size is 512, and 1000 is 512 + 488, so the last part is short and
  // completes the transfer well below the 131072 bytes asked for.
  camera_->queue_packet(std::vector<uint8_t>(1000, 0x11));  // a short packet ends the transfer
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(done.at(0).status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(done.at(0).actual, 1000);
  EXPECT_EQ(done.at(0).thread, events.id());

  // A synchronous call from another thread waits for the event thread to
  // deliver its completion.
  uint8_t status[63] = {};
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, sizeof status, 1000), 63);

  // The completion flag ends a long event wait as soon as it is set.
  EXPECT_TRUE(events.stop());
}

TEST_F(Standin, EventHandlingReturnsOnItsTimeOutWhenIdle) {
  const auto start = std::chrono::steady_clock::now();
  // 50000 microseconds, matching the 50 ms lower bound below.
  timeval tv{0, 50000};
  int completed = 0;
  EXPECT_EQ(libusb_handle_events_timeout_completed(ctx_, &tv, &completed), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  completed = 1;  // already set: returns at once
  tv = {60, 0};
  EXPECT_EQ(libusb_handle_events_timeout_completed(ctx_, &tv, &completed), 0);
  // A negative microsecond part is refused as an invalid argument rather than taken as a very
  // short or endless wait.
  tv = {0, -1};
  EXPECT_EQ(libusb_handle_events_timeout(ctx_, &tv), LIBUSB_ERROR_INVALID_PARAM);
}

TEST_F(Standin, InterruptEndsOneRoundOfEventHandling) {
  // A handler waiting with a long time-out returns soon after the interrupt.
  auto handler = std::async(std::launch::async, [this] {
    timeval tv{60, 0};
    return libusb_handle_events_timeout(ctx_, &tv);
  });
  // Lets the other thread enter its wait first. If it is late, the interrupt is kept for the next
  // round, as the second half of the test checks, so the result is the same.
  std::this_thread::sleep_for(20ms);
  libusb_interrupt_event_handler(ctx_);
  ASSERT_EQ(handler.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(handler.get(), 0);
  // One that came while nobody handled events ends the next round at once.
  libusb_interrupt_event_handler(ctx_);
  const auto start = std::chrono::steady_clock::now();
  timeval tv{60, 0};
  EXPECT_EQ(libusb_handle_events_timeout(ctx_, &tv), 0);
  // The limit is far below the 60 s time-out, so passing it means that the stored interrupt ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Standin, StalledEndpointStallsUntilTheHaltIsCleared) {
  // Queued before the stall on purpose: the same 64 bytes must come out once the halt is cleared,
  // so stalled reads may not use up the packet.
  camera_->queue_packet(std::vector<uint8_t>(64, 0x77));
  camera_->set_stalled(true);
  std::vector<uint8_t> buf(512);
  int actual = -1;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, buf.data(), 512, &actual, 1000), LIBUSB_ERROR_PIPE);

  Completions done;
  // The asynchronous path reports the halt as a transfer status, while the submission itself
  // succeeds; the synchronous calls above return LIBUSB_ERROR_PIPE for the same condition.
  ASSERT_EQ(libusb_submit_transfer(bulk_in(done, buf, 1000)), 0);
  drain(ctx_, done, 1);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).status, LIBUSB_TRANSFER_STALL);

  // The camera has no endpoint 0x83. The refusal must not reach the wire either, as the record
  // count of 1 below confirms.
  EXPECT_EQ(libusb_clear_halt(handle_, 0x83), LIBUSB_ERROR_NOT_FOUND);
  ASSERT_EQ(libusb_clear_halt(handle_, 0x81), 0);
  EXPECT_FALSE(camera_->stalled());
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, buf.data(), 512, &actual, 1000), 0);
  EXPECT_EQ(actual, 64);

  // The halt clearing crossed the wire as CLEAR_FEATURE(ENDPOINT_HALT).
  ASSERT_EQ(vexil_standin_recorded_count(), 1u);
  vexil_standin_control_t rec{};
  vexil_standin_recorded_get(0, &rec, nullptr, 0);
  // Byte 0 is a standard request to an endpoint and byte 1 is CLEAR_FEATURE. The zero value field
  // selects ENDPOINT_HALT, and the index field names endpoint 0x81.
  const uint8_t clear_feature[8] = {0x02, 0x01, 0, 0, 0x81, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rec.setup, clear_feature, 8), 0);
}

// A camera leaves the bus by its cable (the bus) or by itself (the model,
// as in a reset); either way the host sees the same.
class StandinUnplug : public Standin, public ::testing::WithParamInterface<bool> {
 protected:
  // A true parameter uses the bus, false the model. come_back must take the same route, so that
  // the camera returns the way it left.
  void leave() {
    if (GetParam())
      vexil_standin_unplug(0);
    else
      camera_->set_attached(false);
  }
  void come_back() {
    if (GetParam())
      vexil_standin_replug(0);
    else
      camera_->set_attached(true);
  }
};

TEST_P(StandinUnplug, CameraThatLeftTheBusAnswersNoDevice) {
  // The claim matters for the release further down: without it, a NOT_FOUND for an unclaimed
  // interface could hide the NO_DEVICE being tested.
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  Completions done;
  std::vector<uint8_t> buf(512);
  // With no time-out and no data queued, only the camera's leaving can complete this transfer.
  ASSERT_EQ(libusb_submit_transfer(bulk_in(done, buf, 0)), 0);
  leave();
  drain(ctx_, done, 1);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).status, LIBUSB_TRANSFER_NO_DEVICE);

  // This is the transfer that bulk_in made above. It has already come back, so the refusal is
  // about the missing device and not about a transfer still in flight.
  EXPECT_EQ(libusb_submit_transfer(transfers_[0]), LIBUSB_ERROR_NO_DEVICE);
  uint8_t status[63];
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, 63, 100), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_clear_halt(handle_, 0x81), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_release_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE);
  libusb_device **list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx_, &list), 0);
  libusb_free_device_list(list, 1);

  // Back on the bus it is a new device: the old handle stays stale, a new
  // open works.
  come_back();
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, 63, 100), LIBUSB_ERROR_NO_DEVICE);
  libusb_device_handle *fresh = open_first(ctx_);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(libusb_claim_interface(fresh, 0), 0);
  EXPECT_EQ(libusb_control_transfer(fresh, 0xA2, 0xB0, 0, 0, status, 63, 100), 63);
  libusb_close(fresh);
}

// Bool() yields false and true, so the test runs once for each way of leaving.
INSTANTIATE_TEST_SUITE_P(ByCableOrByModel, StandinUnplug, ::testing::Bool());

TEST_F(Standin, SubmissionIsCheckedAsLibusbChecksIt) {
  Completions done;
  std::vector<uint8_t> buf(64);
  // Each row spoils an otherwise valid bulk read in one respect. The shapes are plain function
  // pointers, so the lambdas cannot capture anything and work only on the transfer they are given.
  struct Case {
    const char *name;
    void (*shape)(libusb_transfer *);
    int expected;
  } cases[] = {
      {"no device handle", [](libusb_transfer *t) { t->dev_handle = nullptr; }, LIBUSB_ERROR_INVALID_PARAM},
      {"negative length", [](libusb_transfer *t) { t->length = -1; }, LIBUSB_ERROR_INVALID_PARAM},
      {"control without setup",
       [](libusb_transfer *t) {
         t->type = LIBUSB_TRANSFER_TYPE_CONTROL;
         // A control buffer starts with an 8-byte setup packet, so 4 bytes cannot even hold that.
         t->length = 4;
       },
       LIBUSB_ERROR_INVALID_PARAM},
      {"control data stage past the buffer",
       [](libusb_transfer *t) {
         // The setup packet announces 63 data bytes, but the length set below leaves room for only
         // 10 after its 8 bytes.
         libusb_fill_control_setup(t->buffer, 0xA2, 0xB0, 0, 0, 63);
         t->type = LIBUSB_TRANSFER_TYPE_CONTROL;
         t->length = 8 + 10;
       },
       LIBUSB_ERROR_IO},
      {"bulk OUT", [](libusb_transfer *t) { t->endpoint = 0x02; }, LIBUSB_ERROR_IO},
      {"missing endpoint", [](libusb_transfer *t) { t->endpoint = 0x85; }, LIBUSB_ERROR_IO},
      {"interrupt", [](libusb_transfer *t) { t->type = LIBUSB_TRANSFER_TYPE_INTERRUPT; }, LIBUSB_ERROR_IO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transfer for each row keeps one row's change from affecting the next.
    libusb_transfer *t = bulk_in(done, buf, 100);
    c.shape(t);
    EXPECT_EQ(libusb_submit_transfer(t), c.expected);
  }
  EXPECT_EQ(libusb_submit_transfer(nullptr), LIBUSB_ERROR_INVALID_PARAM);

  // A zero-length IN transfer cannot take a data packet: overflow.
  libusb_transfer *empty = bulk_in(done, buf, 1000);
  empty->length = 0;
  ASSERT_EQ(libusb_submit_transfer(empty), 0);
  camera_->queue_packet(std::vector<uint8_t>(10, 1));
  drain(ctx_, done, 1);
  // One completion in total also shows that none of the refused submissions above ran its
  // callback.
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).status, LIBUSB_TRANSFER_OVERFLOW);
  EXPECT_EQ(done.at(0).actual, 0);
}

TEST_F(Standin, TransferFlagsReleaseWhatTheyOwn) {
  // Leaks here show up in the AddressSanitizer build.
  libusb_transfer *owner = libusb_alloc_transfer(0);
  // LIBUSB_TRANSFER_FREE_BUFFER releases the buffer with free(), so it has to come from malloc and
  // not from new or a vector. This transfer is never submitted, which is why it needs no callback.
  auto *buffer = static_cast<unsigned char *>(std::malloc(4096));
  libusb_fill_bulk_transfer(owner, handle_, 0x81, buffer, 4096, nullptr, nullptr, 0);
  owner->flags = LIBUSB_TRANSFER_FREE_BUFFER;
  libusb_free_transfer(owner);

  Completions done;
  // Kept out of transfers_, since the flags make it free itself after its callback and TearDown
  // would free it again. For the same reason it must not be touched after drain.
  libusb_transfer *self_freeing = libusb_alloc_transfer(0);
  auto *setup = static_cast<unsigned char *>(std::malloc(8 + 63));
  libusb_fill_control_setup(setup, 0xA2, 0xB0, 0, 0, 63);
  libusb_fill_control_transfer(self_freeing, handle_, setup, Completions::on_done, &done, 1000);
  self_freeing->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER;
  libusb_transfer_set_stream_id(self_freeing, 17);
  EXPECT_EQ(libusb_transfer_get_stream_id(self_freeing), 17u);
  ASSERT_EQ(libusb_submit_transfer(self_freeing), 0);
  drain(ctx_, done, 1);
  ASSERT_EQ(done.count(), 1u);
  // The actual length counts the data stage only: 63, without the 8 setup bytes in front of it.
  EXPECT_EQ(done.at(0).actual, 63);
}

TEST_F(Standin, InterfaceClaimsAreExclusiveAcrossHandles) {
  // The second handle belongs to another context, so the exclusive claim must be held by the
  // device and not by one context.
  libusb_context *other_ctx = nullptr;
  ASSERT_EQ(libusb_init(&other_ctx), 0);
  libusb_device_handle *other = open_first(other_ctx);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_set_configuration(handle_, 2), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_set_configuration(handle_, 1), 0);
  EXPECT_EQ(libusb_set_auto_detach_kernel_driver(handle_, 1), 0);
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(other, 1), LIBUSB_ERROR_NOT_FOUND);
  // Configuration 1 was accepted a moment ago; now that an interface is claimed, even setting the
  // same one again is refused.
  EXPECT_EQ(libusb_set_configuration(handle_, 1), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_release_interface(handle_, 0), 0);
  EXPECT_EQ(libusb_release_interface(handle_, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(other, 0), 0);
  libusb_close(other);  // closing gives the interface back
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
  // The other handle was closed above, before the context it belongs to ends.
  libusb_exit(other_ctx);
}

TEST(StandinNames, ErrorNamesAndTextsAreLibusbs) {
  // Error codes are negative and transfer statuses positive, with 0 shared by both, hence its
  // double name. libusb_error_name knows the statuses too, but libusb_strerror has no text for
  // them and falls back to "Other error", as it does for the unknown codes 63 and -13.
  struct Case {
    int code;
    const char *name;
    const char *text;
  } cases[] = {
      {0, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED", "Success"},
      {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
      {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
      {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
      {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
      {LIBUSB_TRANSFER_CANCELLED, "LIBUSB_TRANSFER_CANCELLED", "Other error"},
      {63, "**UNKNOWN**", "Other error"},
      {-13, "**UNKNOWN**", "Other error"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(libusb_error_name(c.code), c.name) << c.code;
    EXPECT_STREQ(libusb_strerror(c.code), c.text) << c.code;
  }
}

}  // namespace
