// The usbredir front-end against a usbredir peer in the guest's role (what
// QEMU's usb-redir device is), over a socket pair: announcement, control
// transfers, bulk IN packet rules, cancellation, stalls, unplugging and
// pacing, with a scripted camera behind it.
#include "descriptor_layout.h"
#include "fault_injector.h"
#include "line_channel.h"
#include "redir_device.h"

#include <gtest/gtest.h>
#include <usbredirparser.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexil::guest {
namespace {

using vcam::Outcome;
using vcam::TransferResult;

// The test reads byte 0 of the setup packet as direction, type and recipient: 0x22 and 0xA2 are
// both class requests to an endpoint, and 0x80 marks IN.
constexpr uint8_t kClassOut = 0x22;
constexpr uint8_t kClassIn = 0xA2;
constexpr uint8_t kEchoRequest = 0x01;     // IN: answers 4 bytes 1 2 3 4
constexpr uint8_t kSilentRequest = 0x03;   // never answered (NAK)

// A camera whose answers the test scripts.
class ScriptedCamera : public vcam::Device {
 public:
  bool attached_flag = true;
  uint32_t generation_count = 1;
  bool bulk_stalled = false;
  std::deque<std::vector<uint8_t>> writes;  // device writes on bulk IN, in order
  std::vector<uint8_t> halts_cleared;
  std::vector<std::array<uint8_t, 8>> setups;

  uint8_t bus() const override { return 1; }
  uint8_t port() const override { return 1; }
  uint8_t address() const override { return 2; }
  vcam::Speed speed() const override { return vcam::Speed::High; }
  bool attached() const override { return attached_flag; }
  uint32_t generation() const override { return generation_count; }
  std::vector<uint8_t> device_descriptor() const override {
    // Multi-byte fields are little-endian: 0x09, 0x12 is vendor 0x1209, 0x40, 0x56 is product
    // 0x5640, and 0x00, 0x01 is version 0x0100. The 64 is the packet size of endpoint 0.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x40, 0x56, 0x00, 0x01, 1, 2, 3, 1};
  }
  std::vector<uint8_t> config_descriptor() const override {
    // The total of 25 is 9 bytes of configuration, 9 of interface and 7 of endpoint. The endpoint
    // is 0x81, type 2 (bulk), and its packet size bytes 0, 2 make 0x0200, or 512.
    return {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xff, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0};
  }
  std::vector<uint8_t> string_descriptor(uint8_t, uint16_t) const override { return {4, 3, 9, 4}; }
  bool interface_claimable(int n) const override { return n == 0; }

  TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) override {
    setups.push_back({setup[0], setup[1], setup[2], setup[3], setup[4], setup[5], setup[6], setup[7]});
    // setup[3] is the high byte of the request value, the descriptor type; 1 asks for the device
    // descriptor. This has to come before the next test, which would answer it with no data.
    if (setup[0] == 0x80 && setup[1] == 6 && setup[3] == 1) return answer(device_descriptor(), data);
    // Bits 5 and 6 hold the request type, zero for standard: 0x22 & 0x60 is 0x20, so class
    // requests go on to the lines below.
    if ((setup[0] & 0x60) == 0) return {};  // other standard requests succeed
    if (setup[0] == kClassIn && setup[1] == kEchoRequest) return answer({1, 2, 3, 4}, data);
    if (setup[0] == kClassOut && setup[1] == kEchoRequest) return {Outcome::Ok, data.size()};
    if (setup[1] == kSilentRequest) return {Outcome::NoAnswer, 0};
    return {Outcome::Stall, 0};
  }
  TransferResult bulk_in(std::span<uint8_t> buf) override {
    if (bulk_stalled) return {Outcome::Stall, 0};
    if (writes.empty()) return {};
    auto& w = writes.front();
    // One call takes from one write only, even when the buffer has room for more, so the end of
    // each write stays visible to the caller.
    const std::size_t n = std::min(w.size(), buf.size());
    std::memcpy(buf.data(), w.data(), n);
    // What did not fit stays at the front for the next call: a 2048-byte write read with 1536
    // leaves 512.
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
    if (w.empty()) writes.pop_front();
    return {Outcome::Ok, n};
  }
  vcam::Clock::time_point next_bulk_ready() const override {
    return writes.empty() ? vcam::Clock::time_point::max() : vcam::Clock::now();
  }
  void clear_halt(uint8_t endpoint) override {
    halts_cleared.push_back(endpoint);
    bulk_stalled = false;
  }
  void wait_activity(vcam::Clock::time_point) override {}

