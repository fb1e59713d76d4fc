#include "device/health.h"

#include <algorithm>
#include <vector>

namespace vx::device {

namespace {

// One second long, so the sum over a window is already a per-second rate and fill needs no
// division.
constexpr auto kWindow = std::chrono::seconds(1);
constexpr int kEventTimeout = VEXIL_ERR_CAP_TIMEOUT;
constexpr int kEventStall = VEXIL_ERR_CAP_STALL;
// A transfer ending with this status adds to none of the three failure counters.
constexpr int kEventCancelled = -3;

// Clamped at zero, so a timestamp slightly ahead of `now` can't yield a negative age; fill uses -1
// for "no value".
int64_t micros(std::chrono::steady_clock::duration d) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

void HealthMonitor::Window::push_back(const Sample &s) {
  if (!ring_) ring_ = std::make_unique<Sample[]>(kMaxSamples);
  if (size_ == kMaxSamples) pop_front();
  ring_[(head_ + size_) % kMaxSamples] = s;
  ++size_;
}

void HealthMonitor::Window::pop_front() {
  head_ = (head_ + 1) % kMaxSamples;
  --size_;
}

void HealthMonitor::push(Window &window, Clock::time_point at, int64_t value) { window.push_back({at, value}); }

void HealthMonitor::trim(Window &window, Clock::time_point now) {
  while (!window.empty() && now - window.front().at >= kWindow) window.pop_front();
}

void HealthMonitor::reset() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  bytes_.clear();
  latencies_.clear();
  delivered_ = 0;
  timeouts_ = stalls_ = errors_ = 0;
  assembled_seen_ = 0;
  have_newest_ = false;
  base_ = vx_stream_state_t{};
  base_broken_ = capture::BrokenCounts{};
}

void HealthMonitor::carry_over(const vx_stream_state_t &parser, const capture::BrokenCounts &broken) {
  std::lock_guard lock(mutex_);
  base_.frames_dropped += parser.frames_dropped;
  base_.frames_lost += parser.frames_lost;
  base_.frames_broken += parser.frames_broken;
  base_broken_.checksum += broken.checksum;
  base_broken_.gap += broken.gap;
  base_broken_.length += broken.length;
  // The parser counts from zero again; with the old count kept, its first frames would compare as
  // already seen.
  assembled_seen_ = 0;
}

void HealthMonitor::on_transfer(Clock::time_point now, int status, int bytes, uint32_t assembled) {
  std::lock_guard lock(mutex_);
  if (status == kEventTimeout)
    ++timeouts_;
  else if (status == kEventStall)
    ++stalls_;
  else if (status < 0 && status != kEventCancelled)
    ++errors_;
  if (bytes > 0) {
    trim(bytes_, now);
    push(bytes_, now, bytes);
  }
  // The parser reports a running count, so the difference is what this transfer completed: 10 seen
  // and 12 now gives one sample of value 2.
  if (assembled > assembled_seen_) {
    trim(frames_, now);
    push(frames_, now, assembled - assembled_seen_);
    newest_ = now;
    have_newest_ = true;
  }
  assembled_seen_ = assembled;
}

void HealthMonitor::on_delivered(Clock::time_point now, Clock::time_point arrival) {
  std::lock_guard lock(mutex_);
  ++delivered_;
  trim(latencies_, now);
  push(latencies_, now, micros(now - arrival));
}

void HealthMonitor::fill(vexil_cap_health_t &out, Clock::time_point now, const vx_stream_state_t &parser,
                         const capture::BrokenCounts &broken) const {
  std::lock_guard lock(mutex_);
  out.frames_delivered = delivered_;
  out.frames_dropped = base_.frames_dropped + parser.frames_dropped;
  out.frames_lost = base_.frames_lost + parser.frames_lost;
  out.broken_checksum = base_broken_.checksum + broken.checksum;
  out.broken_gap = base_broken_.gap + broken.gap;
  out.broken_length = base_broken_.length + broken.length;
  out.frames_broken = out.broken_checksum + out.broken_gap + out.broken_length;
  out.usb_timeouts = timeouts_;
  out.usb_stalls = stalls_;
  out.usb_errors = errors_;
  const auto sum = [now](Window &window) {
    trim(window, now);
    int64_t total = 0;
    window.for_each([&](const Sample &s) { total += s.value; });
    return total;
  };
  out.frame_rate = static_cast<double>(sum(frames_));
  out.bytes_per_second = static_cast<double>(sum(bytes_));
  out.newest_frame_age_us = have_newest_ ? micros(now - newest_) : -1;
  trim(latencies_, now);
  if (latencies_.empty()) {
    out.latency_median_us = -1;
    out.latency_worst_us = -1;
  } else {
    std::vector<int64_t> v;
    v.reserve(latencies_.size());
    latencies_.for_each([&](const Sample &s) { v.push_back(s.value); });
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>((v.size() - 1) / 2);
    std::nth_element(v.begin(), mid, v.end());
    out.latency_median_us = *mid;
    out.latency_worst_us = *std::max_element(v.begin(), v.end());
  }
}

}  // namespace vx::device
