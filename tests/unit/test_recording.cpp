// Recording a device and replaying the recording as a camera: the frames
// come back frame-exact (bytes, indexes, header temperatures), with the
// recorded identity and registers; the replay paces, loops and keeps
// register writes as asked; recording never waits for the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "depth/depth.h"
#include "depth_test_support.h"
#include "device/recording.h"
#include "recording/recording_file.h"
#include "test_support.h"
#include "vcam/camera_model.h"
#include "vcam/setting.h"

namespace {

using vx::rec::Reader;

std::unique_ptr<Reader> open_recording(const std::string &path) {
  std::string error;
  auto r = Reader::open(vx::rec::file_source(path, error), error);
  EXPECT_TRUE(r) << error;
  return r;
}

std::vector<uint8_t> frame_bytes(const Reader &r, std::size_t i) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(r.read_frame(i, b));
  return b;
}

// Frames the application saw, by frame index.
std::map<uint16_t, std::vector<uint8_t>> *g_seen = nullptr;
void keep_frame(vexil_dev_t *, vexil_frame_t *f) {
  // A frame the driver could not describe comes without a size: nothing to compare.
  if (g_seen != nullptr && f->frame_info.frame_size > 0)
    (*g_seen)[f->frame_info.frame_idx].assign(f->frame_data, f->frame_data + f->frame_info.frame_size);
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("rec.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    g_seen = &seen_;
  }
  void TearDown() override {
    g_seen = nullptr;
    close();
    vexil_uninit();
  }
  void open(const std::string &setting) {
    ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1) << setting;
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_) << setting;
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 32 * VEXIL_FRAME_BUFFER_UNIT));
    vexil_cap_set_callback_on_frame_ready(&dev_, keep_frame);
    open_ = true;
  }
  void close() {
    if (open_) vexil_dev_close(&dev_);
    open_ = false;
    vexil_vcam_detach_all();
  }
  // Records `n` frames of the open camera into `path`; the final figures.
  vexil_rec_stats_t record(const std::string &path, uint32_t n, uint32_t flags = 0) {
    vexil_rec_stats_t st{};
    EXPECT_TRUE(vexil_rec_start(&dev_, path.c_str(), flags, n));
    EXPECT_TRUE(vexil_cap_start(&dev_));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      vexil_cap_wait(&dev_, 20);
      vexil_rec_stats_t now{};
      if (vexil_rec_get_stats(&dev_, &now) && now.frames_written + now.frames_dropped >= n) break;
    }
    EXPECT_TRUE(vexil_cap_stop(&dev_));
    EXPECT_TRUE(vexil_rec_stop(&dev_, &st));
    return st;
  }

  vx::test::ScratchDir dir_;
  vexil_dev_t dev_{};
  bool open_ = false;
  std::map<uint16_t, std::vector<uint8_t>> seen_;
};

TEST_F(RecordingTest, ReplayReproducesTheRecordingFrameExact) {
  struct Case {
    const char *setting;
    uint32_t flags;
  };
  // Pattern frames, and sensor frames whose header temperatures drift.
  const Case cases[] = {{"chip=T0,fast", 0}, {"chip=T0,fast", VEXIL_REC_COMPRESS}, {"chip=E1,drift=60", 0}};
  constexpr uint32_t kFrames = 12;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting + std::string(c.flags != 0 ? " compressed" : ""));
    if (c.flags != 0 && !vexil_rec_compression_available()) continue;
    seen_.clear();
    open(c.setting);
    const vexil_dev_t original = dev_;
    const vexil_rec_stats_t st = record("a.vxr", kFrames, c.flags);
    EXPECT_EQ(st.frames_written, kFrames);
    EXPECT_EQ(st.frames_dropped, 0u);  // the queue holds more than the whole recording
    close();
    const auto a = open_recording("a.vxr");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->completeness(), vx::rec::Completeness::Complete) << a->problem();
    ASSERT_EQ(a->frame_count(), kFrames);
    // What the application was handed is what was recorded.
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto it = seen_.find(a->frame(i).fridx());
      if (it != seen_.end()) {
        EXPECT_EQ(it->second, frame_bytes(*a, i)) << i;
      }
    }
    EXPECT_FALSE(seen_.empty());

    open("replay=a.vxr,fast");
    EXPECT_STREQ(dev_.product, original.product);
    EXPECT_STREQ(dev_.ident_text, original.ident_text);
    EXPECT_EQ(std::memcmp(dev_.ident_data, original.ident_data, sizeof dev_.ident_data), 0);
    EXPECT_EQ(std::memcmp(dev_.version, original.version, sizeof dev_.version), 0);
    std::vector<uint32_t> replayed_regs(256);
    ASSERT_TRUE(vexil_reg_batch_read(&dev_, 1, 0, replayed_regs.data(), 256));
    EXPECT_EQ(replayed_regs, a->device().registers);
    record("b.vxr", kFrames);
    close();
    const auto b = open_recording("b.vxr");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->frame_count(), kFrames);
    EXPECT_EQ(b->device().params.size(), a->device().params.size());
    for (std::size_t i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(b->frame(i).raw_info, a->frame(i).raw_info);  // index, shape, temperatures, reserved
      EXPECT_EQ(frame_bytes(*b, i), frame_bytes(*a, i));
    }
    for (std::size_t k = 0; k < a->device().params.size(); ++k) {
      EXPECT_EQ(b->device().params[k].id, a->device().params[k].id);
      // The replay camera has no calibration package in flash to report.
      if (a->device().params[k].id != PARAM_CALIB_INFO) {
        EXPECT_EQ(b->device().params[k].value, a->device().params[k].value) << int(a->device().params[k].id);
      }
    }
    if (std::string(c.setting).find("drift") != std::string::npos) {
      EXPECT_NE(a->frame(0).raw_info[12], a->frame(kFrames - 1).raw_info[12]) << "temperatures should drift";
    }
  }
}