 private:
  // Cuts the answer to the buffer, as a device does when the host asks for less: 18 descriptor
  // bytes into 8 give the first 8.
  static TransferResult answer(const std::vector<uint8_t>& v, std::span<uint8_t> data) {
    const std::size_t n = std::min(v.size(), data.size());
    std::memcpy(data.data(), v.data(), n);
    return {Outcome::Ok, n};
  }
};

// One answer from the device. length is the header's own field, kept beside data because an OUT
// transfer reports bytes taken without carrying any back: 3 bytes sent give length 3 and empty
// data. For bulk it holds just the low 16 bits.
struct Received {
  uint8_t status = 0;
  std::vector<uint8_t> data;
  uint16_t length = 0;
};

// The guest's side of usbredir, as QEMU speaks it.
class GuestPeer {
 public:
  std::optional<usb_redir_device_connect_header> connected;
  std::optional<usb_redir_ep_info_header> ep_info;
  std::optional<usb_redir_interface_info_header> interface_info;
  int connects = 0;
  int disconnects = 0;
  // A missing id means no answer yet. Tests look with count() first, since operator[] would insert
  // an entry whose status 0 reads as usb_redir_success.
  std::map<uint64_t, Received> control;
  std::map<uint64_t, Received> bulk;
  std::map<uint64_t, uint8_t> configuration_status;

