// The usbredir front-end of one virtual camera: speaks the "usb-host" side
// of the usbredir protocol on a connected socket (QEMU's usb-redir device is
// the peer) and answers it from a vcam::Device, so that a guest kernel sees
// the camera as a USB device on its own host controller.
//
// Single-threaded: the owner's poll loop calls on_readable / on_writable /
// service and sleeps until next_wakeup().
#pragma once

#include "wire_pacer.h"
#include "descriptor_layout.h"
#include "vcam/vcam_device.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;

namespace vexil::guest {

struct RedirStats {
  uint64_t control = 0;          // control packets answered
  uint64_t control_stalled = 0;  // of which with STALL
  uint64_t bulk_requests = 0;    // bulk IN packets the host queued
  uint64_t bulk_bytes = 0;       // bulk payload delivered
  uint64_t cancels = 0;          // cancel requests honoured
  uint64_t bus_resets = 0;
  uint64_t connects = 0;         // device_connect messages sent
  uint64_t disconnects = 0;      // device_disconnect messages sent
};

class RedirDevice {
 public:
  using Clock = std::chrono::steady_clock;

  // Largest single bulk IN request honoured; QEMU asks per transfer
  // descriptor, which the guest's URB size bounds far below this.
  static constexpr uint32_t kMaxBulkRequest = 16u << 20;

  struct Options {
    double wire_rate = WirePacer::kHighSpeedBytesPerSecond;  // 0: unpaced
    int verbose = 0;
    std::string name = "vexil-usbredir";
    // Offer 32-bit bulk lengths, which also lets QEMU pipeline bulk IN
    // requests. Its EHCI pipelines the pieces of one transfer and cancels the
    // rest after a short packet, losing what the device had already sent into
    // them; without the offer it asks one piece at a time (at most 64 KiB,
    // which EHCI pieces never exceed). QEMU's xHCI needs the offer.
    bool pipelining = true;
  };

  // `socket` is connected and non-blocking; the caller keeps owning it.
  RedirDevice(vcam::Device& device, int socket, Options options);
  ~RedirDevice();
  RedirDevice(const RedirDevice&) = delete;
  RedirDevice& operator=(const RedirDevice&) = delete;

  bool peer_open() const { return !peer_closed_; }
  bool wants_write() const;
  void on_readable();
  void on_writable();
  // Follows the camera's bus state and moves bulk data that is due.
  void service(Clock::time_point now);
  // When service() must next run even if the socket stays quiet.
  Clock::time_point next_wakeup(Clock::time_point now) const;

  WirePacer& pacer() { return pacer_; }
  const RedirStats& stats() const { return stats_; }
  bool announced() const { return announced_; }

 private:
  struct PendingBulk {
    uint64_t id = 0;
    uint8_t endpoint = 0;
    std::vector<uint8_t> data;  // sized to the request
    std::size_t filled = 0;
  };
  struct PendingControl {  // a request the camera does not answer (NAK)
    uint64_t id = 0;
    std::vector<uint8_t> header;  // the usb_redir_control_packet_header
  };

  static RedirDevice& self(void* priv) { return *static_cast<RedirDevice*>(priv); }
  void install_callbacks();
  void log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  // bus presence
  void announce();
  void withdraw();
  void follow_bus_state(Clock::time_point now);

  // endpoint 0
  void on_control(uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int len);
  vcam::TransferResult run_standard(uint8_t request_type, uint8_t request, uint16_t value,
                                    uint16_t index, std::span<uint8_t> data);
  void reply_control(uint64_t id, const usb_redir_control_packet_header& req, uint8_t status,
                     const uint8_t* data, int len);

  // bulk IN
  void on_bulk(uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int len);
  void serve_bulk(Clock::time_point now);
  void complete_bulk(PendingBulk& p, uint8_t status);
  void cancel_all_bulk();
  void on_cancel(uint64_t id);
  void on_bus_reset();

  vcam::Device& device_;
  int socket_;
  Options options_;
  WirePacer pacer_;
  DescriptorLayout layout_;
  std::unique_ptr<usbredirparser, void (*)(usbredirparser*)> parser_;

  bool peer_closed_ = false;
  bool hello_seen_ = false;
  bool announced_ = false;         // device_connect sent, no disconnect since
  bool awaiting_ack_ = false;      // device_disconnect sent, ack outstanding
  uint32_t announced_generation_ = 0;
  uint16_t bulk_max_packet_ = 512;
  std::deque<PendingBulk> bulk_;
  std::deque<PendingControl> held_controls_;
  Clock::time_point bulk_retry_at_ = Clock::time_point::max();
  Clock::time_point last_control_answer_{};
  RedirStats stats_;
};

}  // namespace vexil::guest