// The depth reference computes the same image from a replayed frame as from
// the frame the camera sent.
TEST_F(RecordingTest, DepthOfAReplayedFrameIsBitForBitThatOfTheOriginal) {
  open("chip=E1,fast");
  std::vector<uint8_t> original(VEXIL_FRAME_BUFFER_UNIT * 2);
  ASSERT_TRUE(vexil_rec_start(&dev_, "d.vxr", 0, 1));
  vexil_frame_info_t info{};
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, original.data(), static_cast<int>(original.size()), &info));
  (void)info;
  ASSERT_TRUE(vexil_rec_stop(&dev_, nullptr));
  close();
  const auto rec = open_recording("d.vxr");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->frame_count(), 1u);
  original.resize(rec->frame(0).length);
  EXPECT_EQ(frame_bytes(*rec, 0), original);
  open("replay=d.vxr");
  std::vector<uint8_t> replayed(VEXIL_FRAME_BUFFER_UNIT * 2);
  vexil_frame_info_t rinfo{};
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, replayed.data(), static_cast<int>(replayed.size()), &rinfo));
  replayed.resize(original.size());

  auto decode = [](const std::vector<uint8_t> &frame) {
    vx::test::FakeLink chip;
    chip.cs.part_type = 2;
    auto state = std::make_unique<vx::depth::DepthState>();
    vx::depth::bind(state.get(), &chip);
    vx::depth::pru_init(*state);
    std::vector<uint16_t> samples(frame.size() / 2);
    std::memcpy(samples.data(), frame.data(), samples.size() * 2);
    uint16_t *out = nullptr;
    const int n = vx::depth::run_variant(*state, vx::depth::selected_variant(*state), vx::depth::Kind::both,
                                         samples, &out);
    std::vector<uint16_t> image;
    if (n > 0 && out != nullptr) image.assign(out, out + n);
    vx::depth::bind(nullptr, nullptr);
    return image;
  };
  const std::vector<uint16_t> want = decode(original);
  ASSERT_FALSE(want.empty());
  // Distances, not only invalid-pixel codes: the comparison means something.
  EXPECT_GT(std::count_if(want.begin(), want.end(), [](uint16_t v) { return v < 30000; }), 1000);
  EXPECT_EQ(decode(replayed), want);
}