  // Sets the callbacks first and then initialises the parser, which queues the hello packet;
  // nothing goes out until pump() runs. The descriptor is borrowed, and the fixture closes it.
  explicit GuestPeer(int fd) : fd_(fd), parser_(usbredirparser_create(), usbredirparser_destroy) {
    usbredirparser* p = parser_.get();
    // The lambdas capture nothing, as C function pointers demand, so the object travels through
    // priv. Its address must stay the same while the parser lives.
    p->priv = this;
    p->read_func = [](void* priv, uint8_t* d, int n) -> int {
      const ssize_t r = ::read(me(priv).fd_, d, static_cast<std::size_t>(n));
      // The parser expects 0 for "nothing now" and a negative value for a broken link. read()
      // returning 0 means the other end closed, so it maps to -1, not 0.
      return r > 0 ? static_cast<int>(r) : (r < 0 && errno == EAGAIN ? 0 : -1);
    };
    p->write_func = [](void* priv, uint8_t* d, int n) -> int {
      // Without MSG_NOSIGNAL, sending to a closed socket would raise SIGPIPE and end the whole
      // test program.
      const ssize_t r = ::send(me(priv).fd_, d, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      return r >= 0 ? static_cast<int>(r) : (errno == EAGAIN ? 0 : -1);
    };
    p->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
      me(priv).connected = *h;
      ++me(priv).connects;
    };
    p->device_disconnect_func = [](void* priv) {
      me(priv).connected.reset();
      ++me(priv).disconnects;
    };
    p->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) { me(priv).ep_info = *h; };
    p->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) {
      me(priv).interface_info = *h;
    };
    p->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h,
                                uint8_t* data, int len) {
      me(priv).control[id] = {h->status, std::vector<uint8_t>(data, data + len), h->length};
      // The callback owns the packet data, so it is copied above and then handed to the parser's
      // own free function.
      if (data) usbredirparser_free_packet_data(me(priv).parser_.get(), data);
    };
    p->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                             uint8_t* data, int len) {
      me(priv).bulk[id] = {h->status, std::vector<uint8_t>(data, data + len), h->length};
      if (data) usbredirparser_free_packet_data(me(priv).parser_.get(), data);
    };
    p->configuration_status_func = [](void* priv, uint64_t id,
                                      usb_redir_configuration_status_header* h) {
      me(priv).configuration_status[id] = h->status;
    };
    p->log_func = [](void*, int, const char*) {};
    p->hello_func = [](void*, usb_redir_hello_header*) {};
    p->alt_setting_status_func = [](void*, uint64_t, usb_redir_alt_setting_status_header*) {};
    p->iso_stream_status_func = [](void*, uint64_t, usb_redir_iso_stream_status_header*) {};
    p->interrupt_receiving_status_func = [](void*, uint64_t,
                                            usb_redir_interrupt_receiving_status_header*) {};
    p->bulk_streams_status_func = [](void*, uint64_t, usb_redir_bulk_streams_status_header*) {};
    p->bulk_receiving_status_func = [](void*, uint64_t, usb_redir_bulk_receiving_status_header*) {};
    p->filter_reject_func = [](void*) {};
    p->filter_filter_func = [](void*, usbredirfilter_rule* rules, int) { std::free(rules); };
    p->device_disconnect_ack_func = [](void*) {};
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    // A capability counts only if both ends announce it. The 32-bit bulk length is what lets
    // send_bulk_in ask for 65536 bytes, and ep_info_max_packet_size what carries the packet sizes
    // the announcement test reads.
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter,
                    usb_redir_cap_device_disconnect_ack, usb_redir_cap_ep_info_max_packet_size,
                    usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length}) {
      usbredirparser_caps_set_cap(caps, cap);
    }
    char version[] = "guest-peer";
    usbredirparser_init(p, version, caps, USB_REDIR_CAPS_SIZE, 0);
  }

  usbredirparser* parser() { return parser_.get(); }
  // The send methods only queue packets; they reach the socket here. Reading goes first so that
  // replies prompted by what came in leave in the same call.
  void pump() {
    usbredirparser_do_read(parser_.get());
    if (usbredirparser_has_data_to_write(parser_.get())) usbredirparser_do_write(parser_.get());
  }

  void send_control(uint64_t id, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                    std::vector<uint8_t> out_data, uint16_t in_length = 0) {
    usb_redir_control_packet_header h{};
    h.endpoint = type & 0x80;
    h.requesttype = type;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = (type & 0x80) ? in_length : static_cast<uint16_t>(out_data.size());
    usbredirparser_send_control_packet(parser_.get(), id, &h, out_data.empty() ? nullptr : out_data.data(),
                                       static_cast<int>(out_data.size()));
  }
  void send_bulk_in(uint64_t id, uint32_t length) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = 0x81;
    // The length is split in two halves: 65536 becomes length 0 and length_high 1.
    h.length = static_cast<uint16_t>(length);
    h.length_high = static_cast<uint16_t>(length >> 16);
    usbredirparser_send_bulk_packet(parser_.get(), id, &h, nullptr, 0);
  }

 private:
  static GuestPeer& me(void* priv) { return *static_cast<GuestPeer*>(priv); }
  int fd_;
  std::unique_ptr<usbredirparser, void (*)(usbredirparser*)> parser_;
};

