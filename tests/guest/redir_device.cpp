/*
 * Runs the device side of a usbredir session as a set of parser callbacks. Socket bytes enter
 * through on_readable(), where the parser calls the lambdas from install_callbacks(); these put
 * each request to device_ and queue the replies in the parser, which on_writable() flushes later.
 * Bulk requests wait in bulk_ in arrival order, and serve_bulk() fills the front one whenever a
 * request, a control command or service() gives it a chance. Controls the camera leaves unanswered
 * wait in held_controls_ for a cancel, a bus reset or a withdrawal. Nothing is announced before
 * the peer's hello, nor while a disconnect still awaits its ack.
 */
#include "redir_device.h"

#include <usbredirparser.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace vexil::guest {
namespace {

constexpr uint8_t kRequestTypeIn = 0x80;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint16_t kEndpointHalt = 0;
// The camera's bus state is polled, so this bounds how late an unplug or replug is noticed; it is
// also the retry delay after an unanswered bulk read.
constexpr auto kBusStatePoll = std::chrono::milliseconds(10);
// Least delay after an empty bulk read, which keeps the poll loop from spinning when the device's
// own ready time has already passed.
constexpr auto kNoDataRetry = std::chrono::milliseconds(1);
// A device that leaves the bus right after answering a control transfer
// (a camera restarting on its reset command) still finishes the status
// stage first. QEMU's EHCI runs that stage a frame later, so the server
// waits this long after its last control answer before it disconnects.
constexpr auto kStatusStageGrace = std::chrono::milliseconds(50);

uint8_t redir_speed(vcam::Speed speed) {
  switch (speed) {
    case vcam::Speed::Low: return usb_redir_speed_low;
    case vcam::Speed::Full: return usb_redir_speed_full;
    case vcam::Speed::High: return usb_redir_speed_high;
    case vcam::Speed::Super: return usb_redir_speed_super;
    case vcam::Speed::Unknown: break;
  }
  return usb_redir_speed_unknown;
}

// usbredir numbers endpoints 0x00-0x0f (OUT) then 0x80-0x8f (IN) as 0-31.
int endpoint_slot(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0f); }

// USB sends the 16-bit setup fields low byte first, whatever the host's byte order: a value of
// 0x0102 becomes the bytes 02 01.
std::array<uint8_t, 8> setup_packet(uint8_t request_type, uint8_t request, uint16_t value,
                                    uint16_t index, uint16_t length) {
  return {request_type,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

// Used for the requests that have their own usbredir message. There NoAnswer is reported at once
// as a timeout, whereas on_control() holds such a request until it is cancelled.
uint8_t redir_status(const vcam::TransferResult& r) {
  switch (r.outcome) {
    case vcam::Outcome::Ok: return usb_redir_success;
    case vcam::Outcome::Stall: return usb_redir_stall;
    case vcam::Outcome::NoAnswer: return usb_redir_timeout;
    case vcam::Outcome::Gone: break;
  }
  return usb_redir_ioerror;
}

}  // namespace

// pacer_ reads options_, not the moved-from parameter; this works because options_ is declared
// before pacer_ in the class.
RedirDevice::RedirDevice(vcam::Device& device, int socket, Options options)
    : device_(device),
      socket_(socket),
      options_(std::move(options)),
      pacer_(options_.wire_rate),
      parser_(usbredirparser_create(), usbredirparser_destroy) {
  if (!parser_) throw std::runtime_error("usbredirparser_create failed");
  // The callbacks and priv must be in place before usbredirparser_init(), which starts using the
  // parser.
  install_callbacks();
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  // QEMU's xHCI refuses a redirected device unless the last three are offered.
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_filter);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  if (options_.pipelining) usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
  std::string version = options_.name;
  // This also queues our hello, so wants_write() is true before anything has been read. The
  // usb_host flag picks the side of the protocol the parser checks messages against.
  usbredirparser_init(parser_.get(), version.data(), caps, USB_REDIR_CAPS_SIZE,
                      usbredirparser_fl_usb_host);
}