// Through the library's own decode: the distances of the replayed frames are
// those of the frames the camera sent, float for float.
TEST_F(RecordingTest, DistancesOfReplayedFramesAreThoseOfTheOriginals) {
  constexpr int kFrames = 4;
  constexpr int kPixels = 320 * 240;
  auto take = [&](std::vector<std::vector<float>> &distances, std::vector<uint16_t> &indexes) {
    std::vector<uint8_t> buf(VEXIL_FRAME_BUFFER_UNIT * 4);
    ASSERT_TRUE(vexil_cap_start(&dev_));
    for (int i = 0; i < kFrames; ++i) {
      vexil_frame_info_t info{};
      ASSERT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), &info), 1);
      ASSERT_GT(info.frame_size, 0u);
      std::vector<float> d(kPixels);
      ASSERT_EQ(vexil_frame_get_distance(&dev_, d.data(), kPixels, buf.data(), static_cast<int>(info.frame_size), &info),
                kPixels);
      distances.push_back(std::move(d));
      indexes.push_back(info.frame_idx);
    }
    ASSERT_TRUE(vexil_cap_stop(&dev_));
  };
  open("chip=E1,fps=10");
  std::vector<std::vector<float>> original, replayed;
  std::vector<uint16_t> original_idx, replayed_idx;
  ASSERT_TRUE(vexil_rec_start(&dev_, "e.vxr", 0, 0));
  take(original, original_idx);
  ASSERT_TRUE(vexil_rec_stop(&dev_, nullptr));
  close();
  // The recording carries the host's chip configuration and the camera's
  // calibration files as they are in the data folder.
  {
    const auto rec = open_recording("e.vxr");
    ASSERT_TRUE(rec);
    const std::string config(rec->device().chip_config.begin(), rec->device().chip_config.end());
    EXPECT_NE(config.find("\nchipID=298\n"), std::string::npos) << config;
    EXPECT_NE(config.find("\nmodulationFrequency=12000\n"), std::string::npos) << config;
    int drnu_files = 0;
    for (const vx::rec::CalibrationFile &f : rec->device().calibration) {
      const std::string on_disk = vx::test::read_file(f.name);
      EXPECT_EQ(std::string(f.data.begin(), f.data.end()), on_disk) << f.name;
      drnu_files += f.name.find("drnu") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(drnu_files, 2);
  }
  // The calibration files the first open fetched stay in the data folder,
  // where the replay camera's open finds them for the same chip.
  open("replay=e.vxr,fps=10");
  take(replayed, replayed_idx);
  EXPECT_EQ(replayed_idx, original_idx);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(replayed[static_cast<std::size_t>(i)].data(), original[static_cast<std::size_t>(i)].data(),
                          kPixels * sizeof(float)),
              0);
  }
  // Meters, not a failed decode's zeros.
  EXPECT_GT(std::count_if(original[0].begin(), original[0].end(), [](float m) { return m > 1.0f && m < 2.0f; }),
            kPixels / 2);
}

TEST_F(RecordingTest, RegisterWritesDuringReplayAreKeptButFramesStayRecorded) {
  open("chip=E1,fast");
  record("r.vxr", 3);
  close();
  const auto rec = open_recording("r.vxr");
  ASSERT_TRUE(rec);
  open("replay=r.vxr,fast");
  // Integration time registers and the ROI: what would change a sensor's frames.
  std::vector<uint32_t> values = {0x12, 0x34};
  ASSERT_TRUE(vexil_reg_batch_write(&dev_, 1, 0x9A, values.data(), 2));
  std::vector<uint32_t> back(2);
  ASSERT_TRUE(vexil_reg_batch_read(&dev_, 1, 0x9A, back.data(), 2));
  EXPECT_EQ(back, values);
  record("w.vxr", 3);
  close();
  const auto w = open_recording("w.vxr");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->frame_count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frame_bytes(*w, i), frame_bytes(*rec, i)) << i;
  EXPECT_EQ(w->device().registers[0x9A], 0x12u);  // the written value, as the replay camera kept it
}

TEST_F(RecordingTest, StartAndStopRefuseWhatTheyCannotDo) {
  EXPECT_FALSE(vexil_rec_start(&dev_, "x.vxr", 0, 0));  // closed device
  open("chip=T0,fast");
  EXPECT_FALSE(vexil_rec_start(&dev_, nullptr, 0, 0));
  EXPECT_FALSE(vexil_rec_start(&dev_, "x.vxr", 0x80, 0));
  EXPECT_FALSE(vexil_rec_start(&dev_, "no/such/folder/x.vxr", 0, 0));
  vexil_rec_stats_t st{};
  EXPECT_FALSE(vexil_rec_stop(&dev_, &st));
  EXPECT_FALSE(vexil_rec_get_stats(&dev_, &st));
  ASSERT_TRUE(vexil_rec_start(&dev_, "x.vxr", 0, 0));
  EXPECT_FALSE(vexil_rec_start(&dev_, "y.vxr", 0, 0));  // one recording per device
  ASSERT_TRUE(vexil_rec_get_stats(&dev_, &st));
  EXPECT_EQ(st.recording, 1);
  // Closing the device ends the recording with a whole file.
  close();
  const auto r = open_recording("x.vxr");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completeness(), vx::rec::Completeness::Complete) << r->problem();
  vexil_rec_info_t info{};
  ASSERT_TRUE(vexil_rec_read_info("x.vxr", &info));
  EXPECT_STREQ(info.product, "VX660-T0-1.3.5");
  EXPECT_EQ(info.register_count, 256u);
  EXPECT_FALSE(vexil_rec_read_info("rec.log", &info));
  EXPECT_NE(std::string(info.problem).find("not a recording"), std::string::npos) << info.problem;
}