// Both ends run in one thread and read without knowing whether data is there, so a blocking
// descriptor would hang the test.
int nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Joins a RedirDevice, working on camera_, to a GuestPeer. A test acts through the peer or the
// camera's script, pumps, and then inspects what the peer collected. The constructor already
// pumps, so the hello and the announcement are over when a test body starts.
class RedirDeviceTest : public ::testing::Test {
 protected:
  explicit RedirDeviceTest(double rate = 0) {
    int fds[2];
    // Throws because gtest's fatal assertions cannot be used in a constructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    host_fd_ = nonblocking(fds[0]);
    guest_fd_ = nonblocking(fds[1]);
    device_ = std::make_unique<RedirDevice>(camera_, host_fd_, RedirDevice::Options{rate, 0, "test"});
    peer_ = std::make_unique<GuestPeer>(guest_fd_);
    pump();
  }
  ~RedirDeviceTest() override {
    // Both objects work on the raw descriptors, so they go before these are closed.
    peer_.reset();
    device_.reset();
    ::close(host_fd_);
    ::close(guest_fd_);
  }
  // One round lets the peer send, then the device read, work and reply; the peer sees that reply
  // in the next round. Twenty rounds cover exchanges with several steps, and as nothing sleeps
  // here, a held-back answer shows as still missing.
  void pump(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      peer_->pump();
      device_->on_readable();
      device_->service(vcam::Clock::now());
      if (device_->wants_write()) device_->on_writable();
    }
  }

  ScriptedCamera camera_;
  int host_fd_ = -1;
  int guest_fd_ = -1;
  std::unique_ptr<RedirDevice> device_;
  std::unique_ptr<GuestPeer> peer_;
};

TEST_F(RedirDeviceTest, AnnouncesTheCameraFromItsDescriptors) {
  ASSERT_TRUE(peer_->connected.has_value());
  EXPECT_EQ(peer_->connected->speed, usb_redir_speed_high);
  EXPECT_EQ(peer_->connected->vendor_id, 0x1209);
  EXPECT_EQ(peer_->connected->product_id, 0x5640);
  EXPECT_EQ(peer_->connected->device_version_bcd, 0x0100);
  ASSERT_TRUE(peer_->interface_info.has_value());
  EXPECT_EQ(peer_->interface_info->interface_count, 1u);
  EXPECT_EQ(peer_->interface_info->interface_class[0], 0xff);
  ASSERT_TRUE(peer_->ep_info.has_value());
  // The endpoint tables have 32 entries, OUT 0 to 15 and then IN 16 to 31, so 0x81 is at 17.
  const int bulk_in = 0x10 | 1;
  EXPECT_EQ(peer_->ep_info->type[bulk_in], usb_redir_type_bulk);
  EXPECT_EQ(peer_->ep_info->max_packet_size[bulk_in], 512);
  EXPECT_EQ(peer_->ep_info->type[0], usb_redir_type_control);
  EXPECT_EQ(peer_->ep_info->max_packet_size[0], 64);
  EXPECT_EQ(peer_->ep_info->type[1], usb_redir_type_invalid);
}

TEST_F(RedirDeviceTest, AnswersControlTransfersAsTheCameraDoes) {
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t value;
    std::vector<uint8_t> out;
    uint16_t in_length;
    uint8_t status;
    std::vector<uint8_t> answer;
    uint16_t length;
  };
  const std::vector<Case> cases = {
      {"device descriptor, short read", 0x80, 6, 0x0100, {}, 8, usb_redir_success,
       {18, 1, 0x00, 0x02, 0, 0, 0, 64}, 8},
      {"class IN", kClassIn, kEchoRequest, 0, {}, 16, usb_redir_success, {1, 2, 3, 4}, 4},
      {"class OUT", kClassOut, kEchoRequest, 0, {9, 9, 9}, 0, usb_redir_success, {}, 3},
      {"unknown class request", kClassIn, 0x7F, 0, {}, 4, usb_redir_stall, {}, 0},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    peer_->send_control(++id, c.type, c.request, c.value, 0, c.out, c.in_length);
    pump();
    ASSERT_TRUE(peer_->control.count(id)) << c.what;
    EXPECT_EQ(peer_->control[id].status, c.status) << c.what;
    EXPECT_EQ(peer_->control[id].data, c.answer) << c.what;
    EXPECT_EQ(peer_->control[id].length, c.length) << c.what;
  }
}