RedirDevice::~RedirDevice() = default;

void RedirDevice::log(int level, const char* fmt, ...) const {
  // Level 0 is printed even at the default verbosity of 0; higher levels need a matching
  // options_.verbose.
  if (level > options_.verbose) return;
  std::va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "%s: ", options_.name.c_str());
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

// ---------------------------------------------------------------- socket

bool RedirDevice::wants_write() const {
  return usbredirparser_has_data_to_write(parser_.get()) != 0;
}

// The parser calls the request callbacks from inside do_read, so on_control(), on_bulk(),
// on_cancel() and even announce() can run before this returns. Their replies are only queued here.
void RedirDevice::on_readable() {
  const int r = usbredirparser_do_read(parser_.get());
  if (r == usbredirparser_read_parse_error) {
    log(0, "protocol error from the peer: closing");
    peer_closed_ = true;
  } else if (r == usbredirparser_read_io_error) {
    peer_closed_ = true;
  }
}

void RedirDevice::on_writable() {
  // A partial write is not an error: the parser keeps the unsent rest, and wants_write() stays
  // true.
  if (usbredirparser_do_write(parser_.get()) < 0) peer_closed_ = true;
}

// Bus state goes first, so that requests for a camera that has left are dropped before any bulk
// read is tried for them.
void RedirDevice::service(Clock::time_point now) {
  follow_bus_state(now);
  if (announced_) serve_bulk(now);
}

RedirDevice::Clock::time_point RedirDevice::next_wakeup(Clock::time_point now) const {
  // Upper bound on the sleep, because a change of bus state does not wake the loop by itself.
  Clock::time_point at = now + kBusStatePoll;
  // May already lie in the past, which makes the caller run service() without sleeping.
  if (!bulk_.empty()) at = std::min(at, bulk_retry_at_);
  // Wakes exactly when a delayed withdrawal becomes possible. With the last answer at 100 ms and
  // now at 145 ms, the result is 150 ms instead of 155 ms.
  if (announced_ && last_control_answer_ + kStatusStageGrace > now) {
    at = std::min(at, last_control_answer_ + kStatusStageGrace);
  }
  return at;
}

// ---------------------------------------------------------------- bus presence

void RedirDevice::follow_bus_state(Clock::time_point now) {
  // The peer's capabilities are known only after its hello, and withdraw() depends on them.
  if (!hello_seen_) return;
  const bool attached = device_.attached();
  const uint32_t generation = device_.generation();
  const bool status_stage_done = now >= last_control_answer_ + kStatusStageGrace;
  // A changed generation while still attached means the camera left and came back between two
  // polls. The guest must see a disconnect, or it would go on using the state of the earlier
  // connection.
  if (announced_ && (!attached || generation != announced_generation_) && status_stage_done) withdraw();
  // Can follow a withdrawal in the same call if the peer does not acknowledge disconnects;
  // otherwise the ack callback calls this method again.
  if (!announced_ && !awaiting_ack_ && attached) announce();
}

