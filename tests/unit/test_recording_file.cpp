// The recording file: a file laid out by hand as docs/recording.md
// describes it reads back field for field; what the writer writes reads
// back whole, compressed or not; a file cut anywhere reads up to its last
// whole chunk; damage is found, never read past; frames are read from
// several threads at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_file.h"
#include "test_support.h"

namespace {

using vx::rec::Completeness;
using vx::rec::Reader;

// Every method returns the object itself, so a layout can be written as one chain. Integers go in
// low byte first by halving: u32(0x01020304) becomes two u16 calls and ends as 04 03 02 01.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes &u8(uint8_t x) { return v.push_back(x), *this; }
  Bytes &u16(uint16_t x) { return u8(static_cast<uint8_t>(x)).u8(static_cast<uint8_t>(x >> 8)); }
  Bytes &u32(uint32_t x) { return u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(x >> 16)); }
  Bytes &u64(uint64_t x) { return u32(static_cast<uint32_t>(x)).u32(static_cast<uint32_t>(x >> 32)); }
  // Writes exactly `n` bytes whatever the length of `s`: a shorter string is padded with zeros, a
  // longer one is cut. "ident" with 32 gives 5 letters and 27 zeros, which keeps the fields after
  // it at fixed offsets.
  Bytes &text(const std::string &s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) u8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  Bytes &raw(std::span<const uint8_t> b) { return v.insert(v.end(), b.begin(), b.end()), *this; }
};

// One chunk: type, length, payload, CRC-32 over the three.
void chunk(Bytes &file, const char (&type)[5], const std::vector<uint8_t> &payload) {
  // Built apart from `file`, so that the CRC covers this chunk and not the bytes already laid out
  // before it.
  Bytes c;
  c.text(type, 4).u32(static_cast<uint32_t>(payload.size())).raw(payload);
  const uint32_t crc = vx::rec::crc32(c.v);
  file.raw(c.v).u32(crc);
}

std::unique_ptr<Reader> read(std::span<const uint8_t> bytes, std::string *error = nullptr) {
  std::string e;
  auto r = Reader::open(vx::rec::memory_source(bytes), e);
  if (error != nullptr) *error = e;
  return r;
}

// The chunks of a file, found by walking it as the format says.
struct Chunk {
  // `at` is the offset of the type's first letter and `end` is one past the CRC, so `end` of one
  // chunk is `at` of the next.
  std::string type;
  std::size_t at;
  std::size_t end;
};
// Checks neither CRCs nor that a chunk ends inside the file, so it suits intact files. It stops
// after INDX because the trailer behind it is not a chunk and would be misread as one.
std::vector<Chunk> walk(const std::vector<uint8_t> &file) {
  std::vector<Chunk> chunks;
  for (std::size_t at = vx::rec::kFileHeaderSize; at + 8 <= file.size();) {
    const uint32_t len =
        file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | static_cast<uint32_t>(file[at + 7]) << 24;
    // The 12 bytes besides the payload are type, length and CRC: a chunk at 100 with 3 payload
    // bytes ends at 115.
    chunks.push_back({std::string(reinterpret_cast<const char *>(&file[at]), 4), at, at + 12 + len});
    at += 12 + len;
    if (chunks.back().type == "INDX") break;
  }
  return chunks;
}

// The cut and damage tests count on this device giving exactly three chunks (device, chip,
// calibration) before the first frame. A change that adds or removes one shifts the positions they
// index.
vx::rec::DeviceInfo sample_device() {
  vx::rec::DeviceInfo d;
  d.start_time_us = 1'700'000'000'123'456ull;
  d.usb_bus = 3, d.usb_port = 7, d.usb_addr = 9, d.usb_speed = 3;
  std::memcpy(d.product.data(), "VX660-E1-1.3.5", 14);
  std::memcpy(d.ident_text.data(), "VX-W200-C298", 12);
  d.ident_data[0] = 0xC8;
  d.version = {0, 2, 0x35, 1, 1, 1, 0, 0};
  vx::rec::Param p;
  p.id = 12, p.length = 4, p.value[0] = 30;
  d.params.push_back(p);
  d.registers = {0x03, 0x07, 0x00, 0xAB};
  d.chip_config = {1, 2, 3};
  d.calibration.push_back({"drnu_lut.bin", {9, 8, 7}});
  return d;
}