TEST_F(RedirDeviceTest, UnansweredControlIsHeldUntilCancelled) {
  peer_->send_control(7, kClassIn, kSilentRequest, 0, 0, {}, 4);
  pump();
  EXPECT_FALSE(peer_->control.count(7));
  // The cancel names the transfer by its id, and the final answer comes back under the same id.
  usbredirparser_send_cancel_data_packet(peer_->parser(), 7);
  pump();
  ASSERT_TRUE(peer_->control.count(7));
  EXPECT_EQ(peer_->control[7].status, usb_redir_cancelled);
}

TEST_F(RedirDeviceTest, BulkTransferEndsOnAShortPacketOrAFullBuffer) {
  // 512-byte multiples continue the transfer; the 100-byte write ends it.
  camera_.writes = {std::vector<uint8_t>(512, 1), std::vector<uint8_t>(1024, 2),
                    std::vector<uint8_t>(100, 3), std::vector<uint8_t>(2048, 4)};
  // The first three writes give 512 + 1024 + 100 = 1636 bytes, far below the buffer, so the
  // 100-byte one ends the transfer and the 2048-byte one waits for the next request.
  peer_->send_bulk_in(1, 65536);
  pump();
  ASSERT_TRUE(peer_->bulk.count(1));
  EXPECT_EQ(peer_->bulk[1].status, usb_redir_success);
  ASSERT_EQ(peer_->bulk[1].data.size(), 512u + 1024u + 100u);
  EXPECT_EQ(peer_->bulk[1].data[512], 2);
  EXPECT_EQ(peer_->bulk[1].data.back(), 3);

  // A buffer smaller than the data completes full; the rest stays queued.
  peer_->send_bulk_in(2, 1536);
  pump();
  ASSERT_TRUE(peer_->bulk.count(2));
  // 1536 is three full packets, so here the full buffer and not a short packet ends it; 512 of the
  // 2048 bytes remain.
  EXPECT_EQ(peer_->bulk[2].data, std::vector<uint8_t>(1536, 4));
  peer_->send_bulk_in(3, 65536);
  pump();
  EXPECT_FALSE(peer_->bulk.count(3)) << "512 bytes, no short packet yet: the transfer stays open";
  // One byte is a short packet: it joins the 512 already collected and ends the transfer at 513.
  camera_.writes.push_back({5});
  pump();
  ASSERT_TRUE(peer_->bulk.count(3));
  EXPECT_EQ(peer_->bulk[3].data.size(), 513u);
}

TEST_F(RedirDeviceTest, CancelledBulkRequestIsAnsweredAndLaterDataGoesToTheNext) {
  peer_->send_bulk_in(1, 4096);
  pump();
  EXPECT_FALSE(peer_->bulk.count(1));
  usbredirparser_send_cancel_data_packet(peer_->parser(), 1);
  pump();
  ASSERT_TRUE(peer_->bulk.count(1));
  EXPECT_EQ(peer_->bulk[1].status, usb_redir_cancelled);

  // Scripted only after the cancel is answered, so these ten bytes can reach only request 2.
  camera_.writes = {std::vector<uint8_t>(10, 7)};
  peer_->send_bulk_in(2, 4096);
  pump();
  ASSERT_TRUE(peer_->bulk.count(2));
  EXPECT_EQ(peer_->bulk[2].data, std::vector<uint8_t>(10, 7));
}

TEST_F(RedirDeviceTest, StalledEndpointAnswersStallUntilHaltIsCleared) {
  camera_.bulk_stalled = true;
  peer_->send_bulk_in(1, 4096);
  pump();
  ASSERT_TRUE(peer_->bulk.count(1));
  EXPECT_EQ(peer_->bulk[1].status, usb_redir_stall);

  // Type 0x02 is a standard OUT request to an endpoint, and the index names it: 0x81.
  peer_->send_control(50, 0x02, 1 /*CLEAR_FEATURE*/, 0 /*ENDPOINT_HALT*/, 0x81, {});
  pump();
  ASSERT_TRUE(peer_->control.count(50));
  EXPECT_EQ(peer_->control[50].status, usb_redir_success);
  EXPECT_EQ(camera_.halts_cleared, std::vector<uint8_t>{0x81});

  camera_.writes = {{1, 2, 3}};
  peer_->send_bulk_in(2, 4096);
  pump();
  ASSERT_TRUE(peer_->bulk.count(2));
  EXPECT_EQ(peer_->bulk[2].status, usb_redir_success);
}