// Sends interface info, endpoint info and device_connect in that order: the peer attaches the
// device on the last message and needs the other two by then.
void RedirDevice::announce() {
  layout_ = parse_descriptors(device_.device_descriptor(), device_.config_descriptor());
  // Remembered so that follow_bus_state() can tell this connection from a later one.
  announced_generation_ = device_.generation();

  usb_redir_interface_info_header ii{};
  // The arrays in the header have 32 entries; interfaces beyond that are left out rather than
  // written past the end.
  ii.interface_count = static_cast<uint32_t>(std::min<std::size_t>(layout_.interfaces.size(), 32));
  for (uint32_t i = 0; i < ii.interface_count; ++i) {
    const auto& itf = layout_.interfaces[i];
    ii.interface[i] = itf.number;
    ii.interface_class[i] = itf.cls;
    ii.interface_subclass[i] = itf.subclass;
    ii.interface_protocol[i] = itf.protocol;
  }
  usbredirparser_send_interface_info(parser_.get(), &ii);

  usb_redir_ep_info_header ei{};
  // A zero type means control, so slots without an endpoint have to be marked invalid explicitly.
  std::fill(std::begin(ei.type), std::end(ei.type), uint8_t{usb_redir_type_invalid});
  // Slots 0 and 16 are the OUT and IN halves of endpoint 0, which has no endpoint descriptor of
  // its own.
  ei.type[0] = ei.type[16] = usb_redir_type_control;
  ei.max_packet_size[0] = ei.max_packet_size[16] = layout_.device.ep0_max_packet;
  for (const auto& ep : layout_.endpoints) {
    // Address 0x81 gives (0x80 >> 3) | 1 = 17, and address 0x02 gives 2.
    const int slot = endpoint_slot(ep.address);
    ei.type[slot] = ep.attributes & 0x03;  // same numbering as usbredir's types
    ei.interval[slot] = ep.interval;
    ei.interface[slot] = ep.interface;
    ei.max_packet_size[slot] = ep.max_packet;
    // serve_bulk() divides by this value, so a descriptor that says 0 is raised to 1.
    if (ep.address == vcam::kBulkInEndpoint) bulk_max_packet_ = std::max<uint16_t>(ep.max_packet, 1);
  }
  usbredirparser_send_ep_info(parser_.get(), &ei);

  usb_redir_device_connect_header dc{};
  dc.speed = redir_speed(device_.speed());
  dc.device_class = layout_.device.cls;
  dc.device_subclass = layout_.device.subclass;
  dc.device_protocol = layout_.device.protocol;
  dc.vendor_id = layout_.device.vendor;
  dc.product_id = layout_.device.product;
  dc.device_version_bcd = layout_.device.bcd_device;
  usbredirparser_send_device_connect(parser_.get(), &dc);
  announced_ = true;
  ++stats_.connects;
  log(1, "device_connect %04x:%04x speed %u (generation %u)", dc.vendor_id, dc.product_id,
      dc.speed, announced_generation_);
}

void RedirDevice::withdraw() {
  // Unplugged: what the host had queued never completes; the peer fails it.
  bulk_.clear();
  held_controls_.clear();
  // No bulk work is left, so next_wakeup() must not be drawn forward by an old retry time.
  bulk_retry_at_ = Clock::time_point::max();
  usbredirparser_send_device_disconnect(parser_.get());
  announced_ = false;
  // With an acknowledging peer, announce() is held back until the ack arrives. Requests sent
  // before the peer saw the disconnect therefore meet announced_ == false and get an I/O error
  // instead of reaching the next connection.
  awaiting_ack_ = usbredirparser_peer_has_cap(parser_.get(), usb_redir_cap_device_disconnect_ack);
  ++stats_.disconnects;
  log(1, "device_disconnect");
}

// ---------------------------------------------------------------- endpoint 0

vcam::TransferResult RedirDevice::run_standard(uint8_t request_type, uint8_t request,
                                               uint16_t value, uint16_t index,
                                               std::span<uint8_t> data) {
  // The length field comes from the span, so an empty span makes a request without a data stage;
  // for IN requests the span is the buffer the answer goes into.
  const auto setup =
      setup_packet(request_type, request, value, index, static_cast<uint16_t>(data.size()));
  return device_.control(setup, data);
}

