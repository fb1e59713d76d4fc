// The virtual camera's bulk stream: headers, packet and frame indexes,
// byte-exact frames in every packet layout, capture start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vcam_test_host.h"

namespace {

using namespace vcam_test;
using vexil::vcam::CameraOptions;

// Parses a stream read in arbitrary pieces into packets, trusting `len`.
std::vector<std::vector<uint8_t>> split_stream(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> packets;
  std::size_t at = 0;
  // A header takes 36 bytes and holds the payload length as a little-endian 32-bit number at byte
  // 4. A full default packet is thus 36 + 16384 = 16420 bytes.
  while (at + 36 <= bytes.size()) {
    const std::size_t n = 36 + le32(&bytes[at + 4]);
    // A packet cut off by the end of the reads is dropped, so callers get whole packets only.
    if (at + n > bytes.size()) break;
    packets.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  }
  return packets;
}

TEST(VcamStream, HeadersAreValidAndCountUp) {
  Camera cam(quick_options());
  Host host(cam);
  ASSERT_TRUE(host.start());
  // Eighty packets are two whole frames of 38 and four packets of a third. That is why three frame
  // starts are seen below but only two frames count as sent.
  const auto packets = read_packets(cam, 80);
  ASSERT_EQ(packets.size(), 80u);

  // 614400-byte frames in 16384-byte payloads: 37 full packets and a half.
  int frame_starts = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto h = parse_header(packets[i]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sidx, i);
    EXPECT_EQ(packets[i].size(), 36 + h->len);
    const std::size_t in_frame = i % 38;
    // 37 * 16384 = 606208 bytes, which leaves 8192 of the 614400 for the last packet.
    EXPECT_EQ(h->len, in_frame == 37 ? 8192u : 16384u);
    EXPECT_EQ(h->frlen, 614400u);
    EXPECT_EQ(h->fridx, i / 38);
    EXPECT_EQ(h->frfmt, 2);
    EXPECT_EQ(h->width, 320);
    EXPECT_EQ(h->height, 240);
    EXPECT_EQ(h->temp_sensor, 411);  // mean of the four sensor readings
    EXPECT_EQ(h->temp_ib, 385);
    EXPECT_EQ(h->flags & 1, in_frame == 0 ? 1 : 0);
    // Bit 0 says that the payload checksum is present, so it is asserted before the sum is
    // compared. The sum covers only the bytes after the header.
    ASSERT_EQ(h->csum_flags & 1, 1);
    EXPECT_EQ(h->data_csum, word_sum(packets[i].data() + 36, h->len));
    frame_starts += h->flags & 1;
  }
  EXPECT_EQ(frame_starts, 3);
  EXPECT_EQ(cam.counters().packets_sent, 80u);
  EXPECT_EQ(cam.counters().frames_sent, 2u);
}