// A recording is input: its file names never reach outside the folder.
TEST(RecordingExtract, WritesTheCalibrationFilesAndRefusesNamesWithPaths) {
  vx::test::ScratchDir dir;
  ASSERT_EQ(mkdir("out", 0700), 0);
  ASSERT_EQ(mkdir("out/sub", 0700), 0);
  auto write = [](const char *path, std::vector<vx::rec::CalibrationFile> files) {
    vx::rec::DeviceInfo d;
    d.calibration = std::move(files);
    vx::rec::Writer w;
    std::string error;
    ASSERT_TRUE(w.open(path, false, d, error)) << error;
    ASSERT_TRUE(w.finish(0));
  };
  write("good.vxr", {{"drnu_W200_C298.bin", {1, 2, 3}}, {"lens_param.txt", {'x'}}});
  EXPECT_EQ(vexil_rec_extract_calibration("good.vxr", "out"), 2);
  EXPECT_EQ(vx::test::read_file("out/drnu_W200_C298.bin"), std::string("\1\2\3"));
  EXPECT_EQ(vx::test::read_file("out/lens_param.txt"), "x");
  for (const char *bad : {"../evil.bin", "sub/evil.bin", "sub\\evil.bin", "..", ""}) {
    SCOPED_TRACE(bad);
    write("bad.vxr", {{bad, {9}}, {"fine.bin", {7}}});
    EXPECT_EQ(vexil_rec_extract_calibration("bad.vxr", "out"), -1);
    EXPECT_FALSE(std::filesystem::exists("evil.bin"));
    EXPECT_FALSE(std::filesystem::exists("out/sub/evil.bin"));
    EXPECT_EQ(vx::test::read_file("out/fine.bin"), "\7");  // the good ones are still written
  }
  EXPECT_EQ(vexil_rec_extract_calibration("missing.vxr", "out"), -1);
  EXPECT_EQ(vexil_rec_extract_calibration("good.vxr", "no/such/folder"), -1);
}

// A writer that cannot write (here: a pipe nobody reads) never holds up
// the feed: the frames beyond the queue are counted, not waited for.
TEST(Recorder, FullQueueDropsFramesInsteadOfWaiting) {
  vx::test::ScratchDir dir;
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  const int reader = ::open("pipe", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  vx::device::Recorder rec;
  std::string error;
  ASSERT_TRUE(rec.start("pipe", false, 0, vx::rec::DeviceInfo{}, error)) << error;
  // Larger than the pipe: the writer blocks inside the first frame.
  const std::vector<uint8_t> frame(1 << 20, 0x5A);
  vx_raw_frinfo_t info{};
  info.frlen = static_cast<uint32_t>(frame.size());
  const vx_stream_state_t stats{};
  constexpr uint32_t kFed = vx::device::Recorder::kQueueFrames + 8;
  for (uint32_t i = 0; i < kFed; ++i) {
    info.fridx = static_cast<uint16_t>(i);
    rec.on_frame(info, frame, stats);
  }
  // One frame is being written, the others wait in the queue or were dropped.
  EXPECT_EQ(rec.stats().frames_dropped, kFed - vx::device::Recorder::kQueueFrames);
  // Drain the pipe so the writer can finish; keep what it wrote.
  std::vector<uint8_t> file;
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(reader, buf.data(), buf.size());
      if (n <= 0) break;
      file.insert(file.end(), buf.begin(), buf.begin() + n);
    }
  });
  EXPECT_TRUE(rec.finish());
  drain.join();
  ::close(reader);
  std::string e;
  const auto r = Reader::open(vx::rec::memory_source(file), e);
  ASSERT_TRUE(r) << e;
  EXPECT_EQ(r->completeness(), vx::rec::Completeness::Complete) << r->problem();
  ASSERT_EQ(r->frame_count(), vx::device::Recorder::kQueueFrames);
  EXPECT_EQ(r->frames_dropped(), kFed - vx::device::Recorder::kQueueFrames);
  EXPECT_EQ(r->frame(0).dropped_before, 0u);
  for (std::size_t i = 0; i < r->frame_count(); ++i) EXPECT_EQ(r->frame(i).fridx(), i);
}