// Echoes the request header with a new status and length. For OUT requests the length tells how
// many bytes were taken, but no payload is sent; a failed request reports length 0 in either
// direction.
void RedirDevice::reply_control(uint64_t id, const usb_redir_control_packet_header& req,
                                uint8_t status, const uint8_t* data, int len) {
  usb_redir_control_packet_header h = req;
  h.status = status;
  ++stats_.control;
  if (status != usb_redir_success) {
    if (status == usb_redir_stall) ++stats_.control_stalled;
    len = 0;
  }
  h.length = static_cast<uint16_t>(len);
  // Restarts the grace period. The time is taken here and not from the caller, so it can be later
  // than the `now` of a service() pass in progress.
  last_control_answer_ = Clock::now();
  const bool in = (req.requesttype & kRequestTypeIn) != 0;
  usbredirparser_send_control_packet(parser_.get(), id, &h,
                                     in && len > 0 ? const_cast<uint8_t*>(data) : nullptr,
                                     in ? len : 0);
}

void RedirDevice::on_control(uint64_t id, usb_redir_control_packet_header* h, uint8_t* data,
                             int len) {
  const bool in = (h->requesttype & kRequestTypeIn) != 0;
  log(2, "control id=%llu rt=%02x rq=%02x v=%04x i=%04x l=%u", static_cast<unsigned long long>(id),
      h->requesttype, h->request, h->value, h->index, h->length);
  // The peer may still send requests while a disconnect is on its way to it; each gets an answer,
  // so none stays open.
  if (!announced_) {
    reply_control(id, *h, usb_redir_ioerror, nullptr, 0);
    return;
  }
  // One buffer serves both directions: the camera fills it for IN, and for OUT it holds the host's
  // payload. It starts zeroed, so an OUT payload shorter than h->length leaves zeros at the end.
  std::vector<uint8_t> stage(h->length);
  if (!in && data) std::memcpy(stage.data(), data, std::min<std::size_t>(stage.size(), len));

  vcam::TransferResult r;
  // Clearing an endpoint halt goes to clear_halt() rather than to the camera's control handler. r
  // then keeps its default value, so the switch below relies on the defaults of TransferResult.
  if (h->requesttype == 0x02 && h->request == kClearFeature && h->value == kEndpointHalt) {
    device_.clear_halt(static_cast<uint8_t>(h->index));
  } else {
    r = device_.control(setup_packet(h->requesttype, h->request, h->value, h->index, h->length),
                        stage);
  }
  switch (r.outcome) {
    case vcam::Outcome::Ok: {
      // Clamped to the buffer, since the reply is read from stage and must not run past its end.
      const int moved = static_cast<int>(std::min<std::size_t>(r.length, stage.size()));
      reply_control(id, *h, usb_redir_success, stage.data(), moved);
      break;
    }
    case vcam::Outcome::Stall:
      reply_control(id, *h, usb_redir_stall, nullptr, 0);
      break;
    case vcam::Outcome::NoAnswer: {
      // NAKed for ever: the host's time-out cancels it.
      PendingControl held{id, std::vector<uint8_t>(sizeof *h)};
      std::memcpy(held.header.data(), h, sizeof *h);
      held_controls_.push_back(std::move(held));
      break;
    }
    case vcam::Outcome::Gone:
      // This request gets no reply of its own; the disconnect ends it along with everything
      // queued.
      withdraw();
      break;
  }
  // A command may have started the stream or freed the endpoint.
  if (announced_) serve_bulk(Clock::now());
}

// ---------------------------------------------------------------- bulk IN

void RedirDevice::on_bulk(uint64_t id, usb_redir_bulk_packet_header* h, uint8_t*, int) {
  ++stats_.bulk_requests;
  // The length arrives in two halves: length 0 with length_high 1 is a request for 65536 bytes.
  const uint32_t length = h->length | static_cast<uint32_t>(h->length_high) << 16;
  // The size check comes before the buffer is allocated, so a request cannot make it larger than
  // kMaxBulkRequest; exactly that size is still accepted.
  if (!announced_ || h->endpoint != vcam::kBulkInEndpoint || length > kMaxBulkRequest) {
    log(0, "bulk request ep=%02x length=%u refused", h->endpoint, length);
    usb_redir_bulk_packet_header r = *h;
    r.status = announced_ ? usb_redir_inval : usb_redir_ioerror;
    r.length = r.length_high = 0;
    usbredirparser_send_bulk_packet(parser_.get(), id, &r, nullptr, 0);
    return;
  }
  // The full buffer is allocated on arrival, and its size later serves as the requested length.
  bulk_.push_back({id, h->endpoint, std::vector<uint8_t>(length), 0});
  // Data that is already waiting goes out now instead of at the next service() pass.
  serve_bulk(Clock::now());
}

