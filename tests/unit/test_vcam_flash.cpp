// The virtual camera's flash, driven through request 0xCC by a host written
// here: what it reports, what it accepts, what it refuses, what survives a
// restart, and how the flash keys of a camera setting reach it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vcam/flash.h"
#include "vcam/setting.h"
#include "vcam_test_host.h"

namespace {

using namespace vcam_test;
using vexil::vcam::flash_crc16;
using vexil::vcam::flash_fill_byte;
using vexil::vcam::FlashFaultKind;
using vexil::vcam::make_cameras;

// The value sent with this request selects the operation: 0 info, 1 announce, 4 acknowledgement, 6
// block, 7 erase, 17 payload.
constexpr uint8_t kData = 0xCC;

// The flash protocol on top of the test host.
class FlashHost {
 public:
  explicit FlashHost(Camera& cam) : host_(cam) {}

  struct Info {
    uint8_t type;
    uint16_t version;
    uint32_t size, address;
  };

  // A read takes three steps: a command carrying the question, an IN transfer with the same value
  // for the answer, and a status check. A failure in any of them, or an answer of another length,
  // gives nullopt.
  std::optional<std::vector<uint8_t>> read(uint16_t value, std::vector<uint8_t> request, std::size_t answer) {
    if (!host_.command(kData, value, std::move(request))) return std::nullopt;
    const InResult r = host_.in(kData, value, answer);
    if (r.result.length != answer || !host_.acked(kData, value)) return std::nullopt;
    return r.data;
  }

  // The answer holds the type in byte 0, the version in bytes 2 and 3, the size from byte 4 and
  // the address from byte 8, all little-endian. The query also selects the image that payload()
  // reads and rewinds it to the start.
  Info info(uint8_t type) {
    std::vector<uint8_t> q(16, 0);
    q[0] = type;
    const auto a = read(0, q, 16);
    EXPECT_TRUE(a);
    if (!a) return {};
    return {(*a)[0], le16(&(*a)[2]), le32(&(*a)[4]), le32(&(*a)[8])};
  }

  // Next index and status of an acknowledgement; nullopt when it failed.
  std::optional<std::pair<uint32_t, uint8_t>> ack() {
    // Bytes 0 to 3 are the index of the block wanted next and byte 4 is the state: 3 announced, 4
    // erasing, 1 ready for a block, 2 complete.
    const auto a = read(4, std::vector<uint8_t>(13, 0), 13);
    if (!a) return std::nullopt;
    return std::make_pair(le32(a->data()), (*a)[4]);
  }

  bool announce(uint8_t type, uint16_t version, uint32_t size) {
    // Twelve bytes in all: type, a zero, the version low byte first, the size and four zero bytes.
    std::vector<uint8_t> r = {type, 0, static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8)};
    put32(r, size);
    put32(r, 0);
    return host_.command(kData, 1, r);
  }

  bool erase(uint8_t type, uint32_t size, uint32_t block_size) {
    // Thirteen bytes in all: type, size, block size and four zero bytes. Type and size must repeat
    // the announcement.
    std::vector<uint8_t> r = {type};
    put32(r, size);
    put32(r, block_size);
    put32(r, 0);
    return host_.command(kData, 7, r);
  }

  // Announce, erase, and wait until the camera is ready for blocks.
  bool start(uint8_t type, uint16_t version, uint32_t size, uint32_t block_size) {
    // A failed acknowledgement is nullopt, which also compares unequal and ends the start here.
    if (!announce(type, version, size) || ack() != std::make_pair(0u, uint8_t{3})) return false;
    if (!erase(type, size, block_size)) return false;
    for (int i = 0; i < 100; ++i) {
      const auto a = ack();
      if (!a) return false;
      // State 4 means keep polling. Any other state ends the wait, and only block 0 in state 1
      // counts as ready.
      if (a->second != 4) return *a == std::make_pair(0u, uint8_t{1});
    }
    return false;
  }

  // By default the CRC and length fit the bytes given; passing either one replaces that field
  // alone, which lets a test send a block with a single error.
  bool block(std::span<const uint8_t> bytes, std::optional<uint16_t> crc = std::nullopt,
             std::optional<uint32_t> length = std::nullopt) {
    const uint16_t c = crc.value_or(flash_crc16(bytes));
    // The six-byte head is the CRC, low byte first, then the length. The CRC covers only the data
    // behind it.
    std::vector<uint8_t> m = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    put32(m, length.value_or(static_cast<uint32_t>(bytes.size())));
    m.insert(m.end(), bytes.begin(), bytes.end());
    return host_.command(kData, 6, m);
  }

  // The request carries a count but no offset: the camera remembers the position, so call info()
  // first to choose the image and start at 0.
  std::optional<std::vector<uint8_t>> payload(uint32_t n) {
    std::vector<uint8_t> r(4, 0);
    put32(r, n);
    put32(r, 0);
    return read(17, r, n);
  }

  std::string last_error() { return host_.status().text; }
  Host& host() { return host_; }

 private:
  Host host_;
};

