// Injected faults as a host sees them, their schedules and their seed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vcam_test_host.h"

namespace {

using namespace vcam_test;
using vexil::vcam::CameraOptions;
using vexil::vcam::Fault;

// Small gray frames split in four packets keep the stream short.
CameraOptions small_frames() {
  CameraOptions o = quick_options();
  o.format = 0;
  o.width = 32;
  o.height = 16;            // 1024 bytes
  o.payload_length = 256;   // four packets per frame
  return o;
}

// Flag bit 0 marks the first packet of a frame. Packets whose header does not parse are skipped,
// so a frame with a damaged first packet is missing from the list.
std::vector<uint16_t> frame_start_indexes(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint16_t> v;
  for (const auto& p : packets)
    if (auto h = parse_header(p); h && (h->flags & 1)) v.push_back(h->fridx);
  return v;
}

// A camera of small frames with one fault armed, capturing.
class VcamFaultStream : public ::testing::Test {
 protected:
  // The fault is armed before the capture starts, so schedules can name frames from frame 0 on.
  // The result is shorter than asked for when the stream stops early, which several tests rely on.
  std::vector<std::vector<uint8_t>> capture(const char* fault, std::size_t packets) {
    cam.inject(fault);
    EXPECT_TRUE(host.start());
    return read_packets(cam, packets);
  }

  // Must stay declared before host: members are built in declaration order, and host is
  // constructed from cam.
  Camera cam{small_frames()};
  Host host{cam};
};

TEST_F(VcamFaultStream, CorruptedHeaderBreaksExactlyThatPacket) {
  // Sixteen packets are frames 0 to 3. Frame 2 starts at packet 2 * 4 = 8, the one whose header no
  // longer parses.
  const auto packets = capture("header@frame:2", 16);
  ASSERT_EQ(packets.size(), 16u);
  for (std::size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(parse_header(packets[i]).has_value(), i != 8) << "packet " << i;
  const auto frames = assemble(packets);
  // Frame 2 cannot be assembled without its first packet, so frames 0, 1 and 3 remain and the
  // third entry has index 3.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].index, 3);
  EXPECT_EQ(cam.counters().faults_fired, 1u);
}

TEST(VcamFaults, CorruptedPayloadFailsItsChecksum) {
  CameraOptions o = small_frames();
  o.payload_checksum = false;  // the damaged packet still carries a checksum
  Camera cam(o);
  cam.inject("payload@frame:1");
  Host host(cam);
  ASSERT_TRUE(host.start());
  const auto packets = read_packets(cam, 12);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto h = parse_header(packets[i]);
    ASSERT_TRUE(h);
    // With four packets per frame, frame 1 starts at packet 4.
    const bool damaged = i == 4;
    EXPECT_EQ(h->csum_flags & 1, damaged ? 1 : 0) << "packet " << i;
    if (damaged) {
      // The payload starts after the 36-byte header. Its word sum must disagree with the checksum
      // sent, or a host could not notice the damage.
      EXPECT_NE(word_sum(packets[i].data() + 36, h->len), h->data_csum);
    }
  }
  const auto frames = assemble(packets);
  // Twelve packets are three frames; assembly discards frame 1 and keeps 0 and 2.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].index, 2);
}

TEST_F(VcamFaultStream, DroppedPacketsLeaveAGapInTheIndex) {
  // Ten packets arrive while two are dropped, so the stream has moved on by twelve, which is three
  // whole frames.
  const auto packets = capture("drop:2@frame:1", 10);
  std::vector<uint16_t> sidx;
  // The packet index also counts packets that were never delivered; the jump from 4 to 7 is how a
  // host detects the loss.
  for (const auto& p : packets) sidx.push_back(parse_header(p)->sidx);
  // Frame 1 lost its second and third packet.
  EXPECT_EQ(sidx, (std::vector<uint16_t>{0, 1, 2, 3, 4, 7, 8, 9, 10, 11}));
  EXPECT_EQ(cam.counters().packets_dropped, 2u);
  const auto frames = assemble(packets);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].index, 2);
}

TEST_F(VcamFaultStream, RepeatedFrameIndex) {
  // Twenty packets are five frames. The fourth one sent carries index 2 again, and the count then
  // goes on with 3, so no number is skipped.
  EXPECT_EQ(frame_start_indexes(capture("repeat@frame:3", 20)),
            (std::vector<uint16_t>{0, 1, 2, 2, 3}));
}