// Sends the reply but leaves the entry in bulk_; the caller removes it afterwards. Bytes gathered
// so far are sent whatever the status, so a stall or cancel does not discard them. A total of
// 70000 is split into length 4464 and length_high 1.
void RedirDevice::complete_bulk(PendingBulk& p, uint8_t status) {
  usb_redir_bulk_packet_header h{};
  h.endpoint = p.endpoint;
  h.status = status;
  h.length = static_cast<uint16_t>(p.filled & 0xffff);
  h.length_high = static_cast<uint16_t>(p.filled >> 16);
  usbredirparser_send_bulk_packet(parser_.get(), p.id, &h, p.filled ? p.data.data() : nullptr,
                                  static_cast<int>(p.filled));
  log(2, "bulk id=%llu %zu/%zu bytes status %u", static_cast<unsigned long long>(p.id), p.filled,
      p.data.size(), status);
}

void RedirDevice::serve_bulk(Clock::time_point now) {
  // Each path that leaves work queued sets a new time below; an emptied queue keeps max, meaning
  // no wake-up for bulk.
  bulk_retry_at_ = Clock::time_point::max();
  while (!bulk_.empty()) {
    // The simulated wire is still busy with earlier bytes. `now` is fixed for the whole call, so
    // waiting in this loop would not help.
    if (!pacer_.free_at(now)) {
      bulk_retry_at_ = pacer_.free_from();
      return;
    }
    PendingBulk& p = bulk_.front();
    // Later reads append behind what earlier ones delivered, so one request can be filled over
    // several calls.
    const auto room = std::span<uint8_t>(p.data).subspan(p.filled);
    const vcam::TransferResult r = device_.bulk_in(room);
    switch (r.outcome) {
      case vcam::Outcome::Ok: {
        // An empty result means no data yet, not a zero-length packet, so the request stays at the
        // front. If the device's ready time is already past, the retry is 1 ms from now.
        if (r.length == 0) {
          bulk_retry_at_ = std::max(device_.next_bulk_ready(), now + kNoDataRetry);
          return;
        }
        // The count feeds p.filled, which must never exceed the buffer size.
        const std::size_t n = std::min(r.length, room.size());
        p.filled += n;
        stats_.bulk_bytes += n;
        pacer_.carried(n, now);
        // The host's transfer ends when its buffer is full or on a short packet.
        if (p.filled == p.data.size() || n % bulk_max_packet_ != 0) {
          // With 512-byte packets and a 4096-byte request, a read of 1536 bytes is whole packets
          // and the request stays open. A following read of 1000 leaves a remainder of 488, so the
          // request completes with 2536 bytes.
          complete_bulk(p, usb_redir_success);
          // p refers to the front entry, so it must be sent before it is removed.
          bulk_.pop_front();
        }
        break;
      }
      case vcam::Outcome::Stall:
        // Only the front request fails here; the loop then tries the next one against the device.
        complete_bulk(p, usb_redir_stall);
        bulk_.pop_front();
        break;
      case vcam::Outcome::NoAnswer:
        // The request stays queued and is tried again, unless a cancel or a bus reset removes it
        // first.
        bulk_retry_at_ = now + kBusStatePoll;
        return;
      case vcam::Outcome::Gone:
        // The camera can vanish right after a control answer. If that was sent at 100 ms and now
        // is 120 ms, the withdrawal is put off to 150 ms.
        if (now >= last_control_answer_ + kStatusStageGrace) {
          // This clears bulk_ and leaves p dangling, so the function has to return without
          // touching it.
          withdraw();
        } else {
          bulk_retry_at_ = last_control_answer_ + kStatusStageGrace;
        }
        return;
    }
  }
}