// Frames of a few shapes: counting bytes (compressible) and a hashed run.
std::vector<std::vector<uint8_t>> sample_frames(int n, std::size_t size) {
  std::vector<std::vector<uint8_t>> frames;
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f(size + static_cast<std::size_t>(i));
    for (std::size_t k = 0; k < f.size(); ++k) {
      h = (h ^ static_cast<uint32_t>(k)) * 16777619u;
      f[k] = i % 2 == 0 ? static_cast<uint8_t>(k / 7) : static_cast<uint8_t>(h >> 13);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Depends on its arguments alone, so a test can call it again to get the values it expects back.
// The length goes into raw_info low byte first (3001 is 0x0BB9, stored as B9 0B); just its low 16
// bits are set there, while `length` holds it whole.
vx::rec::FrameMeta meta_of(int i, std::size_t length) {
  vx::rec::FrameMeta m;
  m.time_us = 1000u * static_cast<uint64_t>(i) + 17;
  m.raw_info[0] = static_cast<uint8_t>(length), m.raw_info[1] = static_cast<uint8_t>(length >> 8);
  m.raw_info[4] = static_cast<uint8_t>(100 + i);  // frame index
  m.raw_info[12] = static_cast<uint8_t>(0x9C + i);  // sensor temperature
  m.counters = {static_cast<uint32_t>(i + 1), 2, 3, 4, 5, 6, 7, 8, 9, 10};
  m.dropped_before = static_cast<uint32_t>(i / 2);
  m.length = static_cast<uint32_t>(length);
  return m;
}

// Writes a recording of `frames` with the writer; its bytes.
std::vector<uint8_t> write_recording(const std::vector<std::vector<uint8_t>> &frames, bool compress,
                                     bool finish = true) {
  // FileReadByManyThreadsGivesEachItsFrame opens this name itself after calling the helper, so the
  // two must stay the same.
  const std::string path = "rec.vxr";
  {
    // The inner scope destroys the writer before the file is read back below.
    vx::rec::Writer w;
    std::string error;
    EXPECT_TRUE(w.open(path, compress, sample_device(), error)) << error;
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_TRUE(w.write_frame(meta_of(static_cast<int>(i), frames[i].size()), frames[i]));
    if (finish) {
      // The 5 is deliberately not the sum of the frames' dropped_before, so a reader that returned
      // the sum would be caught.
      EXPECT_TRUE(w.finish(5));
    }
  }
  const std::string s = vx::test::read_file(path);
  return {s.begin(), s.end()};
}

// gtest constructs a new fixture for each test, so each one has its own ScratchDir in place before
// its body runs.
class RecordingFileTest : public ::testing::Test {
  vx::test::ScratchDir dir_;
};

TEST_F(RecordingFileTest, CrcIsTheZipAndPngOne) {
  const std::string check = "123456789";
  // This is the published check value of CRC-32 for these nine digits. The chunks laid out by hand
  // take their CRC from the same function as the one under test, so they could agree with the
  // reader on a wrong sum; this constant cannot.
  EXPECT_EQ(vx::rec::crc32({reinterpret_cast<const uint8_t *>(check.data()), check.size()}), 0xCBF43926u);
}

TEST_F(RecordingFileTest, FileLaidOutByHandReadsFieldForField) {
  Bytes f;
  f.raw(vx::rec::kMagic).u16(1).u16(0).u32(0);
  Bytes dev;
  // Start time, then four USB bytes, the third being the address. The eight bytes of the time all
  // differ, so a swapped byte order cannot go unnoticed.
  dev.u64(0x0102030405060708ull).u8(1).u8(2).u8(5).u8(3);
  dev.text("VX660-E1-1.3.5", 32).text("ident", 32).text("", 32).text("", 8);
  // One parameter: id 13, length 2, then an 18-byte value field holding BC 02 (0x02BC = 700) and
  // zeros.
  dev.u16(1).u8(13).u8(2).u8(0xBC).u8(0x02).text("", 16);  // parameter 13: 700 us
  dev.u8(1).u32(0x20).u32(2).u32(0x5A).u32(0xA5);         // registers 0x20, 0x21
  chunk(f, "DEVC", dev.v);
  chunk(f, "XTRA", {1, 2, 3});  // unknown chunks are skipped
  // Taken after the unknown chunk and before the frame is appended, so it is the offset of the
  // frame chunk's type, which is what the index stores.
  const uint64_t frame_at = f.v.size();
  Bytes fr;
  fr.u64(40000);
  // Twenty bytes. The index 77 falls at offset 4 and 0xFFF6 at offset 12, the same places meta_of
  // fills in raw_info.
  fr.u32(4).u16(77).u16(2).u16(2).u16(1).u16(0xFFF6).u16(400).u32(0xDEADBEEF);  // raw frame information
  // 3 frames dropped before this one, 2 counters, 4 data bytes, then the counters 11 and 22 ahead
  // of the data.
  fr.u32(3).u8(0).u8(2).u16(0).u32(4).u32(11).u32(22);
  fr.u8(0xA).u8(0xB).u8(0xC).u8(0xD);
  chunk(f, "FRAM", fr.v);
  const uint64_t index_at = f.v.size();
  Bytes ix;
  // One entry and a total of 3 dropped frames, then the entry itself: chunk offset, time and frame
  // index, repeating what the frame chunk says.
  ix.u32(1).u32(3).u64(frame_at).u64(40000).u16(77).u16(0);
  chunk(f, "INDX", ix.v);
  // The trailer is 16 bytes without type, length or CRC: where the index starts, then a fixed
  // mark.
  f.u64(index_at).text("VXRECEND", 8);

  std::string error;
  const auto r = read(f.v, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->completeness(), Completeness::Complete) << r->problem();
  EXPECT_EQ(r->device().start_time_us, 0x0102030405060708ull);
  EXPECT_EQ(r->device().usb_addr, 5);
  EXPECT_STREQ(r->device().product.data(), "VX660-E1-1.3.5");
  ASSERT_EQ(r->device().params.size(), 1u);
  EXPECT_EQ(r->device().params[0].id, 13);
  EXPECT_EQ(r->device().params[0].value[0] | r->device().params[0].value[1] << 8, 700);
  EXPECT_EQ(r->device().register_base, 0x20u);
  EXPECT_EQ(r->device().registers, (std::vector<uint32_t>{0x5A, 0xA5}));
  ASSERT_EQ(r->frame_count(), 1u);
  const vx::rec::FrameMeta &m = r->frame(0);
  EXPECT_EQ(m.time_us, 40000u);
  EXPECT_EQ(m.fridx(), 77);
  EXPECT_EQ(m.raw_info[12] | m.raw_info[13] << 8, 0xFFF6);  // -1.0 degrees
  EXPECT_EQ(m.dropped_before, 3u);
  EXPECT_EQ(m.counters, (std::vector<uint32_t>{11, 22}));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(r->read_frame(0, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD}));
  EXPECT_EQ(r->frames_dropped(), 3u);
}

TEST_F(RecordingFileTest, WrittenRecordingReadsBackWholeWithAndWithoutCompression) {
  const auto frames = sample_frames(6, 3000);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    if (compress && !vx::rec::compression_available()) continue;
    const auto file = write_recording(frames, compress);
    const auto r = read(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->completeness(), Completeness::Complete) << r->problem();
    EXPECT_EQ(r->valid_bytes(), file.size());
    EXPECT_EQ(r->compressed(), compress);
    const vx::rec::DeviceInfo want = sample_device();
    EXPECT_EQ(r->device().product, want.product);
    EXPECT_EQ(r->device().version, want.version);
    EXPECT_EQ(r->device().registers, want.registers);
    EXPECT_EQ(r->device().chip_config, want.chip_config);
    ASSERT_EQ(r->device().calibration.size(), 1u);
    EXPECT_EQ(r->device().calibration[0].name, "drnu_lut.bin");
    EXPECT_EQ(r->device().calibration[0].data, want.calibration[0].data);
    // This total is the one given to finish. The frames' own dropped_before values add up to
    // 0+0+1+1+2+2 = 6.
    EXPECT_EQ(r->frames_dropped(), 5u);
    ASSERT_EQ(r->frame_count(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const vx::rec::FrameMeta want_meta = meta_of(static_cast<int>(i), frames[i].size());
      EXPECT_EQ(r->frame(i).raw_info, want_meta.raw_info);
      EXPECT_EQ(r->frame(i).counters, want_meta.counters);
      EXPECT_EQ(r->frame(i).time_us, want_meta.time_us);
      EXPECT_EQ(r->frame(i).dropped_before, want_meta.dropped_before);
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(r->read_frame(i, bytes));
      EXPECT_EQ(bytes, frames[i]) << i;
    }
    // The counting frames shrink; the hashed ones are stored as they are.
    if (compress) {
      // The frames alone hold 3000 + 3001 + ... + 3005 = 18015 bytes, so a file that stored them
      // all unshrunk could not pass.
      EXPECT_LT(file.size(), 6u * 3000u);
    }
  }
}

TEST_F(RecordingFileTest, FileCutAnywhereReadsUpToItsLastWholeChunk) {
  const auto frames = sample_frames(4, 200);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    if (compress && !vx::rec::compression_available()) continue;
    const auto file = write_recording(frames, compress);
    const std::vector<Chunk> chunks = walk(file);
    ASSERT_EQ(chunks.size(), 8u);  // device, chip, calibration, 4 frames, index
    // The full length is left out on purpose: losing even the last trailer byte must already read
    // as truncated.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
      SCOPED_TRACE(cut);
      const auto r = read(std::span<const uint8_t>(file.data(), cut));
      // Nothing to replay until the device chunk is whole.
      ASSERT_EQ(r != nullptr, cut >= chunks[0].end);
      if (!r) continue;
      std::size_t whole_frames = 0;
      uint64_t last_end = 0;
      for (const Chunk &c : chunks) {
        // A chunk that ends exactly at the cut counts as whole.
        if (c.end > cut) break;
        last_end = c.end;
        if (c.type == "FRAM") ++whole_frames;
      }
      EXPECT_EQ(r->completeness(), Completeness::Truncated) << r->problem();
      EXPECT_EQ(r->valid_bytes(), last_end);
      ASSERT_EQ(r->frame_count(), whole_frames);
      for (std::size_t i = 0; i < whole_frames; ++i) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(r->read_frame(i, bytes));
        EXPECT_EQ(bytes, frames[i]);
      }
    }
  }
}