TEST_F(RedirDeviceTest, BusResetDeconfiguresAndCancelsPendingTransfers) {
  peer_->send_bulk_in(1, 4096);
  pump();
  // Set after request 1 is already waiting and with no pump before the reset, so that the request
  // ends by cancelling and not by this stall.
  camera_.bulk_stalled = true;
  usbredirparser_send_reset(peer_->parser());
  pump();
  ASSERT_TRUE(peer_->bulk.count(1));
  EXPECT_EQ(peer_->bulk[1].status, usb_redir_cancelled);
  EXPECT_FALSE(camera_.bulk_stalled) << "a bus reset clears endpoint halts";
  ASSERT_FALSE(camera_.setups.empty());
  // SET_CONFIGURATION with value 0 puts the device back in its unconfigured state; it has to be
  // the last request the camera sees.
  const std::array<uint8_t, 8> set_configuration_0 = {0x00, 9, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(camera_.setups.back(), set_configuration_0);
}

TEST_F(RedirDeviceTest, FollowsUnplugAndReEnumeration) {
  ASSERT_EQ(peer_->connects, 1);
  peer_->send_bulk_in(1, 4096);
  pump();

  camera_.attached_flag = false;
  pump();
  EXPECT_EQ(peer_->disconnects, 1);
  EXPECT_FALSE(peer_->bulk.count(1)) << "an unplugged device answers nothing";

  camera_.attached_flag = true;
  ++camera_.generation_count;
  pump();
  EXPECT_EQ(peer_->connects, 2);

  // Re-enumerating without ever looking detached still reconnects.
  ++camera_.generation_count;
  pump();
  EXPECT_EQ(peer_->disconnects, 2);
  EXPECT_EQ(peer_->connects, 3);
}

TEST_F(RedirDeviceTest, LeavesTheBusOnlyAfterTheStatusStageOfItsLastAnswer) {
  // A camera that restarts on a command drops off right after answering.
  peer_->send_control(60, kClassIn, kEchoRequest, 0, 0, {}, 4);
  pump();
  ASSERT_TRUE(peer_->control.count(60));
  camera_.attached_flag = false;
  pump();
  EXPECT_EQ(peer_->disconnects, 0) << "the host still runs the status stage";
  // Passing a time 100 ms ahead plays out the delay without sleeping; pump() itself uses the real
  // clock.
  device_->service(vcam::Clock::now() + std::chrono::milliseconds(100));
  if (device_->wants_write()) device_->on_writable();
  pump();
  EXPECT_EQ(peer_->disconnects, 1);
}

class PacedRedirDeviceTest : public RedirDeviceTest {
 protected:
  PacedRedirDeviceTest() : RedirDeviceTest(1000.0) {}  // 1000 bytes per second
};

TEST_F(PacedRedirDeviceTest, HoldsTheNextTransferUntilTheWireIsFree) {
  camera_.writes = {std::vector<uint8_t>(1000, 1), std::vector<uint8_t>(1000, 2)};
  peer_->send_bulk_in(1, 1000);
  peer_->send_bulk_in(2, 1000);
  pump();
  EXPECT_TRUE(peer_->bulk.count(1));
  EXPECT_FALSE(peer_->bulk.count(2)) << "1000 bytes hold a 1000 B/s wire for a second";
  const auto now = vcam::Clock::now();
  EXPECT_GT(device_->next_wakeup(now), now) << "the server sleeps until the wire is free";

  // Rate 0 lifts the pacing, so the held transfer finishes without waiting out the second.
  device_->pacer().set_rate(0);
  pump();
  EXPECT_TRUE(peer_->bulk.count(2));
}

TEST(DescriptorLayout, RejectsMalformedDescriptors) {
  const std::vector<uint8_t> device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12,
                                       0x40, 0x56, 0x00, 0x01, 1, 2, 3, 1};
  const std::vector<uint8_t> good = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1,
                                     0xff, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0};
  const DescriptorLayout layout = parse_descriptors(device, good);
  // The unchanged bytes must parse first; only then does a rejection below point to the altered
  // input.
  ASSERT_EQ(layout.endpoints.size(), 1u);
  EXPECT_EQ(layout.endpoints[0].address, 0x81);
  EXPECT_EQ(layout.endpoints[0].max_packet, 512);
  EXPECT_EQ(layout.device.vendor, 0x1209);

  struct Case {
    const char* what;
    std::vector<uint8_t> device, configuration;
  };
  std::vector<uint8_t> zero_length = good;
  // Offset 9 is the length byte of the interface descriptor, right after the 9-byte header. A walk
  // that stepped by 0 would never advance.
  zero_length[9] = 0;
  std::vector<uint8_t> overrun = good;
  // Offset 18 is the endpoint's length byte (9 + 9); 40 from there reaches 58, beyond the 25 bytes
  // present.
  overrun[18] = 40;
  std::vector<uint8_t> short_endpoint = good;
  // 3 bytes stay inside the buffer but are fewer than the 7 an endpoint descriptor needs.
  short_endpoint[18] = 3;
  const std::vector<Case> cases = {
      {"short device descriptor", {18, 1, 0}, good},
      {"wrong device type", std::vector<uint8_t>(18, 2), good},
      {"no configuration header", device, {9, 4}},
      {"zero-length descriptor", device, zero_length},
      {"descriptor past the end", device, overrun},
      {"truncated endpoint", device, short_endpoint},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(parse_descriptors(c.device, c.configuration), std::runtime_error) << c.what;
  }
}

