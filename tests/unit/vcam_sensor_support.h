// Helpers for tests of the virtual camera's sensor: cameras showing the
// sensor, one captured frame, and the readout order and phase decoding
// written out from the chip's documented behaviour.
#pragma once

#include <cmath>
#include <numbers>

#include "vcam_test_host.h"

namespace vcam_test {

// A fast camera showing the sensor, noise and systematic errors off.
inline vexil::vcam::CameraOptions sensor_options(uint8_t part_type = 2) {
  vexil::vcam::CameraOptions o = quick_options();
  o.content = vexil::vcam::Content::Sensor;
  o.sensor.part_type = part_type;
  o.sensor.noise = 0;
  o.sensor.systematic = false;
  return o;
}

struct Captured {
  Header header{};
  std::vector<uint8_t> data;
  uint16_t sample(std::size_t i) const { return le16(&data[2 * i]); }
};

// Starts capture, takes the first whole frame and stops.
inline std::optional<Captured> grab(Device& d, Host& host) {
  if (!host.start()) return std::nullopt;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> buf(1 << 20);
  std::optional<Captured> out;
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (!out && Clock::now() < give_up) {
    const TransferResult r = d.bulk_in(buf);
    if (r.outcome != Outcome::Ok) break;
    if (r.length == 0) {
      d.wait_activity(std::min(give_up, d.next_bulk_ready()));
      continue;
    }
    packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.length));
    const auto frames = assemble(packets);
    if (!frames.empty()) {
      Captured c;
      c.data = frames[0].data;
      for (const auto& p : packets) {
        const auto h = parse_header(p);
        if (h && h->fridx == frames[0].index && (h->flags & 1)) c.header = *h;
      }
      out = std::move(c);
    }
  }
  host.stop();
  return out;
}

// Readout position of sorted pixel (x, y): a two-half sensor reads from
// the middle outward, each raw line a top-half row then a bottom-half row;
// a one-half sensor reads its bottom row first.
inline std::size_t raw_index(int x, int y, int columns, int rows, int halves) {
  if (halves == 2) {
    const int half = rows / 2;
    if (y < half) return static_cast<std::size_t>(half - 1 - y) * 2 * columns + x;
    return static_cast<std::size_t>(y - half) * 2 * columns + columns + x;
  }
  return static_cast<std::size_t>(rows - 1 - y) * columns + x;
}

// Distance (m) and amplitude of a pixel's four DCS samples, the chip's
// samples being 2048 + a cos(phase - k pi / 2).
struct Decoded {
  double distance, amplitude, phase;
};
inline Decoded decode4(double d0, double d1, double d2, double d3, double f_khz) {
  double phase = std::atan2(d1 - d3, d0 - d2);
  if (phase < 0) phase += 2 * std::numbers::pi;
  const double range = 299792458.0 / (2 * f_khz * 1000);
  return {phase / (2 * std::numbers::pi) * range, std::hypot(d1 - d3, d0 - d2) / 2, phase};
}

}  // namespace vcam_test
