// Data and firmware transfer against the virtual camera's flash, through a
// transport table that hands each command to the camera as the USB backend
// would put it on the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "transfer/al_protocol.h"
#include "test_support.h"
#include "test_transfer_fake_ll.h"
#include "vcam/flash.h"
#include "vcam_test_host.h"

namespace {

using transfer_test::kCameraOps;
using vexil::vcam::Camera;
using vexil::vcam::CameraOptions;
using vexil::vcam::FlashFault;
using vexil::vcam::FlashImageSpec;
using vexil::vcam::RecordedRequest;
using vx::test::read_file;
using vx::test::ScratchDir;

// Runs downloads, uploads and single protocol steps against a virtual camera and judges them by
// three things: the return value, the lines in the log file, and the requests the camera recorded.
// The fixture wires a fresh camera into a device record, so a test can call either the
// device-level functions through `dev_` or the lower ones through `ll()`. Tests that need special
// flash contents, slow erasing or faults replace the camera first, which also starts a new log and
// an empty request list. Files live in a scratch working directory, so relative names are enough.
constexpr uint16_t kNewerThanFirmware = 0x0200;  // the camera's firmware is 0x0135

// The `i >> 9` term shifts the sequence every 512 bytes, because `i * 7` alone repeats modulo 256.
// With seed 1, byte 0 is 1 and byte 512 is 2, so data written at the wrong offset shows up in a
// comparison.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return v;
}

void write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A missing file comes back as an empty vector, because `read_file` does not report a failed open.
std::vector<uint8_t> file_bytes(const std::string &name) {
  const std::string s = read_file(name);
  return {s.begin(), s.end()};
}

// 0xCC commands with `value` in one direction, as the camera received them.
std::vector<RecordedRequest> data_commands(const Camera &cam, uint16_t value, bool out) {
  // Requests are copied, so the result stays valid after the fixture replaces the camera. With
  // `out` true it keeps host-to-device requests, the ones that carry a message.
  std::vector<RecordedRequest> found;
  for (const RecordedRequest &r : cam.requests())
    if (r.setup.request == 0xCC && r.setup.value == value && r.setup.device_to_host() != out)
      found.push_back(r);
  return found;
}

// Counts 0xC0 requests in both directions; the fault test uses a count of zero to show that no
// reset was sent.
std::size_t control_commands(const Camera &cam) {
  std::size_t n = 0;
  for (const RecordedRequest &r : cam.requests()) n += r.setup.request == 0xC0;
  return n;
}

// `erase_answers` is how many times the camera reports "still erasing" before it reports "ready".
// Each image is given as type, version and size.
vexil::vcam::FlashOptions flash_with(std::vector<FlashImageSpec> images, uint32_t erase_answers = 2,
                                     std::vector<FlashFault> faults = {}) {
  vexil::vcam::FlashOptions o;
  o.images = std::move(images);
  o.erase_answers = erase_answers;
  o.faults = std::move(faults);
  return o;
}

class TransferTest : public ::testing::Test {
 protected:
  // The scratch directory is a member, so it is already the working directory here and the log
  // files land in it.
  void SetUp() override {
    vexil_init("test.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    make_camera({});
  }
  void TearDown() override {
    // The round-trip test registers a pointer to a local variable as callback context; clearing it
    // here keeps a later test from calling into a dead stack frame.
    vexil_transfer_set_progress(nullptr, nullptr);
    vexil_uninit();
  }

  // A fresh camera, and a fresh log file so that each case of a table
  // shows only its own lines.
  void make_camera(vexil::vcam::FlashOptions flash) {
    // `SetUp` makes the first camera, so its log is test1.log; a test that calls this again moves
    // on to test2.log, and `logged` then searches that file alone.
    log_name_ = "test" + std::to_string(++cameras_made_) + ".log";
    vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_TRC, log_name_.c_str());
    CameraOptions o = vcam_test::quick_options();
    o.flash = std::move(flash);
    cam_ = std::make_unique<Camera>(o);
    // `priv` is a plain pointer into the camera that `cam_` owns. Replacing `cam_` destroys the
    // old camera, so the pointer has to be set again each time.
    state_.ll.priv = cam_.get();
    state_.ll.ops = &kCameraOps;
    state_.is_open = 1;
    // Resetting the record also clears `api_busy` from an earlier case; the handle must be set
    // after the reset or it would be lost.
    dev_ = vexil_dev_t{};
    dev_.handle = &state_;
  }