TEST_F(VcamFaultStream, StalledEndpointUntilHaltIsCleared) {
  // Reading ends after the four packets of frame 0, although 100 were asked for.
  EXPECT_EQ(capture("stall@frame:1", 100).size(), 4u);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(cam.bulk_in(buf).outcome, Outcome::Stall);
  // Request type 0x82 addresses an endpoint and 0x81 is bulk IN endpoint 1. Bit 0 of the two-byte
  // answer is the halt flag.
  EXPECT_EQ(host.in(0, 0, 2, 0x82, 0x81).data, (std::vector<uint8_t>{1, 0}));  // GET_STATUS: halted

  ASSERT_EQ(host.transfer(0x02, 1, 0, 0x81, {}).outcome, Outcome::Ok);  // CLEAR_FEATURE(HALT)
  EXPECT_FALSE(cam.bulk_halted());
  // Frame 1 was held back, not lost: after the halt is cleared it is sent from its first packet.
  EXPECT_EQ(frame_start_indexes(read_packets(cam, 4)), (std::vector<uint16_t>{1}));
}

TEST_F(VcamFaultStream, SilenceSendsNothing) {
  EXPECT_EQ(capture("silence@frame:1", 100).size(), 4u);
  // The maximum time point means that no packet is due at any time, so a caller must not wait for
  // one.
  EXPECT_EQ(cam.next_bulk_ready(), Clock::time_point::max());

  // A timed silence ends by itself.
  cam.inject("silence:30ms@now");
  ASSERT_TRUE(host.start());
  std::vector<uint8_t> buf(4096);
  // Read at once, within the 30 ms, so nothing is delivered yet; read_packets below then outlasts
  // the silence.
  EXPECT_EQ(cam.bulk_in(buf).length, 0u);
  EXPECT_EQ(read_packets(cam, 4).size(), 4u);
}

TEST_F(VcamFaultStream, DisconnectionDuringCapture) {
  // A value other than the default of 30, so that the check after replugging can tell a reset from
  // a value that was kept.
  ASSERT_TRUE(host.param_set(12, {10}, 4));
  EXPECT_EQ(capture("unplug@frame:1", 100).size(), 5u);  // frame 0 and the first packet of frame 1
  EXPECT_FALSE(cam.attached());
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(cam.bulk_in(buf).outcome, Outcome::Gone);
  EXPECT_EQ(host.status().outcome, Outcome::Gone);

  cam.replug();
  EXPECT_TRUE(cam.attached());
  EXPECT_EQ(cam.generation(), 2u);
  EXPECT_FALSE(cam.streaming());
  EXPECT_EQ(cam.parameter(12).u32_at(0), 30u);  // power came back: defaults
}

TEST_F(VcamFaultStream, SchedulesFireOnTheFramesAndCommandsTheyName) {
  // Forty packets are frames 0 to 9. Dividing a packet number by 4 gives its frame, and frame 0 is
  // not hit by every:3.
  const auto packets = capture("header@every:3", 40);
  std::vector<std::size_t> broken;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!parse_header(packets[i])) broken.push_back(i / 4);
  EXPECT_EQ(broken, (std::vector<std::size_t>{3, 6, 9}));
  // A repeating fault stays armed after it fires and would otherwise still be in the list checked
  // at the end.
  cam.clear_faults();

  // Commands are counted from the camera's first: start was command 0.
  cam.inject("fail@cmd:2");
  // This is command 1, the next is command 2 and fails, and the last is command 3. The fault is
  // then used up and no longer armed.
  EXPECT_TRUE(host.param_set(12, {20}, 4));
  EXPECT_FALSE(host.param_set(12, {21}, 4));
  EXPECT_TRUE(host.param_set(12, {22}, 4));
  EXPECT_TRUE(cam.armed_faults().empty());
}

TEST(VcamFaults, BusyAnswersForACountForATimeOrForEver) {
  Camera cam(small_frames());
  Host host(cam);
  // Each call to status() is one request to the camera, so the list shows the answers in the order
  // they were given.
  auto codes = [&](int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(host.status().code);
    return v;
  };

  cam.inject("busy:3@next");
  ASSERT_TRUE(host.start());  // waits out the busy answers
  // Three busy answers and the final one that reports success.
  EXPECT_EQ(cam.counters().status_requests, 4u);

  cam.inject("busy:2");
  // Only the data phase is checked here. The command is sent without waiting for its status, which
  // leaves the busy answers to be counted by codes().
  ASSERT_EQ(host.out(0xC2, 5, {0xC2}).length, 1u);
  EXPECT_EQ(codes(3), (std::vector<uint8_t>{0xFE, 0xFE, 0x00}));

  cam.inject("busy:40ms@now");
  EXPECT_EQ(host.status().code, 0xFE);
  // The deadline keeps the test from hanging should the busy state not end after its 40 ms.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (host.status().code == 0xFE && Clock::now() < until) cam.wait_activity(until);
  EXPECT_EQ(host.status().code, 0x00);

  cam.inject("busy:forever@next");
  ASSERT_EQ(host.out(0xC2, 5, {0xC2}).length, 1u);
  EXPECT_EQ(codes(50), std::vector<uint8_t>(50, 0xFE));
  ASSERT_TRUE(host.param_set(99, {1}, 1) == false);  // still busy after another command
  cam.clear_faults();
  // Clearing the faults also ends a busy state that is already in effect.
  EXPECT_EQ(host.status().code, 0x00);
}