std::vector<uint8_t> bytes_of(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Steps of 31 modulo 256 repeat only after 256 bytes, so blocks that were swapped or stored
  // twice would show when read back.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 31 * i);
  return v;
}

TEST(VcamFlash, ReportsEachTypeWithVersionSizeAndAddress) {
  auto o = quick_options();
  o.firmware_version = 0x0142;
  // Type 3, version 7, 10 bytes.
  o.flash.images = {{3, 7, 10}};
  Camera cam(o);
  FlashHost flash(cam);
  const auto fw = flash.info(0);
  EXPECT_EQ(fw.version, 0x0142);
  EXPECT_EQ(fw.size, vexil::vcam::kDefaultFirmwareSize);
  EXPECT_EQ(fw.address, 0x00100000u);
  const auto three = flash.info(3);
  EXPECT_EQ(three.type, 3);
  EXPECT_EQ(three.version, 7);
  EXPECT_EQ(three.size, 10u);
  // The types lie 16 MiB apart: 0x00100000 + 3 * 0x01000000.
  EXPECT_EQ(three.address, 0x03100000u);
  EXPECT_EQ(flash.info(200).size, 0xFFFFFFFFu);  // nothing stored
}

TEST(VcamFlash, BlocksAreCheckedByLengthAndCrcAndAcknowledgedWithTheNextIndex) {
  auto o = quick_options();
  // With no erasing answers the first acknowledgement after the erase is already ready for block
  // 0.
  o.flash.erase_answers = 0;
  Camera cam(o);
  FlashHost flash(cam);
  const std::vector<uint8_t> image = bytes_of(20, 1);
  const std::span<const uint8_t> all(image);

  EXPECT_FALSE(flash.block(all.first(8)));
  EXPECT_EQ(flash.last_error(), "no download in progress");
  // Twenty bytes in blocks of 8 make blocks of 8, 8 and 4 bytes.
  ASSERT_TRUE(flash.start(9, 2, 20, 8));

  struct Refusal {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> length;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {"short block", {image.begin(), image.begin() + 7}, std::nullopt, "block length 7, expected 8"},
      {"length field disagrees", {image.begin(), image.begin() + 8}, 9, "block length does not match its data"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Without a CRC override the checksum is right for the bytes sent, so each refusal comes from
    // the length alone.
    EXPECT_FALSE(flash.block(r.bytes, std::nullopt, r.length));
    EXPECT_EQ(flash.last_error(), r.text);
  }
  // A CRC failure is not stored: the camera asks for the same block again.
  ASSERT_TRUE(flash.block(all.first(8), 0x1234));
  // The block command itself succeeded; the wrong CRC shows only in the index, which stays at 0.
  EXPECT_EQ(flash.ack(), std::make_pair(0u, uint8_t{1}));
  ASSERT_TRUE(flash.block(all.first(8)));
  EXPECT_EQ(flash.ack(), std::make_pair(1u, uint8_t{1}));
  ASSERT_TRUE(flash.block(all.subspan(8, 8)));
  EXPECT_EQ(flash.ack(), std::make_pair(2u, uint8_t{1}));
  // Only the last block may be shorter than 8 bytes, and it must be exactly the 4 that remain.
  ASSERT_TRUE(flash.block(all.subspan(16)));
  EXPECT_EQ(flash.ack(), std::make_pair(3u, uint8_t{2}));  // complete

  // This query also rewinds type 9, which the full read on the next line depends on.
  EXPECT_EQ(flash.info(9).size, 20u);
  EXPECT_EQ(flash.payload(20), image);
}

// A download that would take the camera's flash past its 64 MiB is refused;
// replacing a stored image counts only the new one.
TEST(VcamFlash, DownloadsStayWithinTheCamerasFlash) {
  auto o = quick_options();
  o.flash.erase_answers = 0;
  // Three images of 16 MiB take 48 of the 64 MiB. A fourth of that size would fit only if the
  // firmware took no room.
  for (uint8_t type = 1; type <= 3; ++type) o.flash.images.push_back({type, 1, 16u << 20});
  Camera cam(o);
  FlashHost flash(cam);
  EXPECT_FALSE(flash.announce(4, 2, 16u << 20));
  EXPECT_EQ(flash.last_error(), "flash full");
  EXPECT_TRUE(flash.start(4, 2, (16u << 20) - 65536, 1018));  // what is left beside the firmware
  // Counting the old type 2 image along with the new one would already make 64 MiB with types 1
  // and 3, and the firmware would push it over.
  EXPECT_TRUE(flash.start(2, 2, 16u << 20, 1018));
}

TEST(VcamFlash, EraseTakesTheConfiguredNumberOfAnswers) {
  auto o = quick_options();
  o.flash.erase_answers = 3;
  Camera cam(o);
  FlashHost flash(cam);
  ASSERT_TRUE(flash.announce(0, 9, 100));
  EXPECT_EQ(flash.ack(), std::make_pair(0u, uint8_t{3}));
  ASSERT_TRUE(flash.erase(0, 100, 1018));
  // Neither this query nor the refused block below uses up an erasing answer: the loop still sees
  // all three.
  EXPECT_EQ(flash.info(0).size, 0xFFFFFFFFu);  // the old firmware is gone
  EXPECT_FALSE(flash.block(bytes_of(100, 0)));
  EXPECT_EQ(flash.last_error(), "flash still erasing");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(flash.ack(), std::make_pair(0u, uint8_t{4}));
  EXPECT_EQ(flash.ack(), std::make_pair(0u, uint8_t{1}));
  EXPECT_TRUE(flash.block(bytes_of(100, 0)));
  // Erase names the image that was announced, or nothing is erased.
  ASSERT_TRUE(flash.announce(4, 1, 50));
  // One byte more than the 50 announced is enough for a refusal.
  EXPECT_FALSE(flash.erase(4, 51, 1018));
  EXPECT_EQ(flash.last_error(), "erase does not match the announced image");
}

TEST(VcamFlash, PayloadReadsContinueWhereTheLastStopped) {
  auto o = quick_options();
  o.flash.images = {{5, 1, 10}};
  Camera cam(o);
  FlashHost flash(cam);
  // Called for its effect on the camera: it selects type 5 and sets the read position to 0.
  flash.info(5);
  const auto a = flash.payload(3);
  const auto b = flash.payload(5);
  ASSERT_TRUE(a && b);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*a)[i], flash_fill_byte(5, i));
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ((*b)[i], flash_fill_byte(5, 3 + i));
  // Eight of the 10 bytes have been read, so asking for 3 more goes past the end and gives no data
  // at all.
  EXPECT_FALSE(flash.payload(3));
  EXPECT_EQ(flash.last_error(), "read past the end of the data");
  flash.info(5);  // a new query starts over
  const auto again = flash.payload(1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], flash_fill_byte(5, 0));
}