// Answers held control requests too, not just bulk ones. Each queue is cleared only after its
// replies are sent, because they are built from the entries.
void RedirDevice::cancel_all_bulk() {
  for (auto& p : bulk_) complete_bulk(p, usb_redir_cancelled);
  bulk_.clear();
  for (auto& c : held_controls_) {
    usb_redir_control_packet_header h;
    std::memcpy(&h, c.header.data(), sizeof h);
    reply_control(c.id, h, usb_redir_cancelled, nullptr, 0);
  }
  held_controls_.clear();
}

void RedirDevice::on_cancel(uint64_t id) {
  // The peer loses the next answer on that endpoint unless every cancel of a
  // pending request is answered with "cancelled".
  auto bulk = std::find_if(bulk_.begin(), bulk_.end(), [id](const auto& p) { return p.id == id; });
  if (bulk != bulk_.end()) {
    ++stats_.cancels;
    // The reply reads the entry, so erasing comes second.
    complete_bulk(*bulk, usb_redir_cancelled);
    bulk_.erase(bulk);
    return;
  }
  auto held = std::find_if(held_controls_.begin(), held_controls_.end(),
                           [id](const auto& c) { return c.id == id; });
  if (held != held_controls_.end()) {
    ++stats_.cancels;
    usb_redir_control_packet_header h;
    std::memcpy(&h, held->header.data(), sizeof h);
    reply_control(id, h, usb_redir_cancelled, nullptr, 0);
    held_controls_.erase(held);
    return;
  }
  // Reached when the answer crossed the cancel on the wire, or when withdraw() dropped the
  // request. No second reply is sent for the id.
  log(2, "cancel id=%llu: already answered", static_cast<unsigned long long>(id));
}

void RedirDevice::on_bus_reset() {
  ++stats_.bus_resets;
  log(1, "bus reset");
  // Comes before the announced_ check, so pending requests are answered in either state.
  cancel_all_bulk();
  if (!announced_) return;
  // A bus reset leaves the device unconfigured with its endpoints un-halted.
  for (const auto& ep : layout_.endpoints) device_.clear_halt(ep.address);
  // Configuration 0 is the unconfigured state. The result is ignored because a reset message has
  // no reply to carry it.
  run_standard(0x00, kSetConfiguration, 0, 0, {});
}

// ---------------------------------------------------------------- callbacks