TEST(VcamStream, FramesReassembleByteForByteInEveryLayout) {
  struct Case {
    const char* name;
    uint16_t format;
    uint32_t payload;
    uint32_t pack;
    bool checksum;
    std::size_t host_buffer;
    std::size_t frame_length;
    // Zero marks the packed layout, where a packet holds several frames and this count has no
    // meaning.
    std::size_t packets_per_frame;
  };
  const Case cases[] = {
      {"distance frames, default split", 2, 16384, 1, true, 131072, 614400, 38},
      {"gray frames", 0, 16384, 1, true, 131072, 153600, 10},
      {"payload not a multiple of 4", 2, 100001, 1, true, 131072, 614400, 7},
      {"one frame per packet", 0, 200000, 1, true, 262144, 153600, 1},
      {"four frames per packet", 0, 16384, 4, true, 1 << 20, 153600, 0},
      {"payload checksum off", 2, 16384, 1, false, 131072, 614400, 38},
      {"host reads in small pieces", 2, 16384, 1, true, 5000, 614400, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOptions o = quick_options();
    o.format = c.format;
    o.payload_length = c.payload;
    o.frames_per_packet = c.pack;
    o.payload_checksum = c.checksum;
    Camera cam(o);
    Host host(cam);
    ASSERT_TRUE(host.start());

    std::vector<std::vector<uint8_t>> packets;
    // Only the 5000-byte buffer is smaller than a packet. Its reads are joined and cut again by
    // the lengths in the headers; in the other cases one read is one packet.
    if (c.host_buffer < 36 + c.payload) {
      std::vector<uint8_t> bytes;
      // A 16420-byte packet takes four reads of 5000 bytes, so 3 * 38 * 4 = 456 reads cover three
      // frames even if no read spans two packets.
      for (const auto& piece : read_packets(cam, 3 * 38 * 4, c.host_buffer)) {
        EXPECT_LE(piece.size(), c.host_buffer);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
      }
      packets = split_stream(bytes);
    } else {
      // Two packed packets carry eight frames, enough for the minimum of three below.
      const std::size_t n = c.packets_per_frame ? 3 * c.packets_per_frame : 2;
      packets = read_packets(cam, n, c.host_buffer);
    }
    for (const auto& p : packets) {
      const auto h = parse_header(p);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->csum_flags & 1, c.checksum ? 1 : 0);
      // With packing, the frames set the packet size and the payload length is no bound: four gray
      // frames make 614400 bytes against a payload setting of 16384.
      EXPECT_LE(h->len, c.pack > 1 ? c.pack * c.frame_length : c.payload);
    }
    const std::vector<Frame> frames = assemble(packets);
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].index, i);
      EXPECT_EQ(frames[i].format, c.format);
      ASSERT_EQ(frames[i].data.size(), c.frame_length);
      EXPECT_TRUE(matches_generated(frames[i]));
    }
  }
}

TEST(VcamStream, GeneratedContentIsSampleShapedAndDiffersBetweenFrames) {
  std::vector<uint8_t> a(4096), b(4096), odd(7);
  vexil::vcam::fill_frame_bytes(5, 0, a);
  vexil::vcam::fill_frame_bytes(6, 0, b);
  EXPECT_NE(a, b);
  for (std::size_t i = 0; i < a.size(); i += 2) {
    // Samples are little-endian, low byte first, and stay within 1024 to 3071.
    const unsigned sample = a[i] | (a[i + 1] << 8);
    EXPECT_GE(sample, 1024u);
    EXPECT_LE(sample, 3071u);
  }
  // The fill agrees with the per-byte function from any starting offset.
  vexil::vcam::fill_frame_bytes(5, 1001, odd);
  // Offset 1001 is odd, so the fill starts on the high byte of a sample and must not assume that
  // it begins on a whole one.
  for (std::size_t i = 0; i < odd.size(); ++i)
    EXPECT_EQ(odd[i], vexil::vcam::expected_frame_byte(5, static_cast<uint32_t>(1001 + i)));

  std::vector<uint8_t> frame(10000);
  vexil::vcam::fill_frame_bytes(5, 0, frame);
  EXPECT_FALSE(vexil::vcam::first_frame_mismatch(5, frame));
  frame[4097] ^= 0x10;
  // The result is the offset of the first wrong byte, and is empty when the frame matches. Against
  // index 6 the same bytes already differ at offset 0.
  EXPECT_EQ(vexil::vcam::first_frame_mismatch(5, frame), 4097u);
  EXPECT_EQ(vexil::vcam::first_frame_mismatch(6, frame), 0u);
}

TEST(VcamStream, PacketAndFrameIndexesWrapAt65536) {
  CameraOptions o = quick_options();
  o.format = 0;
  o.width = 1;
  o.height = 1;  // a 2-byte frame in every packet
  Camera cam(o);
  Host host(cam);
  ASSERT_TRUE(host.start());
  // One frame per packet makes both indexes step together, so 65540 packets take both past 65535.
  // The 64-byte buffer is enough for 36 + 2 = 38 bytes.
  const auto packets = read_packets(cam, 65540, 64);
  ASSERT_EQ(packets.size(), 65540u);
  const auto last = parse_header(packets[65535]);
  const auto wrapped = parse_header(packets[65536]);
  ASSERT_TRUE(last && wrapped);
  EXPECT_EQ(last->sidx, 65535);
  EXPECT_EQ(last->fridx, 65535);
  EXPECT_EQ(wrapped->sidx, 0);
  EXPECT_EQ(wrapped->fridx, 0);
}