TEST(VcamFlash, FirmwareOutlivesTheRestartAndAnExchangeInProgressDoesNot) {
  Camera cam(quick_options());
  FlashHost flash(cam);
  const std::vector<uint8_t> image = bytes_of(30, 7);
  // The 30 bytes fit in one block of up to 1018, so the single block below completes the firmware.
  ASSERT_TRUE(flash.start(0, 0x0200, 30, 1018));
  ASSERT_TRUE(flash.block(image));
  ASSERT_TRUE(flash.start(4, 1, 30, 1018));  // left unfinished

  const uint32_t generation = cam.generation();
  ASSERT_TRUE(flash.host().reset(0));
  // Wait for the camera to leave before waiting for its return; otherwise the second wait could
  // end at once on the attachment from before the restart.
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (cam.attached() && Clock::now() < give_up) cam.wait_activity(give_up);
  wait_until_attached(cam);
  ASSERT_EQ(cam.generation(), generation + 1);

  EXPECT_EQ(le16(&cam.parameter(6).bytes[2]), 0x0200);  // the version block shows the new firmware
  EXPECT_EQ(flash.info(0).version, 0x0200);
  EXPECT_EQ(flash.payload(30), image);
  // The type 4 download was ready for blocks before the restart, so this refusal shows that it was
  // dropped.
  EXPECT_FALSE(flash.block(image));
  EXPECT_EQ(flash.last_error(), "no download in progress");
}

TEST(VcamFlash, SettingKeysReachTheFlash) {
  // An image is given as type:version:size, with decimal or 0x numbers. Repeated keys add up in
  // order, and a fault without @ applies from block 0 in its block field.
  const auto cams = make_cameras("flash=4:7:100,flash=0x10:1:0,erase=5,flashfault=crc@2,flashfault=noack");
  ASSERT_EQ(cams.size(), 1u);
  const auto& f = cams[0]->options().flash;
  ASSERT_EQ(f.images.size(), 2u);
  EXPECT_EQ(f.images[1].type, 16);
  EXPECT_EQ(f.images[0].version, 7);
  EXPECT_EQ(f.images[0].size, 100u);
  EXPECT_EQ(f.erase_answers, 5u);
  ASSERT_EQ(f.faults.size(), 2u);
  EXPECT_EQ(f.faults[0].kind, FlashFaultKind::BadCrc);
  EXPECT_EQ(f.faults[0].block, 2u);
  EXPECT_EQ(f.faults[1].kind, FlashFaultKind::NoAck);
  EXPECT_EQ(f.faults[1].block, 0u);
  FlashHost flash(*cams[0]);
  EXPECT_EQ(flash.info(4).size, 100u);
  // An image of size 0 is stored and reports 0, unlike a type with nothing stored, which reports
  // 0xFFFFFFFF.
  EXPECT_EQ(flash.info(16).size, 0u);

  // Among these are a missing size, a type that does not fit in a byte, and a size one byte above
  // 16 MiB (16777216).
  for (const char* bad : {"flash=4:7", "flash=256:1:1", "flash=1:1:16777217", "flashfault=boom",
                          "flashfault=crc@x", "erase=-1", "erase"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(make_cameras(bad), std::invalid_argument);
  }
}

}  // namespace