void RedirDevice::install_callbacks() {
  usbredirparser* p = parser_.get();
  // The parser takes plain C function pointers, so the lambdas capture nothing and get back to the
  // object through priv. The class cannot be copied or moved, which keeps this pointer valid for
  // the parser's lifetime.
  p->priv = this;
  p->log_func = [](void* priv, int level, const char* msg) {
    // Parser errors and warnings are shown at the default verbosity, info needs 1, and its debug
    // output needs 3, one more than the per-request lines of this class.
    const int mine = level <= usbredirparser_warning ? 0 : level == usbredirparser_info ? 1 : 3;
    self(priv).log(mine, "usbredirparser: %s", msg);
  };
  // The parser expects a byte count, 0 for "nothing now, try later", or -1 for a dead connection.
  p->read_func = [](void* priv, uint8_t* data, int count) -> int {
    auto& me = self(priv);
    const ssize_t r = ::read(me.socket_, data, static_cast<std::size_t>(count));
    if (r > 0) return static_cast<int>(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // End of file also lands here: read() returns 0 for it, which must not be passed on as "try
    // later".
    me.peer_closed_ = true;
    return -1;
  };
  p->write_func = [](void* priv, uint8_t* data, int count) -> int {
    auto& me = self(priv);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the process. A short count is fine, as the parser keeps the rest.
    const ssize_t r = ::send(me.socket_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    me.peer_closed_ = true;
    return -1;
  };
  p->hello_func = [](void* priv, usb_redir_hello_header* h) {
    auto& me = self(priv);
    // The precision stops the print at 64 characters even if the peer's version field has no
    // terminator.
    me.log(1, "peer hello: %.64s", h->version);
    me.hello_seen_ = true;
    // An attached camera is announced right away rather than at the next poll.
    me.follow_bus_state(Clock::now());
  };
  p->reset_func = [](void* priv) { self(priv).on_bus_reset(); };
  p->set_configuration_func = [](void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
    auto& me = self(priv);
    // usbredir has a message of its own for this, so it bypasses on_control() and is not counted
    // in stats_.control.
    const auto r = me.run_standard(0x00, kSetConfiguration, h->configuration, 0, {});
    usb_redir_configuration_status_header st{redir_status(r), h->configuration};
    me.log(1, "set_configuration %u: status %u", h->configuration, st.status);
    usbredirparser_send_configuration_status(me.parser_.get(), id, &st);
  };
  p->get_configuration_func = [](void* priv, uint64_t id) {
    auto& me = self(priv);
    // Stays 0, the unconfigured value, if the camera does not fill it in.
    uint8_t value = 0;
    const auto r = me.run_standard(kRequestTypeIn, kGetConfiguration, 0, 0, {&value, 1});
    usb_redir_configuration_status_header st{redir_status(r), value};
    usbredirparser_send_configuration_status(me.parser_.get(), id, &st);
  };
  p->set_alt_setting_func = [](void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
    auto& me = self(priv);
    // Request type 0x01 addresses an interface: the setting travels in the value field and the
    // interface number in the index field.
    const auto r = me.run_standard(0x01, kSetInterface, h->alt, h->interface, {});
    usb_redir_alt_setting_status_header st{redir_status(r), h->interface, h->alt};
    me.log(1, "set_alt_setting %u/%u: status %u", h->interface, h->alt, st.status);
    usbredirparser_send_alt_setting_status(me.parser_.get(), id, &st);
  };
  p->get_alt_setting_func = [](void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
    auto& me = self(priv);
    uint8_t alt = 0;
    const auto r = me.run_standard(kRequestTypeIn | 0x01, kGetInterface, 0, h->interface, {&alt, 1});
    // On failure the setting is unknown, so 0xff is reported instead of a believable 0.
    usb_redir_alt_setting_status_header st{redir_status(r), h->interface,
                                           r.outcome == vcam::Outcome::Ok ? alt : uint8_t{0xff}};
    usbredirparser_send_alt_setting_status(me.parser_.get(), id, &st);
  };
  p->cancel_data_packet_func = [](void* priv, uint64_t id) { self(priv).on_cancel(id); };
  p->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h,
                              uint8_t* data, int len) {
    auto& me = self(priv);
    me.on_control(id, h, data, len);
    // The parser hands the payload over to the callback. on_control() has copied what it needs by
    // now, so it can be freed here.
    if (data) usbredirparser_free_packet_data(me.parser_.get(), data);
  };
  p->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                           uint8_t* data, int len) {
    auto& me = self(priv);
    me.on_bulk(id, h, data, len);
    // An IN request needs no payload, so on_bulk() ignores it, but a buffer that came along must
    // still be freed.
    if (data) usbredirparser_free_packet_data(me.parser_.get(), data);
  };
  p->device_disconnect_ack_func = [](void* priv) {
    auto& me = self(priv);
    // Has to be cleared before the call below, which announces a camera that came back while the
    // ack was outstanding.
    me.awaiting_ack_ = false;
    me.follow_bus_state(Clock::now());
  };
  // The rules array belongs to the callback once delivered; the filter itself is not applied.
  p->filter_filter_func = [](void*, usbredirfilter_rule* rules, int) { std::free(rules); };
  p->filter_reject_func = [](void* priv) { self(priv).log(0, "peer rejected the device"); };

  // The camera has neither isochronous nor interrupt endpoints nor streams.
  p->start_iso_stream_func = [](void* priv, uint64_t id, usb_redir_start_iso_stream_header* h) {
    // Start and stop requests are refused under their own id, so the peer gets an answer to match
    // instead of waiting.
    usb_redir_iso_stream_status_header st{usb_redir_inval, h->endpoint};
    usbredirparser_send_iso_stream_status(self(priv).parser_.get(), id, &st);
  };
  p->stop_iso_stream_func = [](void* priv, uint64_t id, usb_redir_stop_iso_stream_header* h) {
    usb_redir_iso_stream_status_header st{usb_redir_inval, h->endpoint};
    usbredirparser_send_iso_stream_status(self(priv).parser_.get(), id, &st);
  };
  p->start_interrupt_receiving_func = [](void* priv, uint64_t id,
                                         usb_redir_start_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header st{usb_redir_inval, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(self(priv).parser_.get(), id, &st);
  };
  p->stop_interrupt_receiving_func = [](void* priv, uint64_t id,
                                        usb_redir_stop_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header st{usb_redir_inval, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(self(priv).parser_.get(), id, &st);
  };
  p->alloc_bulk_streams_func = [](void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    // The middle field is the number of streams, 0 because none were allocated.
    usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(self(priv).parser_.get(), id, &st);
  };
  p->free_bulk_streams_func = [](void* priv, uint64_t id, usb_redir_free_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(self(priv).parser_.get(), id, &st);
  };
  p->start_bulk_receiving_func = [](void* priv, uint64_t id,
                                    usb_redir_start_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header st{h->stream_id, h->endpoint, usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(self(priv).parser_.get(), id, &st);
  };
  p->stop_bulk_receiving_func = [](void* priv, uint64_t id,
                                   usb_redir_stop_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header st{h->stream_id, h->endpoint, usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(self(priv).parser_.get(), id, &st);
  };
  p->iso_packet_func = [](void* priv, uint64_t, usb_redir_iso_packet_header*, uint8_t* data, int) {
    // Unsupported data packets are dropped without a status reply, but their buffers still have to
    // be freed.
    if (data) usbredirparser_free_packet_data(self(priv).parser_.get(), data);
  };
  p->interrupt_packet_func = [](void* priv, uint64_t, usb_redir_interrupt_packet_header*,
                                uint8_t* data, int) {
    if (data) usbredirparser_free_packet_data(self(priv).parser_.get(), data);
  };
  p->buffered_bulk_packet_func = [](void* priv, uint64_t, usb_redir_buffered_bulk_packet_header*,
                                    uint8_t* data, int) {
    if (data) usbredirparser_free_packet_data(self(priv).parser_.get(), data);
  };
  // Messages only a usb-host would receive from a usb-host: ignored.
  p->device_connect_func = [](void*, usb_redir_device_connect_header*) {};
  // Unlike the packet handlers above, none of these receives a payload buffer, so there is nothing
  // to release.
  p->device_disconnect_func = [](void*) {};
  p->interface_info_func = [](void*, usb_redir_interface_info_header*) {};
  p->ep_info_func = [](void*, usb_redir_ep_info_header*) {};
  p->configuration_status_func = [](void*, uint64_t, usb_redir_configuration_status_header*) {};
  p->alt_setting_status_func = [](void*, uint64_t, usb_redir_alt_setting_status_header*) {};
  p->iso_stream_status_func = [](void*, uint64_t, usb_redir_iso_stream_status_header*) {};
  p->interrupt_receiving_status_func = [](void*, uint64_t,
                                          usb_redir_interrupt_receiving_status_header*) {};
  p->bulk_streams_status_func = [](void*, uint64_t, usb_redir_bulk_streams_status_header*) {};
  p->bulk_receiving_status_func = [](void*, uint64_t, usb_redir_bulk_receiving_status_header*) {};
}

}  // namespace vexil::guest
