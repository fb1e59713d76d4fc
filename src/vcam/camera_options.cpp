/*
 * Fills in and checks the settings a virtual camera is built from, and hands out bus addresses.
 * Settings can come from text, as with bad pixels, or from a recording that overwrites the
 * identity, speed and content. validate() is the gate before use: it throws std::invalid_argument
 * at the first rule broken, and later code relies on what it has ruled out. The address pool
 * stands apart, guarded by its own mutex so that several cameras can share it.
 */
#include "vcam/camera_options.h"

#include <algorithm>
#include <stdexcept>

#include "recording/recording_file.h"
#include "vcam/sensor.h"
#include "vcam/text_numbers.h"

namespace vexil::vcam {
namespace {

constexpr std::size_t kMaxProductText = 17;  // 18 value bytes with the terminator
constexpr std::size_t kMaxProductPart = 16;
constexpr auto kMaxDelay = std::chrono::milliseconds(60000);

// Being noreturn, it lets callers go on to use a value right after the check that refuses its
// absence.
[[noreturn]] void bad(const std::string& why) { throw std::invalid_argument(why); }

}  // namespace

BadPixel BadPixel::parse(std::string_view text) {
  const auto at = text.find('@');
  // The search starts at the "@", so the colon inside "stuck:100@12:34" is not taken for the
  // separator; that text gives value 100, column 12, row 34. Without an "@" the result is npos as
  // well, and one test catches both mistakes.
  const auto colon = at == std::string_view::npos ? at : text.find(':', at);
  if (colon == std::string_view::npos) bad("bad pixel \"" + std::string(text) + "\" is KIND@COLUMN:ROW");
  BadPixel p;
  std::string_view kind = text.substr(0, at);
  if (kind.starts_with("stuck:")) {
    const auto v = parse_number(kind.substr(6));
    if (!v || *v > 4095) bad("a stuck pixel reads 0 to 4095");
    p.kind = Kind::Stuck;
    p.value = static_cast<uint16_t>(*v);
  } else if (kind == "dead") {
    p.kind = Kind::Dead;
  } else if (kind == "hot") {
    p.kind = Kind::Hot;
  } else {
    bad("bad pixel kind is dead, hot or stuck:VALUE");
  }
  const auto c = parse_number(text.substr(at + 1, colon - at - 1));
  const auto r = parse_number(text.substr(colon + 1));
  // A first bound only, as the part type is not known here. validate() checks the place again
  // against that part's active area.
  if (!c || !r || *c > 319 || *r > 239) bad("bad pixel place outside the active area");
  p.column = static_cast<uint16_t>(*c);
  p.row = static_cast<uint16_t>(*r);
  return p;
}

uint16_t BadPixel::level() const {
  switch (kind) {
    case Kind::Dead: return 2048;  // no charge: the middle of every differential sample
    case Kind::Hot: return 4095;
    case Kind::Stuck: return value;
  }
  // Reached only if kind holds a value outside the enumeration.
  return 2048;
}

// Looks at the three characters after the second dash: "VX660-ABC-2.0" matches, and so would a
// longer version beginning with 2.0. A text with fewer than two dashes gives false.
bool external_modulation(const CameraOptions& o) {
  const std::string product = o.product();
  const auto first = product.find('-');
  const auto second = first == std::string::npos ? first : product.find('-', first + 1);
  return second != std::string::npos && product.compare(second + 1, 3, "2.0") == 0;
}

double CameraOptions::module_delay_ns() const {
  // A negative delay means none was set, and the nominal one is used; 0 is a real setting.
  if (sensor.delay_ns >= 0) return sensor.delay_ns;
  return nominal_module_delay_ns(external_modulation(*this) ? 36000 : 12000);
}

std::string CameraOptions::product() const {
  // A complete text takes precedence, so after use_recording() a change to chip_code or
  // version_text no longer shows here.
  if (!product_text.empty()) return product_text;
  return "VX660-" + chip_code + "-" + version_text;
}

void CameraOptions::use_recording(std::shared_ptr<const vx::rec::Reader> recording) {
  if (!recording) bad("no recording");
  const vx::rec::DeviceInfo& d = recording->device();
  std::string text(d.product.data(), d.product.size());
  // Ends at the first zero byte or after 17 characters, whichever comes first; npos from find() is
  // simply the larger value.
  text = text.substr(0, std::min(text.find('\0'), kMaxProductText));
  const auto first = text.find('-');
  const auto second = first == std::string::npos ? first : text.find('-', first + 1);
  // Both refusals come before the first assignment, so a rejected recording leaves the options
  // unchanged.
  if (second == std::string::npos) bad("the recorded product \"" + text + "\" names no chip");
  product_text = text;
  chip_code = text.substr(first + 1, second - first - 1);
  // The product text itself is served whole; the parts only name the chip.
  version_text = text.substr(second + 1);
  // Cut at a further dash, since validate() refuses dashes in the version: "VX660-ABC-2.0-X" gives
  // chip ABC and version 2.0, while product() still returns the whole text.
  version_text = version_text.substr(0, std::min(version_text.find('-'), kMaxProductPart));
  firmware_version = static_cast<uint16_t>(d.version[2] | d.version[3] << 8);
  for (const vx::rec::Param& p : d.params) {
    const auto u16 = [&](std::size_t at) { return static_cast<uint16_t>(p.value[at] | p.value[at + 1] << 8); };
    // The length test comes before the values are used; a shorter entry leaves the earlier
    // settings in place.
    if (p.id == 7 && p.length >= 6) {
      part_version = u16(0);
      chip_id = u16(2);
      wafer_id = u16(4);
    } else if (p.id == 12 && p.length >= 4) {
      // Low word first, so bytes 0x1E, 0, 0, 0 mean 30. A rate outside 1 to 1000 is ignored,
      // because validate() would otherwise reject the whole camera.
      const uint32_t fps = u16(0) | static_cast<uint32_t>(u16(2)) << 16;
      if (fps >= 1 && fps <= 1000) frame_rate = fps;
    }
  }
  // Any code other than full speed counts as high speed.
  speed = d.usb_speed == static_cast<uint8_t>(Speed::Full) ? Speed::Full : Speed::High;
  content = Content::Replay;
  frames_per_packet = 1;
  replay = std::move(recording);
}

// A 320 by 240 DCS frame takes 320 * 240 * 2 * 4 = 614400 bytes. The product is formed in 64 bits,
// and an oversized one is returned as the limit plus 1, so the cast cannot turn it into a small
// length that passes validate().
uint32_t CameraOptions::frame_length() const {
  const uint64_t samples_per_pixel = format == kFormatDcs ? 4 : 1;
  const uint64_t n = static_cast<uint64_t>(width) * height * 2 * samples_per_pixel;
  return n > kMaxFrameLength ? kMaxFrameLength + 1 : static_cast<uint32_t>(n);
}

void CameraOptions::validate() const {
  if (bus == 0) bad("bus 0 does not exist");
  if (port == 0) bad("port 0 does not exist");
  if (address < 1 || address > 127) bad("address " + std::to_string(address) + " out of range");
  if (speed != Speed::High && speed != Speed::Full) bad("speed must be high or full");
  if (chip_code.empty() || chip_code.size() > kMaxProductPart ||
      chip_code.find('-') != std::string::npos)
    bad("chip code \"" + chip_code + "\" must be 1 to 16 characters without \"-\"");
  if (version_text.size() > kMaxProductPart || version_text.find('-') != std::string::npos)
    bad("version \"" + version_text + "\" must be up to 16 characters without \"-\"");
  // Parts that pass alone can be too long together: a chip code of 8 and a version of 3 characters
  // make 6 + 8 + 1 + 3 = 18, one too many.
  if (product().size() > kMaxProductText)
    bad("product text \"" + product() + "\" longer than 17 characters");
  if (format > kMaxFrameFormat) bad("format " + std::to_string(format) + " above 1023");
  if (width == 0 || height == 0) bad("frame size must not be 0");
  if (frame_length() > kMaxFrameLength) bad("frame larger than the stream allows");
  if (payload_length == 0 || payload_length > kMaxPacketPayload)
    bad("payload length " + std::to_string(payload_length) + " out of range 1..1048575");
  if (frames_per_packet == 0) bad("frames per packet must not be 0");
  // Applies only when frames are packed together; a single frame is not held to the packet limit
  // here.
  if (frames_per_packet > 1 &&
      static_cast<uint64_t>(frames_per_packet) * frame_length() > kMaxPacketPayload)
    bad(std::to_string(frames_per_packet) + " frames of " + std::to_string(frame_length()) +
        " bytes do not fit one packet");
  if (frame_rate == 0 || frame_rate > 1000)
    bad("frame rate " + std::to_string(frame_rate) + " out of range 1..1000");
  if (reset_delay > kMaxDelay || reenumerate_delay > kMaxDelay)
    bad("reset delays are limited to 60000 ms");
  // CameraModel reads the recording without a null test and depends on this rule.
  if (content == Content::Replay && !replay) bad("a replay camera needs a recording");
  if (content == Content::Replay && frames_per_packet > 1)
    bad("a recording is replayed one frame to a packet");
  if (replay_rate > 1000) bad("replay rate " + std::to_string(replay_rate) + " out of range 1..1000");
  if (content == Content::Sensor && frames_per_packet > 1)
    bad("frames of the sensor go one to a packet (pack needs content=pattern)");
  if (sensor.part_type < 2 || sensor.part_type > 5)
    bad("part type " + std::to_string(sensor.part_type) + " is not 2, 3, 4 or 5");
  // Both comparisons must hold, so a NaN is refused as well.
  const auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
  if (!within(sensor.scene.reflectivity, 0, 1) ||
      !(sensor.scene.reflectivity2 < 0 || within(sensor.scene.reflectivity2, 0, 1)))
    bad("reflectivity must lie from 0 to 1");
  if (!within(sensor.ambient, 0, 100000)) bad("ambient light must lie from 0 to 100000");
  if (!within(sensor.noise, 0, 100)) bad("noise scale must lie from 0 to 100");
  if (sensor.delay_ns > 1000) bad("module delay must lie from 0 to 1000 ns");
  if (!within(sensor.temperature, -40, 125)) bad("temperature must lie from -40 to 125 degrees");
  // Must stay below the part type check, so that only types 2 to 5 are looked up.
  const SensorArray a = sensor_array(sensor.part_type);
  for (const BadPixel& p : sensor.bad_pixels)
    if (p.column >= a.active_columns || p.row >= a.active_rows)
      bad("bad pixel " + std::to_string(p.column) + ":" + std::to_string(p.row) + " outside the active area");
  if (sensor.seeded_bad_pixels > 1000) bad("at most 1000 seeded bad pixels");
  if (!within(sensor.drift, -60, 60)) bad("drift must lie from -60 to 60 degrees per minute");
  flash.validate();
}

AddressPool::AddressPool(uint8_t first_free) : next_(first_free) {}

void AddressPool::reserve(uint8_t address) {
  std::lock_guard lock(mutex_);
  // The mask keeps the index within 0 to 127.
  in_use_[address & 0x7F] = true;
}

uint8_t AddressPool::reassign(uint8_t old_address) {
  std::lock_guard lock(mutex_);
  // The old address is released before the search, so it can be handed out again. As the search
  // goes on from next_, it usually comes round last: with next_ at 127 and that address free, 127
  // is returned and the next search begins at 2.
  in_use_[old_address & 0x7F] = false;
  // Addresses 2..127: 0 is the default address, 1 the root hub.
  for (int tries = 0; tries < 126; ++tries) {
    const uint8_t a = next_;
    next_ = static_cast<uint8_t>(next_ >= 127 ? 2 : next_ + 1);
    if (a >= 2 && !in_use_[a]) {
      in_use_[a] = true;
      return a;
    }
  }
  // When the search finds nothing, the old address is marked as taken again and the camera keeps
  // it.
  in_use_[old_address & 0x7F] = true;
  return old_address;
}

}  // namespace vexil::vcam
