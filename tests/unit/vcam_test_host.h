// A minimal host for the virtual camera in unit tests: builds setup
// packets, reads status blocks and collects the bulk stream, checking
// headers with its own code rather than the camera's.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vcam/camera.h"
#include "vcam/stream_format.h"

namespace vcam_test {

using vexil::vcam::Camera;
using vexil::vcam::Clock;
using vexil::vcam::Device;
using vexil::vcam::Outcome;
using vexil::vcam::TransferResult;

// Unpaced, with short reset delays: tests wait on nothing but the model.
inline vexil::vcam::CameraOptions quick_options() {
  vexil::vcam::CameraOptions o;
  o.unpaced = true;
  o.reset_delay = std::chrono::milliseconds(20);
  o.reenumerate_delay = std::chrono::milliseconds(20);
  return o;
}

// Returns after five seconds even if the device is still away, so the caller has to check
// attached() where it matters. The loop is needed because a wait can end before the device is
// back.
inline void wait_until_attached(Device& d) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (!d.attached() && Clock::now() < give_up) d.wait_activity(give_up);
}

inline constexpr uint8_t kOut = 0x22;  // class, endpoint recipient, host to camera
inline constexpr uint8_t kIn = 0xA2;

// The status block taken apart: three leading bytes, then text up to a NUL. Fields the reply was
// too short to hold keep their zero defaults.
struct Status {
  Outcome outcome = Outcome::Ok;
  std::size_t length = 0;
  uint8_t code = 0;
  uint8_t request = 0;
  uint8_t value = 0;
  std::string text;
};

struct InResult {
  TransferResult result;
  std::vector<uint8_t> data;
};

// Appends the least significant byte first: 0x12345678 becomes 78 56 34 12.
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Built from two 16-bit halves; the upper one is widened before the shift so that its top bit does
// not land in a signed int.
inline uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }

// Speaks the command protocol over a device it does not own, which must outlive it. A command is
// an OUT transfer followed by status polling; a read is a command naming what is wanted, an IN
// transfer for the values, and another status check.
class Host {
 public:
  explicit Host(Device& d) : dev_(d) {}