  // Searches for a substring of the whole log. Expected texts that end in "\n" also pin the end of
  // the line, so a longer message does not match.
  bool logged(const std::string &line) { return read_file(log_name_).find(line) != std::string::npos; }

  // What the camera answers to an information query for `type`.
  vx::transfer::DataInfo stored(uint8_t type) {
    // The same record is sent as the query and then overwritten with the answer. This adds
    // requests to the camera's list, so it should not run before a check that the list is empty.
    vx::transfer::InfoRecord r = vx::transfer::info_query(type);
    EXPECT_EQ(al_get_data_info(ll(), VEXIL_DATA_CMD_INFO, r.data(), static_cast<int>(r.size())), 1);
    return vx::transfer::decode_info(r);
  }

  vexil_ll_t *ll() { return &state_.ll; }

  // Declared first, so it is destroyed last: the camera and device state are gone before the
  // folder is removed.
  ScratchDir dir_;
  std::unique_ptr<Camera> cam_;
  vx::device::DeviceState state_;
  vexil_dev_t dev_{};
  std::string log_name_;
  int cameras_made_ = 0;
};

TEST(TransferCrc, MatchesTheXmodemCheckValueAndTheCamerasOwnCode) {
  const char *digits = "123456789";
  // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits. A length of zero
  // gives 0, with or without a buffer.
  EXPECT_EQ(al_data_calc_crc(reinterpret_cast<const uint8_t *>(digits), 9), 0x31C3);
  EXPECT_EQ(al_data_calc_crc(reinterpret_cast<const uint8_t *>(digits), 0), 0);
  EXPECT_EQ(al_data_calc_crc(nullptr, 0), 0);
  // Table and bitwise forms agree on a whole block of every byte value.
  const std::vector<uint8_t> block = pattern(VEXIL_DATA_BLOCK_SIZE, 3);
  EXPECT_EQ(al_data_calc_crc(block.data(), static_cast<uint16_t>(block.size())),
            vexil::vcam::flash_crc16(block));
}

TEST_F(TransferTest, DownloadCutsTheImageInto1018ByteBlocks) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;
  };
  // The sizes sit on the block boundary: 2036 is exactly two blocks with no empty third one, and
  // 2037 leaves a final block of 1 byte.
  for (const Case &c : std::vector<Case>{{1018, {1018}}, {2036, {1018, 1018}}, {2037, {1018, 1018, 1}}}) {
    SCOPED_TRACE(c.size);
    make_camera({});
    const std::vector<uint8_t> image = pattern(c.size, 1);
    write_file("img.bin", image);
    ASSERT_EQ(vexil_bin_data_write(ll(), 4, kNewerThanFirmware, 0, "img.bin"), 1);

    const auto info = data_commands(*cam_, VEXIL_DATA_CMD_IMAGE_INFO, true);
    // The count is asserted, not just expected, because `info[0]` is read next.
    ASSERT_EQ(info.size(), 1u);
    const auto record = vx::transfer::image_info(4, kNewerThanFirmware, static_cast<uint32_t>(c.size));
    EXPECT_EQ(info[0].data, std::vector<uint8_t>(record.begin(), record.end()));
    const auto erase = data_commands(*cam_, VEXIL_DATA_CMD_ERASE, true);
    ASSERT_EQ(erase.size(), 1u);
    // In the erase message the image size is at offset 1 and the block size at offset 5, both
    // 32-bit.
    EXPECT_EQ(vx::transfer::get32(&erase[0].data[1]), c.size);
    EXPECT_EQ(vx::transfer::get32(&erase[0].data[5]), 1018u);

    std::vector<std::size_t> lengths;
    std::vector<uint8_t> sent;
    for (const RecordedRequest &b : data_commands(*cam_, VEXIL_DATA_CMD_BLOCK, true)) {
      // A block message is a 16-bit checksum, a 32-bit length at offset 2, then the data from
      // offset 6. The size assertion comes before the checksum so that the span of `n` bytes stays
      // inside the message.
      const uint32_t n = vx::transfer::get32(&b.data[2]);
      ASSERT_EQ(b.data.size(), 6u + n);
      EXPECT_EQ(vx::transfer::get16(&b.data[0]), vexil::vcam::flash_crc16({b.data.data() + 6, n}));
      lengths.push_back(n);
      sent.insert(sent.end(), b.data.begin() + 6, b.data.end());
    }
    EXPECT_EQ(lengths, c.blocks);
    EXPECT_EQ(sent, image);
    EXPECT_EQ(stored(4).size, c.size);
    EXPECT_EQ(stored(4).version, kNewerThanFirmware);
    EXPECT_TRUE(logged("[INF] [vexil_bin_data_write] Data transfer finished.\n"));
  }
}