TEST(VcamFaults, CommandFaultsAsTheHostSeesThem) {
  Camera cam(small_frames());
  Host host(cam);
  // One parameter item: the number in byte 0 and the value from byte 2, here parameter 12 set to
  // 5.
  std::vector<uint8_t> item(20, 0);
  item[0] = 12;
  item[2] = 5;

  cam.inject("fail:flash worn out@next");
  // The data phase still takes all 20 bytes; the failure shows only in the status that follows.
  EXPECT_EQ(host.out(0xC0, 3, item).length, 20u);
  Status s = host.status();
  EXPECT_EQ(s.code, 0xFF);
  EXPECT_EQ(s.text, "flash worn out");
  EXPECT_EQ(cam.parameter(12).u32_at(0), 30u);  // not carried out

  cam.inject("wrongreq");
  // The command counts as failed because the status names request 0xC2 instead of 0xC0.
  EXPECT_FALSE(host.command(0xC0, 3, item));
  s = host.status();
  EXPECT_EQ(s.request, 0xC2);
  EXPECT_EQ(cam.parameter(12).u32_at(0), 5u);  // carried out, misreported
  EXPECT_TRUE(host.param_set(12, {30}, 4));    // the next command is reported right

  cam.inject("short:5@next");
  // Five of the 20 bytes are cut off. The incomplete item is refused, so parameter 12 keeps the 30
  // set just before.
  EXPECT_EQ(host.out(0xC0, 3, item).length, 15u);
  EXPECT_EQ(host.status().code, 0xFF);
  EXPECT_EQ(cam.parameter(12).u32_at(0), 30u);

  ASSERT_TRUE(host.command(0xC0, 4, std::vector<uint8_t>(40, 2)));
  cam.inject("short:7");
  // In the read phase the same fault shortens the answer: 40 - 7 = 33 bytes.
  EXPECT_EQ(host.in(0xC0, 4, 40).data.size(), 33u);

  cam.inject("stall@next");
  EXPECT_EQ(host.out(0xC0, 3, item).outcome, Outcome::Stall);
  cam.inject("silence@next");
  EXPECT_EQ(host.out(0xC0, 3, item).outcome, Outcome::NoAnswer);
  EXPECT_EQ(host.status().outcome, Outcome::Ok);  // only that command went unanswered
  cam.inject("silence:20ms@next");
  EXPECT_EQ(host.out(0xC0, 3, item).outcome, Outcome::NoAnswer);
  // Unlike the untimed form, a timed silence also covers the status request that follows the
  // command.
  EXPECT_EQ(host.status().outcome, Outcome::NoAnswer);
}

TEST(VcamFaults, DisconnectionDuringACommand) {
  Camera cam(small_frames());
  Host host(cam);
  cam.inject("unplug:20ms@next");
  EXPECT_EQ(host.out(0xC2, 5, {0xC2}).outcome, Outcome::Gone);
  EXPECT_FALSE(cam.attached());
  // The camera comes back by itself after the 20 ms, without a call to replug().
  wait_until_attached(cam);
  EXPECT_TRUE(cam.attached());
  EXPECT_EQ(cam.generation(), 2u);
}

TEST(VcamFaults, ChanceFaultsRepeatWithTheSeed) {
  // Each call builds a new camera, so runs with equal seeds start from the same state and differ
  // in nothing else.
  auto broken_frames = [](uint64_t seed) {
    CameraOptions o = small_frames();
    o.seed = seed;
    Camera cam(o);
    cam.inject("header@chance:0.5");
    Host host(cam);
    EXPECT_TRUE(host.start());
    std::vector<std::size_t> broken;
    const auto packets = read_packets(cam, 4 * 64);
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (!parse_header(packets[i])) broken.push_back(i / 4);
    return broken;
  };
  const auto first = broken_frames(7);
  // A chance of 0.5 over 64 frames should break some but not all; an empty or full list would make
  // the comparisons below meaningless.
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), 64u);
  EXPECT_EQ(broken_frames(7), first);
  EXPECT_NE(broken_frames(8), first);
}

TEST(VcamFaults, BadFaultTextsAreRefusedByName) {
  // Among these are unknown names, a count of zero, a chance above 1, and schedules that do not go
  // with the fault.
  for (const char* form : {"bogus", "header:3", "busy@frame:1", "header@next", "drop:0",
                           "fail@every:0", "header@chance:2", "header@now", "busy:0",
                           "silence:soon", "stall@whenever"}) {
    SCOPED_TRACE(form);
    try {
      Fault::parse(form);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message has to quote the refused text, so that a user with several faults can find the
      // bad one.
      EXPECT_NE(std::string(e.what()).find(form), std::string::npos) << e.what();
    }
  }
}

}  // namespace