  TransferResult transfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          std::span<uint8_t> data) {
    // The setup packet has 16 bits for the length, so data must not exceed 65535 bytes.
    const uint16_t len = static_cast<uint16_t>(data.size());
    // The standard USB setup layout, with value, index and length low byte first.
    const std::array<uint8_t, 8> setup = {type,
                                          request,
                                          static_cast<uint8_t>(value),
                                          static_cast<uint8_t>(value >> 8),
                                          static_cast<uint8_t>(index),
                                          static_cast<uint8_t>(index >> 8),
                                          static_cast<uint8_t>(len),
                                          static_cast<uint8_t>(len >> 8)};
    return dev_.control(setup, data);
  }

  TransferResult out(uint8_t request, uint16_t value, std::vector<uint8_t> data) {
    return transfer(kOut, request, value, 0, data);
  }

  InResult in(uint8_t request, uint16_t value, std::size_t length, uint8_t type = kIn,
              uint16_t index = 0) {
    InResult r;
    // The filler makes a byte that was reported as transferred but never written show up as 0xEE
    // and not as a plausible zero.
    r.data.assign(length, 0xEE);
    r.result = transfer(type, request, value, index, r.data);
    // Only the bytes the device reported remain, so callers can judge a short reply by the size.
    r.data.resize(r.result.length);
    return r;
  }

  Status status(std::size_t length = 63) {
    const InResult r = in(0xB0, 0, length);
    Status s;
    s.outcome = r.result.outcome;
    s.length = r.result.length;
    if (r.data.size() >= 3) {
      s.code = r.data[0];
      s.request = r.data[1];
      s.value = r.data[2];
    }
    if (r.data.size() > 3) {
      const char* text = reinterpret_cast<const char*>(r.data.data() + 3);
      // The text need not end in a NUL, so the search stops at the end of the reply.
      s.text.assign(text, strnlen(text, r.data.size() - 3));
    }
    return s;
  }

  // A command followed by its acknowledgement check, as the library does it.
  bool command(uint8_t request, uint16_t value, std::vector<uint8_t> data) {
    // Taken before the move below empties the vector.
    const std::size_t n = data.size();
    const TransferResult r = out(request, value, std::move(data));
    // A transfer cut short counts as a failure, and the status is then not asked for.
    if (r.outcome != Outcome::Ok || r.length != n) return false;
    return acked(request, value);
  }

  // Polls the status block until the camera has finished: 0xFE means still busy and asks again,
  // 0xFF means refused, any other code is success. A camera still busy after 1000 polls counts as
  // failed.
  bool acked(uint8_t request, uint16_t value) {
    for (int tries = 0; tries < 1000; ++tries) {
      const Status s = status();
      // The block must name the command just sent, or it belongs to another one. It carries only
      // the low byte of the value, so 0x0104 is matched by 0x04.
      if (s.length != 63 || s.request != request || s.value != (value & 0xFF)) return false;
      if (s.code == 0xFE) continue;
      return s.code != 0xFF;
    }
    return false;
  }

  // Wire items of a parameter read: id, length, 18 value bytes each.
  std::optional<std::vector<std::array<uint8_t, 20>>> params_get(std::vector<uint8_t> ids) {
    std::vector<uint8_t> items(ids.size() * 20, 0);
    // The request has the same size as the reply, but only the id of each item is filled in.
    for (std::size_t i = 0; i < ids.size(); ++i) items[i * 20] = ids[i];
    if (!command(0xC0, 4, items)) return std::nullopt;
    const InResult r = in(0xC0, 4, items.size(), kIn);
    if (r.result.outcome != Outcome::Ok || r.result.length != items.size() || !acked(0xC0, 4))
      return std::nullopt;
    std::vector<std::array<uint8_t, 20>> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) std::memcpy(out[i].data(), &r.data[i * 20], 20);
    return out;
  }

  // length goes into the item as given and is not derived from value, so the two can differ. value
  // may hold at most 18 bytes, the room left after id and length.
  bool param_set(uint8_t id, std::vector<uint8_t> value, uint8_t length) {
    std::vector<uint8_t> item(20, 0);
    item[0] = id;
    item[1] = length;
    std::copy(value.begin(), value.end(), item.begin() + 2);
    return command(0xC0, 3, item);
  }

  // The seven bytes that open each register command: target, first register, then the size of the
  // values in bytes, not registers. A count of 100 gives 400, sent as 90 01. From 16384 registers
  // on, the size no longer fits its 16 bits.
  static std::vector<uint8_t> register_head(uint8_t target, uint32_t first, uint16_t count) {
    std::vector<uint8_t> v = {target};
    put32(v, first);
    v.push_back(static_cast<uint8_t>(count * 4));
    v.push_back(static_cast<uint8_t>((count * 4) >> 8));
    return v;
  }

  bool reg_write(uint32_t first, std::vector<uint32_t> values, uint8_t target = 1) {
    std::vector<uint8_t> block = register_head(target, first, static_cast<uint16_t>(values.size()));
    for (uint32_t v : values) put32(block, v);
    return command(0xC2, 0, block);
  }

  std::optional<std::vector<uint32_t>> reg_read(uint32_t first, uint16_t count, uint8_t target = 1) {
    // The head alone tells the camera what to read; the values come with the IN transfer that
    // follows.
    if (!command(0xC2, 1, register_head(target, first, count))) return std::nullopt;
    const InResult r = in(0xC2, 1, count * 4u);
    if (r.result.length != count * 4u || !acked(0xC2, 1)) return std::nullopt;
    std::vector<uint32_t> values(count);
    for (uint16_t i = 0; i < count; ++i) values[i] = le32(&r.data[4 * i]);
    return values;
  }

  bool reset(uint32_t target) {
    std::vector<uint8_t> v;
    put32(v, target);
    // For this target the accepted transfer is the whole answer; no status block is polled
    // afterwards.
    if (target == 3) return out(0xC0, 0, v).outcome == Outcome::Ok;
    return command(0xC0, 0, v);
  }

  bool start() {
    std::vector<uint8_t> arg;
    put32(arg, 0);
    return command(0xC2, 4, arg);
  }

  bool stop() { return command(0xC2, 5, {0xC2}); }

 private:
  // Not owned.
  Device& dev_;
};

// Header fields read straight from the bytes; the checksum is computed here.
struct Header {
  uint16_t sidx, fridx, frfmt, width, height;
  int16_t temp_sensor, temp_ib;
  uint32_t len, frlen, data_csum;
  uint8_t flags, csum_flags;
};