// The replay camera's pace, on the camera model's own clock: the recorded
// gaps, or a fixed rate; at the end it falls silent or starts over.
class ReplayPaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::rec::Writer w;
    std::string error;
    vx::rec::DeviceInfo d;
    std::memcpy(d.product.data(), "VX660-T0-1.3.5", 14);
    ASSERT_TRUE(w.open("pace.vxr", false, d, error)) << error;
    const uint64_t times[] = {5000, 15000, 45000};  // gaps of 10 ms and 30 ms
    for (int i = 0; i < 3; ++i) {
      vx::rec::FrameMeta m;
      m.time_us = times[i];
      m.raw_info[0] = 64;                               // frlen
      m.raw_info[4] = static_cast<uint8_t>(200 + i);    // frame index
      m.raw_info[6] = 2;                                // format
      m.raw_info[12] = static_cast<uint8_t>(10 * i);    // sensor temperature
      std::vector<uint8_t> bytes(64, static_cast<uint8_t>(i));
      m.length = 64;
      ASSERT_TRUE(w.write_frame(m, bytes));
    }
    ASSERT_TRUE(w.finish(0));
  }

  struct Sent {
    uint16_t index;
    int16_t temp;
    uint8_t first_byte;
    vexil::vcam::Clock::time_point at;
  };
  // Starts capture at t0 and reads `frames` frames, each as soon as the
  // camera says it is ready.
  std::vector<Sent> run(const std::string &setting, int frames) {
    auto opts = vexil::vcam::parse_camera_setting(setting);
    EXPECT_EQ(opts.size(), 1u);
    vexil::vcam::CameraModel m(opts.at(0));
    const auto t0 = vexil::vcam::Clock::time_point{} + std::chrono::hours(1);
    std::array<uint8_t, 4> arg{};
    vexil::vcam::SetupPacket start;
    start.request_type = 0x22;
    start.request = 0xC2;
    start.value = 4;
    start.length = 4;
    m.control(t0, start, arg);
    std::vector<Sent> sent;
    std::vector<uint8_t> buf(4096);
    auto now = t0;
    while (static_cast<int>(sent.size()) < frames) {
      const auto ready = m.next_bulk_ready(now);
      if (ready == vexil::vcam::Clock::time_point::max()) break;
      now = std::max(now, ready);
      const auto r = m.bulk_in(now, buf);
      if (r.length == 0) continue;
      const auto h = vexil::vcam::decode_header(std::span<const uint8_t>(buf.data(), 36));
      EXPECT_TRUE(h);
      if (!h) break;
      sent.push_back({h->fridx, h->temp_sensor, buf[36], now});
    }
    return sent;
  }
  vx::test::ScratchDir dir_;
};

TEST_F(ReplayPaceTest, RecordedPaceThenSilence) {
  const auto s = run("replay=pace.vxr", 5);
  ASSERT_EQ(s.size(), 3u);  // no loop: silent after the last frame
  EXPECT_EQ(s[0].index, 200);
  EXPECT_EQ(s[2].index, 202);
  EXPECT_EQ(s[2].temp, 20);
  EXPECT_EQ(s[2].first_byte, 2);
  EXPECT_EQ(s[1].at - s[0].at, std::chrono::milliseconds(10));
  EXPECT_EQ(s[2].at - s[1].at, std::chrono::milliseconds(30));
}

TEST_F(ReplayPaceTest, LoopStartsOverAndRateSetsTheGaps) {
  const auto s = run("replay=pace.vxr,loop,rate=50", 7);
  ASSERT_EQ(s.size(), 7u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].index, 200 + i % 3);
    EXPECT_EQ(s[i].first_byte, i % 3);
    if (i > 0) {
      EXPECT_EQ(s[i].at - s[i - 1].at, std::chrono::milliseconds(20));
    }
  }
  // Looping at the recorded pace, the wrap takes the recording's mean gap.
  const auto p = run("replay=pace.vxr,loop", 4);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[3].at - p[2].at, std::chrono::milliseconds(20));
}

TEST(ReplaySetting, RefusesWhatItCannotReplay) {
  vx::test::ScratchDir dir;
  EXPECT_THROW(vexil::vcam::parse_camera_setting("replay=missing.vxr"), std::invalid_argument);
  { std::FILE *f = std::fopen("junk.vxr", "wb"); std::fputs("not a recording", f); std::fclose(f); }
  EXPECT_THROW(vexil::vcam::parse_camera_setting("replay=junk.vxr"), std::invalid_argument);
  EXPECT_THROW(vexil::vcam::parse_camera_setting("rate=0"), std::invalid_argument);
}

}  // namespace
