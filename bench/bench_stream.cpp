// Parser throughput on the camera's real layout: 614400-byte frames in
// 16384-byte packets, fed in 131072-byte pieces as the bulk transfers
// deliver them; with and without the payload checksum.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../tests/unit/test_stream_packets.h"
#include "vexil.h"

namespace {

constexpr uint32_t kFrameBytes = 614400;
constexpr uint32_t kPacketPayload = 16384;
constexpr std::size_t kPiece = 131072;
constexpr uint32_t kFrames = 8;

void BM_StreamFeed(benchmark::State &state) {
  const bool with_csum = state.range(0) != 0;
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_OFF, nullptr);
  const auto stream = vx::test::make_frame_stream(
      {.frames = kFrames, .frlen = kFrameBytes, .packet_len = kPacketPayload, .with_csum = with_csum});
  const vx_stream_cfg_t cfg{10};
  vx_stream_t *parser = vx_stream_create(&cfg);
  int64_t frames = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.bytes.size(); at += kPiece) {
      const auto n = static_cast<uint32_t>(std::min(kPiece, stream.bytes.size() - at));
      // Taking without a destination releases the frames, as a consumer would.
      if (vx_stream_feed_input(parser, stream.bytes.data() + at, n)) {
        frames += vx_stream_fetch_frames(parser, nullptr, 0, 10, nullptr, 0);
      }
    }
  }
  vx_stream_state_t st{};
  vx_stream_get_state(parser, &st);
  if (st.frames_broken != 0 || frames != static_cast<int64_t>(state.iterations()) * kFrames) {
    state.SkipWithError("stream not parsed cleanly");
  }
  vx_stream_destroy(parser);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.bytes.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  vx_log_disable();
}
BENCHMARK(BM_StreamFeed)->ArgName("csum")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
