// Commands through the real kernel: parameter and register round trips
// (several chunks each) and the time one command takes.
#include "guest_checks.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexil::guest {
namespace {

// Sends commands as an application would and compares what comes back with the session's camera
// description or with the values just written. item prepares the parameter requests and percentile
// condenses the timings. The four blocks run in order on one open device but share no results, and
// a failed one does not stop the next.
constexpr int kScratchRegister = 0xB0;  // 40 registers from here mean nothing to the sensor
constexpr int kRegisterCount = 40;      // three read chunks: 16, 16, 8
constexpr int kRoundTrips = 200;

// Without a value the item has length 0 and serves as a read request; with {30, 0, 0, 0} its
// length is 4. The value must fit param_val.
vexil_param_t item(uint32_t id, std::initializer_list<uint8_t> value = {}) {
  vexil_param_t p{};
  p.param_id = id;
  p.param_val_len = static_cast<uint8_t>(value.size());
  std::copy(value.begin(), value.end(), p.param_val);
  return p;
}

// Works on a copy, so the caller's order stays. p runs from 0 to 1 and the index is cut to a whole
// number: with 200 samples, 0.50 gives 99.5, so index 99, and 0.99 gives index 197.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

void check_commands(Session& s) {
  if (!s.needs_open("commands")) return;
  {
    vexil_param_t items[] = {item(PARAM_IDENT_TEXT), item(PARAM_PRODUCT), item(PARAM_IDENT_DATA),
                             item(PARAM_VERSION)};
    const bool ok = vexil_param_batch_get(&s.dev, items, 4) == 1;
    const std::string product(reinterpret_cast<const char*>(items[1].param_val),
                              strnlen(reinterpret_cast<const char*>(items[1].param_val), items[1].param_val_len));
    // The firmware number lies in bytes 2 and 3, low byte first: 0x34, 0x12 give 0x1234.
    const unsigned firmware = items[3].param_val[2] | items[3].param_val[3] << 8;
    s.report.check(ok && product == s.camera.product() && items[3].param_val_len == 8 &&
                       firmware == s.camera.firmware_version && items[0].param_val_len > 0,
                   "parameter read of four items (two chunks on the wire)",
                   format("ok=%d product '%s' version length %u firmware %04x", ok, product.c_str(),
                          items[3].param_val_len, firmware));
  }

  {
    struct Case {
      const char* name;
      vexil_param_t value;
    };
    const Case cases[] = {
        {"frame rate", item(PARAM_FRAME_RATE, {25, 0, 0, 0})},
        {"integration time", item(PARAM_INTG_TIME, {0xF4, 0x01})},
    };
    for (const Case& c : cases) {
      vexil_param_t original = item(c.value.param_id);
      vexil_param_t written = c.value;
      vexil_param_t back = item(c.value.param_id);
      const bool ok = vexil_param_batch_get(&s.dev, &original, 1) == 1 &&
                      vexil_param_batch_set(&s.dev, &written, 1) == 1 &&
                      vexil_param_batch_get(&s.dev, &back, 1) == 1;
      // The camera may return more bytes than were written; only the written ones are compared.
      const bool same = back.param_val_len >= c.value.param_val_len &&
                        std::memcmp(back.param_val, c.value.param_val, c.value.param_val_len) == 0;
      s.report.check(ok && same, std::string("parameter write and read back: ") + c.name,
                     format("ok=%d read %u bytes, first %02x %02x", ok, back.param_val_len, back.param_val[0],
                            back.param_val[1]));
      // The value read at the start of the pass goes back, so that the test value does not linger.
      vexil_param_batch_set(&s.dev, &original, 1);
    }
  }

  {
    // Written values stay within 0xFF, so a register that the read leaves out keeps 0xFFFFFFFF and
    // shows as a mismatch.
    std::vector<uint32_t> written(kRegisterCount), back(kRegisterCount, 0xFFFFFFFF);
    // As 29 is odd, the 40 values all differ and a misplaced chunk is noticed: offset 0 gets 0xA5,
    // offset 1 gets 0xB8.
    for (int i = 0; i < kRegisterCount; ++i) written[static_cast<std::size_t>(i)] = (0xA5u ^ (i * 29u)) & 0xFF;
    const bool wrote = vexil_reg_batch_write(&s.dev, VEXIL_REG_TARGET_SENSOR, kScratchRegister, written.data(),
                                             kRegisterCount) == 1;
    const bool read = vexil_reg_batch_read(&s.dev, VEXIL_REG_TARGET_SENSOR, kScratchRegister, back.data(),
                                           kRegisterCount) == 1;
    const auto bad = std::mismatch(written.begin(), written.end(), back.begin());
    s.report.check(wrote && read && bad.first == written.end(),
                   "register write and read back (40 registers, three read chunks)",
                   bad.first == written.end()
                       ? std::string()
                       : format("wrote=%d read=%d register %ld: %08x, wrote %08x", wrote, read,
                                static_cast<long>(kScratchRegister + (bad.first - written.begin())), *bad.second,
                                *bad.first));
  }

  {
    vexil_param_t rate = item(PARAM_FRAME_RATE, {30, 0, 0, 0});
    std::vector<double> ms;
    bool all_ok = true;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      // A failure does not end the loop, but it withholds the timing figure below.
      all_ok &= vexil_param_batch_set(&s.dev, &rate, 1) == 1;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (s.report.check(all_ok, "200 commands in a row are acknowledged")) {
      s.report.figure("command round trip (parameter write + status)", "p50 %.2f ms, p99 %.2f ms",
                      percentile(ms, 0.50), percentile(ms, 0.99));
    }
  }
}

}  // namespace vexil::guest