TEST_F(TransferTest, RefusesAVersionThatIsNotNewerThanTheFirmware) {
  // The flash holds type 0 in version 6 while the upgrade targets type 4, so the version compared
  // is that of type 0, not of the image being replaced.
  make_camera(flash_with({{0, 6, 64}}));
  write_file("fw.bin", pattern(100, 2));
  EXPECT_EQ(vexil_ll_firmware_upgrade(ll(), 4, 5, "fw.bin"), -1);
  EXPECT_TRUE(logged("[ERR] [vexil_bin_data_write] Wrong version(Target:5,Now:6)\n"));
  EXPECT_EQ(vexil_ll_firmware_upgrade(ll(), 4, 6, "fw.bin"), -1);  // the same version is not newer
  EXPECT_TRUE(logged("[ERR] [vexil_bin_data_write] Wrong version(Target:6,Now:6)\n"));
  // Must come before the accepted upgrade below, which does send an image info message.
  EXPECT_TRUE(data_commands(*cam_, VEXIL_DATA_CMD_IMAGE_INFO, true).empty());
  EXPECT_EQ(vexil_ll_firmware_upgrade(ll(), 4, 7, "fw.bin"), 1);
}

TEST_F(TransferTest, WaitsWhileTheCameraIsStillErasing) {
  make_camera(flash_with({}, 3));
  write_file("img.bin", pattern(3000, 4));
  ASSERT_EQ(vexil_bin_data_write(ll(), 7, kNewerThanFirmware, 0, "img.bin"), 1);
  // Acknowledgement reads from the erase command to the first block: three
  // "still erasing", then "ready".
  std::size_t reads = 0;
  // Acknowledgements are also read before the erase, so counting starts at the erase command and
  // stops at the first block. Each acknowledgement has a request phase and a read phase; testing
  // the direction counts it once.
  bool erased = false;
  for (const RecordedRequest &r : cam_->requests()) {
    if (r.setup.request != 0xCC) continue;
    if (r.setup.value == VEXIL_DATA_CMD_ERASE) erased = true;
    if (r.setup.value == VEXIL_DATA_CMD_BLOCK) break;
    reads += erased && r.setup.value == VEXIL_DATA_CMD_ACK && r.setup.device_to_host();
  }
  EXPECT_EQ(reads, 4u);
  EXPECT_TRUE(logged("[INF] [vexil_bin_data_write] Download.....\n"));
}

TEST_F(TransferTest, UploadReadsIn450ByteChunks) {
  struct Case {
    uint32_t size;
    std::vector<uint32_t> chunks;
  };
  // 901 bytes need a third request for 1 byte. A stored image of size 0 succeeds with no payload
  // request at all.
  for (const Case &c : std::vector<Case>{{900, {450, 450}}, {901, {450, 450, 1}}, {450, {450}}, {0, {}}}) {
    SCOPED_TRACE(c.size);
    make_camera(flash_with({{5, 3, c.size}}));
    ASSERT_EQ(vexil_bin_data_read(ll(), 5, "out.bin"), 1);
    std::vector<uint32_t> wanted;
    // The length of each chunk is the 32-bit value at offset 4 of the payload request.
    for (const RecordedRequest &r : data_commands(*cam_, VEXIL_DATA_CMD_PAYLOAD, true))
      wanted.push_back(vx::transfer::get32(&r.data[4]));
    EXPECT_EQ(wanted, c.chunks);
    const std::vector<uint8_t> got = file_bytes("out.bin");
    ASSERT_EQ(got.size(), c.size);
    // The expected byte is computed from the type and the offset, so nothing has to be read back
    // from the camera's flash.
    for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(got[i], vexil::vcam::flash_fill_byte(5, i)) << i;
  }
}