TEST_F(RecordingFileTest, RecordingOfAProcessThatDiedReadsUpToItsLastFrame) {
  const auto frames = sample_frames(5, 500);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vx::rec::Writer w;
    std::string error;
    // The child reports through its exit code, since a gtest failure recorded here would stay in
    // the child's copy of memory.
    if (!w.open("died.vxr", false, sample_device(), error)) _exit(1);
    for (std::size_t i = 0; i < frames.size(); ++i) w.write_frame(meta_of(static_cast<int>(i), frames[i].size()), frames[i]);
    // _exit also skips the flushing of stdio buffers, so frames still held in the process would be
    // lost. Finding all five afterwards shows that each write_frame had already handed its bytes
    // to the system.
    _exit(0);  // no finish, no destructor: as a crash leaves it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string s = vx::test::read_file("died.vxr");
  const auto r = read(std::vector<uint8_t>(s.begin(), s.end()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completeness(), Completeness::Truncated);
  EXPECT_EQ(r->frame_count(), frames.size());
  EXPECT_EQ(r->valid_bytes(), s.size());
  // No total was ever given to finish, and the reader does not put the sum of dropped_before
  // (0+0+1+1+2 = 4) in its place.
  EXPECT_FALSE(r->frames_dropped());
}

TEST_F(RecordingFileTest, DamageIsFoundAndNothingPastItIsRead) {
  const auto frames = sample_frames(4, 300);
  const auto file = write_recording(frames, false);
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    std::size_t frames_left;
  };
  const std::vector<Chunk> parts = walk(file);
  ASSERT_EQ(parts.size(), 8u);
  // Parts 0 to 2 are device, chip and calibration, so part 5 is the third frame.
  const std::size_t frame2 = parts[5].at;
  // Within a chunk, bytes 4 to 7 are the length and the payload starts at 8. Setting byte 7 to
  // 0x7F claims over two billion bytes. Damage in the third frame leaves 2 frames although the
  // fourth is intact; damage to the index or trailer leaves all 4, as the frame chunks themselves
  // are whole.
  const Case cases[] = {
      {"payload byte of the third frame", [&](auto &f) { f[frame2 + 60] ^= 0x10; }, 2},
      {"CRC of the third frame", [&](auto &f) { f[parts[5].end - 1] ^= 0x01; }, 2},
      {"length of the third frame, grown huge", [&](auto &f) { f[frame2 + 7] = 0x7F; }, 2},
      {"length of the third frame, off by one", [&](auto &f) { ++f[frame2 + 4]; }, 2},
      {"the index", [&](auto &f) { f[parts[7].at + 12] ^= 0x01; }, 4},
      {"the trailer", [&](auto &f) { f[f.size() - 1] ^= 0x01; }, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = file;
    c.damage(damaged);
    const auto r = read(damaged);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->completeness(), Completeness::Damaged);
    EXPECT_FALSE(r->problem().empty());
    EXPECT_EQ(r->frame_count(), c.frames_left);
  }
  // A calibration chunk too short for its own name length.
  Bytes short_calibration;
  short_calibration.raw(std::span<const uint8_t>(file.data(), parts[2].at));
  // The helper gives this chunk a correct CRC, so the reader has to notice the bad content itself
  // rather than a failed sum.
  chunk(short_calibration, "CALF", {7});
  const auto r = read(short_calibration.v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completeness(), Completeness::Damaged);
  EXPECT_TRUE(r->device().calibration.empty());

  std::vector<uint8_t> bad_device = file;
  // Offset 20 is 8 bytes of type and length plus 12 into the payload, the first letter of the
  // product name. Unlike a damaged frame, a damaged device chunk makes opening fail altogether.
  bad_device[parts[0].at + 20] ^= 0x01;
  std::string error;
  EXPECT_FALSE(read(bad_device, &error));
  EXPECT_NE(error.find("device chunk"), std::string::npos) << error;
  std::vector<uint8_t> other_version = file;
  // The version's low byte comes right after the 8-byte magic.
  other_version[8] = 2;
  EXPECT_FALSE(read(other_version, &error));
  EXPECT_NE(error.find("version 2"), std::string::npos) << error;
}