TEST(FaultInjector, CorruptsClassAnswersButNotTheStatusBlock) {
  ScriptedCamera camera;
  FaultInjector faulty(camera, FaultInjector::parse("corrupt-answer"));
  std::array<uint8_t, 4> data{};
  const std::array<uint8_t, 8> echo = {kClassIn, kEchoRequest, 0, 0, 0, 0, 4, 0};
  ASSERT_EQ(faulty.control(echo, data).length, 4u);
  // The camera answers 1, 2, 3, 4; the injector alters just the last byte and keeps the length.
  EXPECT_EQ(data, (std::array<uint8_t, 4>{1, 2, 3, 5}));

  const std::array<uint8_t, 8> descriptor = {0x80, 6, 0, 1, 0, 0, 4, 0};
  faulty.control(descriptor, data);
  EXPECT_EQ(data, (std::array<uint8_t, 4>{18, 1, 0, 2})) << "standard requests are left alone";
  EXPECT_THROW(FaultInjector::parse("melt"), std::invalid_argument);
}

TEST(LineChannel, AnswersEachLineAndRefusesOverlongOnes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  nonblocking(fds[0]);
  LineChannel channel(Fd(fds[0]), [](const std::string& line) { return "ok " + line; });
  // Four cases in one write: a plain line, an empty one that gets no reply, one ending in \r\n
  // whose \r is dropped, and one a byte over kMaxLine.
  const std::string input = "ping\n\nsecond\r\n" + std::string(LineChannel::kMaxLine + 1, 'x') + "\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  channel.on_readable();
  char buf[256] = {};
  const ssize_t n = ::read(fds[1], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "ok ping\nok second\nerror: command too long\n");
  ::close(fds[1]);
  // With the other end closed, this read meets end of file, and the channel must then report
  // itself closed.
  channel.on_readable();
  EXPECT_FALSE(channel.open());
}

}  // namespace
}  // namespace vexil::guest