TEST_F(TransferTest, UploadOfATypeWithNothingStoredFails) {
  EXPECT_EQ(vexil_bin_data_read(ll(), 9, nullptr), -1);
  EXPECT_TRUE(logged("[ERR] [vexil_bin_data_read] No valid data to read, please check\n"));
  // Checked before the next upload, which creates calib.bin itself.
  EXPECT_FALSE(std::filesystem::exists("calib.bin"));
  // Without a path the data lands in calib.bin.
  EXPECT_EQ(vexil_bin_data_read(ll(), 0, nullptr), 1);
  EXPECT_EQ(std::filesystem::file_size("calib.bin"), vexil::vcam::kDefaultFirmwareSize);
}

TEST_F(TransferTest, UploadThatBreaksOffKeepsWhatWasRead) {
  make_camera(flash_with({{5, 1, 2000}}));
  // Commands 0 and 1 are the information query; 2, 4, 6 the payload requests.
  cam_->inject("fail@cmd:6");
  // Each chunk takes two commands, so command 6 is the request for the third chunk. The two chunks
  // before it, 2 * 450 = 900 bytes, stay in the file although the call fails.
  EXPECT_EQ(vexil_bin_data_read(ll(), 5, "part.bin"), -1);
  EXPECT_TRUE(logged("[ERR] [al_get_data_payload] write phase failed\n"));
  const std::vector<uint8_t> got = file_bytes("part.bin");
  ASSERT_EQ(got.size(), 900u);
  for (uint32_t i = 0; i < 900; ++i) ASSERT_EQ(got[i], vexil::vcam::flash_fill_byte(5, i));
  // A file that cannot be created ends the upload before any payload read.
  EXPECT_EQ(vexil_bin_data_read(ll(), 5, "no/such/folder/x.bin"), -1);
  EXPECT_TRUE(logged("[ERR] [vexil_bin_data_read] File open failed\n"));
}

TEST_F(TransferTest, RoundTripThroughTheCameraIsByteExact) {
  std::filesystem::create_directory("sub");
  // 3131 bytes: three full blocks and a short one on the way down, six chunks of 450 and one of
  // 431 on the way back.
  const std::vector<uint8_t> image = pattern(3 * 1018 + 77, 9);
  write_file("sub/img.bin", image);
  struct Seen {
    vexil_dev_t *dev;
    uint32_t last_done = 0, total = 0;
    bool monotonic = true, busy = true;
  } seen{&dev_};
  // The callback is a plain function pointer and the lambda captures nothing, so `seen` travels
  // through `ctx`. Progress must rise strictly, stay within the total, and arrive while the device
  // is marked busy.
  vexil_transfer_set_progress(
      [](uint32_t done, uint32_t total, void *ctx) {
        auto *s = static_cast<Seen *>(ctx);
        s->monotonic &= done > s->last_done && done <= total;
        s->busy &= s->dev->api_busy == 1;
        s->last_done = done;
        s->total = total;
      },
      &seen);

  // The backslash in the path is accepted as a separator: the file was written as sub/img.bin, and
  // the upload is read back below as sub/back.bin.
  ASSERT_EQ(vexil_data_download(&dev_, "sub\\img.bin", 6, kNewerThanFirmware, 0x1234), 1);
  EXPECT_EQ(seen.last_done, image.size());
  // The upload counts from the start again, so the strict rise would fail without this reset.
  seen.last_done = 0;
  ASSERT_EQ(vexil_data_upload(&dev_, 6, "sub\\back.bin"), 1);
  EXPECT_EQ(seen.last_done, image.size());
  EXPECT_TRUE(seen.monotonic);
  EXPECT_TRUE(seen.busy);
  EXPECT_EQ(dev_.api_busy, 0);
  EXPECT_EQ(file_bytes("sub/back.bin"), image);
}