// The replay cameras of one setting entry share one reader: one camera's
// frame read must not wait for another's. The source holds each read of a
// frame until a second read is inside too (or a generous bound passes), so
// reads serialised by the reader are seen as one at a time.
class RendezvousSource final : public vx::rec::Source {
 public:
  explicit RendezvousSource(std::span<const uint8_t> bytes) : bytes_(vx::rec::memory_source(bytes)) {}
  uint64_t size() const override { return bytes_->size(); }
  bool read(uint64_t offset, std::span<uint8_t> out) const override {
    // Reader::open reads from a single thread, so holding those reads would make them wait out the
    // bound; they pass straight through until arm() is called.
    if (armed_.load()) {
      std::unique_lock lock(mutex_);
      most_inside_ = std::max(most_inside_, ++inside_);
      met_.notify_all();
      // Waits on the highest count seen, not the current one. When the second read enters, the
      // count reaches 2 and that read may leave before the first wakes; `inside_` would then be
      // back at 1 and the first would wait on for nothing. Once two have met, later reads are not
      // held either.
      met_.wait_for(lock, std::chrono::seconds(5), [&] { return most_inside_ >= 2; });
      --inside_;
    }
    // Done after the lock is released, so this class does not itself serialise the reads.
    return bytes_->read(offset, out);
  }
  void arm() { armed_ = true; }
  int most_inside() const {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::unique_ptr<vx::rec::Source> bytes_;
  std::atomic<bool> armed_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable met_;
  mutable int inside_ = 0;       // guarded by mutex_
  mutable int most_inside_ = 0;  // guarded by mutex_
};

TEST_F(RecordingFileTest, FramesAreReadFromSeveralThreadsAtOnce) {
  const auto frames = sample_frames(2, 4000);
  const auto file = write_recording(frames, false);
  auto source = std::make_unique<RendezvousSource>(file);
  // Taken before the pointer is moved into the reader, to arm and query the source afterwards; it
  // must not be used once the reader is gone.
  RendezvousSource &rendezvous = *source;
  std::string error;
  const auto r = Reader::open(std::move(source), error);
  ASSERT_TRUE(r) << error;
  rendezvous.arm();
  std::vector<uint8_t> got[2];
  bool ok[2] = {};
  std::thread other([&] { ok[1] = r->read_frame(1, got[1]); });
  ok[0] = r->read_frame(0, got[0]);
  other.join();
  // With a reader that let one read in at a time, the first would wait out its five seconds alone
  // and the count would stay at 1.
  EXPECT_EQ(rendezvous.most_inside(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(got[i], frames[static_cast<std::size_t>(i)]) << i;
  }
}

// A recording file read by several threads at once: every read gets its own
// frame's bytes (no read moves another's file position).
TEST_F(RecordingFileTest, FileReadByManyThreadsGivesEachItsFrame) {
  const auto frames = sample_frames(8, 20000);
  write_recording(frames, false);
  std::string error;
  const auto r = Reader::open(vx::rec::file_source("rec.vxr", error), error);
  ASSERT_TRUE(r) << error;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are already
    // running.
    readers.emplace_back([&, t] {
      std::vector<uint8_t> bytes;
      for (std::size_t k = 0; k < 200; ++k) {
        // Threads start one frame apart and step through all eight in turn, so they tend to read
        // different frames at the same moment: at k = 7 thread 0 wants frame 7 and thread 1 frame
        // 0.
        const std::size_t i = (t + k) % frames.size();
        // Failures are counted in an atomic and checked once after the joins. The buffer is reused
        // for frames of 20000 to 20007 bytes, so the comparison also catches a size left over from
        // the previous read.
        if (!r->read_frame(i, bytes) || bytes != frames[i]) ++wrong;
      }
    });
  }
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