TEST(VcamStream, NothingFlowsOutsideCapture) {
  CameraOptions o;
  o.frame_rate = 1;  // paced slowly enough that a loaded machine never reaches the next slot
  Camera cam(o);
  Host host(cam);
  std::vector<uint8_t> buf(131072);
  EXPECT_EQ(cam.bulk_in(buf).length, 0u);
  // The largest time point means that no packet is due at all, unlike the finite later time seen
  // between two paced frames. A stop has to bring it back, even with a frame still waiting for its
  // slot.
  EXPECT_EQ(cam.next_bulk_ready(), Clock::time_point::max());

  ASSERT_TRUE(host.start());
  EXPECT_TRUE(cam.streaming());
  ASSERT_EQ(read_packets(cam, 38).size(), 38u);  // the first frame goes at once
  // The next one waits for its slot.
  EXPECT_EQ(cam.bulk_in(buf).length, 0u);
  EXPECT_GT(cam.next_bulk_ready(), Clock::now());

  ASSERT_TRUE(host.stop());
  EXPECT_FALSE(cam.streaming());
  EXPECT_EQ(cam.bulk_in(buf).length, 0u);
  EXPECT_EQ(cam.next_bulk_ready(), Clock::time_point::max());
}

TEST(VcamStream, DataUploadModeSendsTheCalibrationPackageAsOneFrame) {
  Camera cam(quick_options());
  Host host(cam);
  std::vector<uint8_t> package(40000);
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<uint8_t>(i * 7);
  cam.set_calibration_package(package);

  const auto info = host.params_get({8});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)[0][2], 1);                 // valid
  // The reply puts two bytes before the parameter's own data, so the valid flag is at byte 2 and
  // the size starts at byte 9.
  EXPECT_EQ(le32(&(*info)[0][2 + 7]), 40000u);  // package size

  // Parameter 9 is set before the start, so the first thing streamed is the package and not a
  // camera frame.
  ASSERT_TRUE(host.param_set(0, {9}, 1));
  ASSERT_TRUE(host.start());
  // Ten packets are asked for so that anything sent after the package would show up in the count.
  const auto packets = read_packets(cam, 10);
  ASSERT_EQ(packets.size(), 3u);  // 16384 + 16384 + 7232, then nothing
  const std::vector<Frame> frames = assemble(packets);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].format, 171);
  EXPECT_EQ(frames[0].data, package);
}

TEST(VcamStream, ReaderThreadAndCommandThreadShareTheCamera) {
  CameraOptions o;
  o.format = 0;
  o.frame_rate = 200;
  Camera cam(o);
  Host host(cam);
  ASSERT_TRUE(host.start());

  // An event thread that sleeps on the camera between packets, as hosts do.
  std::atomic<bool> stop{false};
  // Only the reader touches this vector while it runs. The main thread looks at it after the join,
  // so it needs no lock.
  std::vector<std::vector<uint8_t>> packets;
  std::thread reader([&] {
    std::vector<uint8_t> buf(131072);
    while (!stop) {
      const TransferResult r = cam.bulk_in(buf);
      if (r.length > 0) {
        packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.length));
      } else {
        // The 50 ms cap makes the loop look at stop again even when the camera reports no next
        // packet and the wait would otherwise have no end.
        cam.wait_activity(std::min(cam.next_bulk_ready(), Clock::now() + std::chrono::milliseconds(50)));
      }
    }
  });
  // Parameter and register reads run while the other thread pulls packets, so both use the camera
  // at the same time.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(host.params_get({12, 15}));
    ASSERT_TRUE(host.reg_read(0x60, 8));
  }
  // Five frames at 200 per second take about 25 ms; the five seconds only keep a stalled stream
  // from hanging the test.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (cam.counters().frames_sent < 5 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(host.stop());
  stop = true;
  // The join must come before assemble reads the packets, or the reader could still be adding to
  // them.
  reader.join();

  const std::vector<Frame> frames = assemble(packets);
  ASSERT_GE(frames.size(), 5u);
  for (const Frame& f : frames) EXPECT_TRUE(matches_generated(f));
}

}  // namespace