TEST_F(TransferTest, CameraFaultsFailTheDownloadWithoutAReset) {
  struct Case {
    const char *fault;
    const char *line;
  };
  // Faults are numbered from 0, so "@1" hits the second of the three blocks. Each kind ends in its
  // own log line, which tells the failure paths apart.
  const std::vector<Case> cases = {
      {"index@1", "[INF] [vexil_bin_data_write] Data transfer failed B.\n"},
      {"crc@1", "[INF] [vexil_bin_data_write] Data transfer failed A.indx1, 1\n"},
      {"noack@1", "[INF] [vexil_bin_data_write] Data transfer failed C.\n"},
  };
  write_file("fw.bin", pattern(3 * 1018, 5));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    make_camera(flash_with({}, 2, {FlashFault::parse(c.fault)}));
    EXPECT_EQ(vexil_firmware_upgrade(&dev_, 0, kNewerThanFirmware, "fw.bin"), -1);
    EXPECT_TRUE(logged(c.line));
    EXPECT_TRUE(logged("[ERR] [vexil_bin_data_write] data upgrade failed!\n"));
    EXPECT_EQ(control_commands(*cam_), 0u);  // no reset
    // The first block and the faulty second one were sent; the third was not.
    EXPECT_EQ(data_commands(*cam_, VEXIL_DATA_CMD_BLOCK, true).size(), 2u);  // nothing after the fault
    EXPECT_EQ(stored(0).size, vx::transfer::kNoData);  // erased, never completed
  }
}