// Gives nothing for a packet that is too short, lacks the two magic bytes or fails the header
// checksum, so a returned header has passed all three checks. The payload is not looked at here.
inline std::optional<Header> parse_header(const std::vector<uint8_t>& p) {
  if (p.size() < 36 || p[0] != 0xFB || p[1] != 0x98) return std::nullopt;
  unsigned s1 = 0, s2 = 0;
  // Two running sums modulo 255 over the 34 bytes before the checksum itself. After the magic
  // bytes 251 and 152, s1 is 403 % 255 = 148 and s2 is (251 + 148) % 255 = 144.
  for (int i = 0; i < 34; ++i) {
    s1 = (s1 + p[i]) % 255;
    s2 = (s2 + s1) % 255;
  }
  if (p[34] != s1 || p[35] != s2) return std::nullopt;
  Header h;
  h.sidx = le16(&p[2]);
  h.len = le32(&p[4]);
  h.frlen = le32(&p[8]);
  h.fridx = le16(&p[12]);
  h.frfmt = le16(&p[14]);
  h.width = le16(&p[16]);
  h.height = le16(&p[18]);
  // Read as signed, so FFF6 is -10.
  h.temp_sensor = static_cast<int16_t>(le16(&p[20]));
  h.temp_ib = static_cast<int16_t>(le16(&p[22]));
  h.data_csum = le32(&p[28]);
  h.flags = p[32];
  h.csum_flags = p[33];
  return h;
}

// Adds little-endian 32-bit words, wrapping at 32 bits. One to three bytes left at the end are not
// counted: of 10 bytes, the first 8 are summed.
inline uint32_t word_sum(const uint8_t* p, std::size_t n) {
  uint32_t s = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) s += le32(p + i);
  return s;
}

// Reads bulk IN one device write at a time, until `count` writes, an
// error, or a camera that will send nothing more.
inline std::vector<std::vector<uint8_t>> read_packets(Device& d, std::size_t count,
                                                      std::size_t buffer = 131072) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> buf(buffer);
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (packets.size() < count && Clock::now() < give_up) {
    const TransferResult r = d.bulk_in(buf);
    if (r.outcome != Outcome::Ok) break;
    // A successful read of zero bytes means that nothing is ready yet, not that the stream has
    // ended.
    if (r.length == 0) {
      const Clock::time_point ready = d.next_bulk_ready();
      if (ready == Clock::time_point::max()) break;  // nothing more will come
      d.wait_activity(std::min(give_up, ready));
      continue;
    }
    packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.length));
  }
  return packets;
}

// length is the size announced by the header; data grows towards it while packets are joined.
struct Frame {
  uint16_t index = 0;
  uint16_t format = 0;
  std::vector<uint8_t> data;
  uint32_t length = 0;
};

// Cuts valid packets into frames; a frame interrupted by a gap in the
// packet index or a frame start is thrown away, as a careful host would.
inline std::vector<Frame> assemble(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<Frame> done;
  Frame cur;
  bool building = false;
  int32_t last_sidx = -1;  // -1: none yet (an optional here trips GCC 12's -Wmaybe-uninitialized at -O3)
  for (const auto& p : packets) {
    const auto h = parse_header(p);
    // The packet must be exactly its header and payload. After a bad one the index is unknown, so
    // the next packet is not compared with it.
    if (!h || p.size() != 36 + h->len) {
      building = false;
      last_sidx = -1;
      continue;
    }
    // The cast makes the index wrap, so 0 after 65535 is no gap.
    const bool gap = last_sidx >= 0 && static_cast<uint16_t>(last_sidx + 1) != h->sidx;
    last_sidx = h->sidx;
    // The payload sum is compared only if the header says it carries one.
    if ((h->csum_flags & 1) && word_sum(p.data() + 36, h->len) != h->data_csum) {
      building = false;
      continue;
    }
    if (h->flags & 1) {
      building = false;
      // With len 300 and frlen 100 this yields three frames, numbered fridx, fridx + 1 and fridx +
      // 2.
      if (h->len > h->frlen) {  // several frames in one packet
        for (uint32_t j = 0; j < h->len / h->frlen; ++j) {
          Frame f{static_cast<uint16_t>(h->fridx + j), h->frfmt, {}, h->frlen};
          f.data.assign(p.begin() + 36 + j * h->frlen, p.begin() + 36 + (j + 1) * h->frlen);
          done.push_back(std::move(f));
        }
        continue;
      }
      cur = Frame{h->fridx, h->frfmt, {}, h->frlen};
      building = true;
    } else if (!building || gap || cur.index != h->fridx) {
      building = false;
      continue;
    }
    cur.data.insert(cur.data.end(), p.begin() + 36, p.end());
    // Only an exact fit completes a frame; one that overshoots its length is never delivered.
    if (cur.data.size() == cur.length) {
      done.push_back(std::move(cur));
      cur = Frame{};
      building = false;
    }
  }
  return done;
}

// Byte-for-byte check against the camera's published content function.
inline ::testing::AssertionResult matches_generated(const Frame& f) {
  // Checks the bytes present, not their number: an empty frame passes.
  for (std::size_t i = 0; i < f.data.size(); ++i) {
    if (f.data[i] != vexil::vcam::expected_frame_byte(f.index, static_cast<uint32_t>(i)))
      return ::testing::AssertionFailure() << "frame " << f.index << " differs at byte " << i;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vcam_test