// A FIFO would block an open until a writer came: it is refused, like a
// folder, without waiting.
TEST_F(TransferTest, BadImageFilesNeverReachTheCamera) {
  write_file("empty.bin", {});
  std::filesystem::create_directory("folder.bin");
  // No process opens the other end, so a plain blocking open of this FIFO would hang the test.
  ASSERT_EQ(::mkfifo("fifo.bin", 0600), 0);
  struct Case {
    const char *path;
    const char *line;
  };
  // The message depends on the cause: a null path reports a failed open, while an empty file
  // passes the file type check and gets the general failure line.
  const std::vector<Case> cases = {
      {"missing.bin", "[ERR] [vexil_bin_data_write] cannot use \"missing.bin\": No such file or directory\n"},
      {nullptr, "[INF] [vexil_bin_data_write] File open failed\n"},
      {"empty.bin", "[ERR] [vexil_bin_data_write] data upgrade failed!\n"},
      {"folder.bin", "[ERR] [vexil_bin_data_write] cannot use \"folder.bin\": not a regular file\n"},
      {"fifo.bin", "[ERR] [vexil_bin_data_write] cannot use \"fifo.bin\": not a regular file\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "null");
    make_camera({});
    EXPECT_EQ(vexil_data_download(&dev_, c.path, 4, kNewerThanFirmware, 0), -1);
    EXPECT_TRUE(logged(c.line));
    // An empty request list shows that the file is checked before the first command, including the
    // version query.
    EXPECT_TRUE(cam_->requests().empty());
  }
  EXPECT_EQ(al_data_build_file_buffer("fifo.bin", nullptr), -1);
  EXPECT_TRUE(logged("[ERR] [al_data_build_file_buffer] cannot use \"fifo.bin\": not a regular file\n"));
  // Nor is an upload written into one.
  make_camera(flash_with({{4, 1, 64}}));
  // Type 4 is stored in this camera, so the refusal comes from the target path and not from
  // missing data.
  EXPECT_EQ(vexil_data_upload(&dev_, 4, "fifo.bin"), -1);
  EXPECT_TRUE(logged("[ERR] [vexil_bin_data_read] cannot use \"fifo.bin\": not a regular file\n"));
}

TEST_F(TransferTest, CallsOnADeviceNeedAnOpenRecord) {
  vexil_dev_t closed{};
  vx::device::DeviceState not_open;
  vexil_dev_t unopened{};
  unopened.handle = &not_open;
  // Three ways to lack an open device: no record, a record without a handle, and a handle whose
  // state was not marked open.
  for (vexil_dev_t *d : {static_cast<vexil_dev_t *>(nullptr), &closed, &unopened}) {
    EXPECT_EQ(vexil_firmware_upgrade(d, 4, kNewerThanFirmware, "x.bin"), -1);
    EXPECT_EQ(vexil_data_download(d, "x.bin", 4, kNewerThanFirmware, 0), -1);
    EXPECT_EQ(vexil_data_upload(d, 4, "x.bin"), -1);
  }
  EXPECT_TRUE(logged("[DBG] [vexil_firmware_upgrade] Wrong params\n"));
  EXPECT_TRUE(logged("[DBG] [vexil_data_download] Wrong params\n"));
  EXPECT_TRUE(logged("[DBG] [vexil_data_upload] Wrong params\n"));
  EXPECT_EQ(vexil_bin_data_write(nullptr, 4, 1, 0, "x.bin"), -1);
  EXPECT_EQ(vexil_bin_data_read(nullptr, 4, "x.bin"), -1);
  // A refused upload must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists("x.bin"));
}

TEST_F(TransferTest, ProtocolStepsRefuseMessagesTheyCannotSend) {
  // `block_head` takes the checksum, then the length. The refused blocks are one of length 0, one
  // that announces a byte but has no data, and one of 65536 bytes, more than the 16-bit length
  // field of a USB control request can hold.
  const vx::transfer::BlockHead empty = vx::transfer::block_head(0, 0);
  const uint8_t byte = 1;
  EXPECT_EQ(al_data_send_action_info(ll(), VEXIL_DATA_CMD_BLOCK, empty.data(), &byte), -1);
  const vx::transfer::BlockHead one = vx::transfer::block_head(0, 1);
  EXPECT_EQ(al_data_send_action_info(ll(), VEXIL_DATA_CMD_BLOCK, one.data(), nullptr), -1);
  const vx::transfer::BlockHead huge = vx::transfer::block_head(0, 0x10000);
  EXPECT_EQ(al_data_send_action_info(ll(), VEXIL_DATA_CMD_BLOCK, huge.data(), &byte), -1);
  const vx::transfer::ImageInfoRecord info = vx::transfer::image_info(4, 7, 100);
  EXPECT_EQ(al_data_send_action_info(ll(), 9, info.data(), nullptr), -1);
  EXPECT_EQ(al_data_send_action_info(ll(), VEXIL_DATA_CMD_IMAGE_INFO, nullptr, nullptr), -1);
  // Placed before the first valid message, so it covers all the refusals above.
  EXPECT_TRUE(cam_->requests().empty());

  EXPECT_EQ(al_data_send_action_info(ll(), VEXIL_DATA_CMD_IMAGE_INFO, info.data(), nullptr), 1);
  EXPECT_TRUE(logged("[INF] [al_data_send_action_info] type = 4, version = 7, size = 100\n"));
  uint8_t ack[VEXIL_DATA_ACK_SIZE] = {};
  EXPECT_EQ(al_data_read_action_info(ll(), VEXIL_DATA_CMD_ACK, ack), 1);
  EXPECT_EQ(ack[4], VEXIL_DATA_ACK_ACCEPTED);
  EXPECT_EQ(al_data_read_action_info(ll(), 8, nullptr), 1);  // nothing to read for other values
  // The two phases fail with different results: 0 when the request is not sent, -1 when the answer
  // cannot be read.
  cam_->inject("fail@next");
  EXPECT_EQ(al_data_read_action_info(ll(), VEXIL_DATA_CMD_ACK, ack), 0);
  EXPECT_TRUE(logged("[ERR] [al_data_read_action_info] Write phase failed\n"));
  // Commands are numbered from 0, so the next one has the number `commands_received` and is the
  // request phase; adding 1 hits the read phase after it.
  cam_->inject("fail@cmd:" + std::to_string(cam_->counters().commands_received + 1));
  EXPECT_EQ(al_data_read_action_info(ll(), VEXIL_DATA_CMD_ACK, ack), -1);
  EXPECT_TRUE(logged("[ERR] [al_data_read_action_info] Read phase failed\n"));
}

TEST_F(TransferTest, FileBufferCheckReadsTheWholeFile) {
  const std::vector<uint8_t> data = pattern(3000, 6);
  write_file("data.bin", data);
  uint32_t size = 0;
  EXPECT_EQ(al_data_build_file_buffer("data.bin", &size), 1);
  EXPECT_EQ(size, 3000u);
  char line[64];
  // The log line carries the size and the checksum in hex without padding, so the expected text is
  // built from the same data rather than written out.
  std::snprintf(line, sizeof line, "File read ok,3000,%x\n", vx::transfer::crc16_xmodem(data));
  EXPECT_TRUE(logged(line));
  EXPECT_TRUE(logged("[INF] [al_data_build_file_buffer] Data image file loaded.\n"));
  EXPECT_EQ(al_data_build_file_buffer("missing.bin", &size), -1);
  EXPECT_TRUE(logged("[INF] [al_data_build_file_buffer] Data image file loading failed.\n"));
}

}  // namespace
