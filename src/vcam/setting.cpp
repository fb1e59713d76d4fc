/*
 * Turns the text of a camera setting into a list of CameraOptions. The text is cut at semicolons
 * into entries, and each entry at commas into options that are applied from left to right to one
 * ParsedEntry. The finished entry gets its default content, is validated and is then copied once
 * per camera. A second pass over the whole list fills in what depends on position: chip ids,
 * seeds, ports and addresses. Bad text ends in bad_token, which throws with the offending piece
 * quoted.
 */
#include "vcam/setting.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>

#include "recording/recording_file.h"
#include "vcam/flash_options.h"
#include "vcam/text_numbers.h"

namespace vexil::vcam {
namespace {

// Cameras without a chip id of their own count up from here by position, so the first gets 298 and
// the third 300.
constexpr uint16_t kDefaultChipId = 298;

// Returns a view into the caller's text, which must outlive it. The casts matter because isspace
// is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Gives at least one part, even for empty text, and keeps empty parts: "a;;b" yields three and
// "a;" yields two. Callers rely on this to report stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    // Without a further separator `at` is npos, and substr then takes all the remaining text.
    parts.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

[[noreturn]] void bad_token(std::string_view token, std::string_view why) {
  throw std::invalid_argument("bad camera setting \"" + std::string(token) + "\": " +
                              std::string(why));
}

// Empty text does not count as digits, so an entry such as "*fast" is not read as having a camera
// count.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Both limits are inclusive. `text` is the part that is parsed, while `token` is the wider piece
// quoted in the error.
uint64_t number(std::string_view token, std::string_view text, uint64_t lo, uint64_t hi) {
  const auto v = parse_number(text);
  if (!v || *v < lo || *v > hi)
    bad_token(token, "expected a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return *v;
}

std::chrono::milliseconds delay(std::string_view token, std::string_view text) {
  const auto t = parse_millis(text, std::chrono::milliseconds(60000));
  if (!t) bad_token(token, "expected a time up to 60000 ms");
  return *t;
}

// The flags record what the text set explicitly. Some defaults are known only after the last
// option or after all entries are read, and comparing with a default value could not tell "not
// given" from "given as the default".
struct ParsedEntry {
  CameraOptions options;
  bool chip_id_given = false;
  bool seed_given = false;
  bool content_given = false;
  bool shape_given = false;  // size or format: a fixed frame shape
};

double decimal(std::string_view token, std::string_view text) {
  const auto v = parse_decimal(text);
  if (!v) bad_token(token, "expected a decimal number");
  return *v;
}

bool on_off(std::string_view token, std::string_view value) {
  if (value == "on") return true;
  if (value == "off") return false;
  bad_token(token, "expected \"on\" or \"off\"");
}

// The match is exact and case-sensitive. It decides just the default content of an entry.
bool epc_chip(std::string_view code) { return code == "E1" || code == "E2" || code == "E3"; }

// Applies one "key" or "key=value" token to the entry. The cut is at the first '=', so a value may
// itself contain that sign. Because tokens are applied in order, a repeated plain key such as fps
// keeps its last value, while bad and fault add to their lists.
void apply_option(std::string_view token, ParsedEntry& e) {
  const auto eq = token.find('=');
  const std::string_view key = trim(token.substr(0, eq));
  const bool has_value = eq != std::string_view::npos;
  // The guard is needed because npos + 1 wraps to 0, which would make the whole token its own
  // value.
  const std::string_view value = has_value ? trim(token.substr(eq + 1)) : std::string_view();
  CameraOptions& o = e.options;

  // Flags first: they take no value.
  const std::map<std::string_view, bool CameraOptions::*> flags = {
      {"iface1", &CameraOptions::interface1_only},
      {"newaddr", &CameraOptions::new_address_on_reenumerate},
      {"fast", &CameraOptions::unpaced},
      {"loop", &CameraOptions::replay_loop},
  };
  // Presence of '=' is what counts here, so "loop=" is refused just like "loop=on".
  if (const auto f = flags.find(key); f != flags.end()) {
    if (has_value) bad_token(token, "\"" + std::string(key) + "\" takes no value");
    o.*(f->second) = true;
    return;
  }
  // Catches both a bare unknown word and "key=", so the branches below can assume a value that is
  // not empty.
  if (!has_value || value.empty()) bad_token(token, "unknown option or missing value");

  if (key == "replay") {
    std::string error;
    std::shared_ptr<const vx::rec::Reader> rec =
        vx::rec::Reader::open(vx::rec::file_source(std::string(value), error), error);
    if (!rec) bad_token(token, error);
    o.use_recording(std::move(rec));
    // Both flags are set so that the later default steps leave content and chip_id as they stand
    // after use_recording.
    e.content_given = true;
    e.chip_id_given = true;
  } else if (key == "rate") {
    o.replay_rate = static_cast<uint32_t>(number(token, value, 1, 1000));
  } else if (key == "chip") {
    o.chip_code = std::string(value);
  } else if (key == "version") {
    o.version_text = std::string(value);
  } else if (key == "product") {
    o.product_text = std::string(value);
  } else if (key == "speed") {
    if (value == "high") o.speed = Speed::High;
    else if (value == "full") o.speed = Speed::Full;
    else bad_token(token, "speed is \"high\" or \"full\"");
  } else if (key == "bus") {
    o.bus = static_cast<uint8_t>(number(token, value, 1, 255));
  } else if (key == "format") {
    // Naming a format or a size also steers an EPC chip to the pattern by default, unless content
    // is given.
    e.shape_given = true;
    if (value == "dcs") o.format = kFormatDcs;
    else if (value == "gray") o.format = kFormatGray;
    else o.format = static_cast<uint16_t>(number(token, value, 0, kMaxFrameFormat));
  } else if (key == "size") {
    e.shape_given = true;
    // For "320x240" the width text is "320" and the height text "240". A second 'x' would stay in
    // the height text.
    const auto x = value.find('x');
    if (x == std::string_view::npos) bad_token(token, "size is WIDTHxHEIGHT");
    o.width = static_cast<uint16_t>(number(token, value.substr(0, x), 1, 4096));
    o.height = static_cast<uint16_t>(number(token, value.substr(x + 1), 1, 4096));
  } else if (key == "payload") {
    o.payload_length = static_cast<uint32_t>(number(token, value, 1, kMaxPacketPayload));
  } else if (key == "pack") {
    o.frames_per_packet = static_cast<uint32_t>(number(token, value, 1, 64));
  } else if (key == "csum") {
    if (value == "on") o.payload_checksum = true;
    else if (value == "off") o.payload_checksum = false;
    else bad_token(token, "csum is \"on\" or \"off\"");
  } else if (key == "fps") {
    o.frame_rate = static_cast<uint32_t>(number(token, value, 1, 1000));
  } else if (key == "reset") {
    o.reset_delay = delay(token, value);
  } else if (key == "reenum") {
    o.reenumerate_delay = delay(token, value);
  } else if (key == "seed") {
    o.seed = number(token, value, 0, UINT64_MAX);
    // Zero is a valid seed, so the flag, not the value, tells whether one was given.
    e.seed_given = true;
  } else if (key == "chipid") {
    o.chip_id = static_cast<uint16_t>(number(token, value, 0, 0xFFFF));
    e.chip_id_given = true;
  } else if (key == "wafer") {
    o.wafer_id = static_cast<uint16_t>(number(token, value, 0, 0xFFFF));
  } else if (key == "partver") {
    o.part_version = static_cast<uint16_t>(number(token, value, 0, 0xFFFF));
  } else if (key == "fw") {
    o.firmware_version = static_cast<uint16_t>(number(token, value, 0, 0xFFFF));
  } else if (key == "content") {
    if (value == "pattern") o.content = Content::Pattern;
    else if (value == "sensor") o.content = Content::Sensor;
    else bad_token(token, "content is \"pattern\" or \"sensor\"");
    e.content_given = true;
  } else if (key == "parttype") {
    o.sensor.part_type = static_cast<uint8_t>(number(token, value, 2, 5));
  } else if (key == "scene") {
    // Assigning the parsed scene replaces the whole struct, reflectivities included. Saving and
    // restoring them lets refl and scene appear in either order with the same result.
    const double r = o.sensor.scene.reflectivity, r2 = o.sensor.scene.reflectivity2;
    try {
      o.sensor.scene = SceneSetting::parse(value);
    } catch (const std::invalid_argument& ex) {
      bad_token(token, ex.what());
    }
    o.sensor.scene.reflectivity = r;
    o.sensor.scene.reflectivity2 = r2;
  } else if (key == "refl") {
    // "0.5:0.2" sets both reflectivities. "0.5" alone sets the second to -1.0, replacing one given
    // earlier.
    const auto colon = value.find(':');
    o.sensor.scene.reflectivity = decimal(token, value.substr(0, colon));
    o.sensor.scene.reflectivity2 =
        colon == std::string_view::npos ? -1.0 : decimal(token, value.substr(colon + 1));
  } else if (key == "ambient") {
    o.sensor.ambient = decimal(token, value);
  } else if (key == "noise") {
    o.sensor.noise = decimal(token, value);
  } else if (key == "delay") {
    o.sensor.delay_ns = decimal(token, value);
    // The comparison is negated so that NaN, which fails every comparison, is refused along with
    // negative values.
    if (!(o.sensor.delay_ns >= 0)) bad_token(token, "the module delay is 0 ns or more");
  } else if (key == "syserr") {
    o.sensor.systematic = on_off(token, value);
  } else if (key == "temp") {
    o.sensor.temperature = decimal(token, value);
  } else if (key == "bad") {
    // The parser's exception is caught and raised again through bad_token so that the message
    // quotes the whole token.
    try {
      o.sensor.bad_pixels.push_back(BadPixel::parse(value));
    } catch (const std::invalid_argument& ex) {
      bad_token(token, ex.what());
    }
  } else if (key == "badpixels") {
    o.sensor.seeded_bad_pixels = static_cast<uint32_t>(number(token, value, 0, 1000));
  } else if (key == "drift") {
    o.sensor.drift = decimal(token, value);
  } else if (key == "calib") {
    try {
      o.calibration = CalibrationOptions::parse(value);
    } catch (const std::invalid_argument& ex) {
      bad_token(token, ex.what());
    }
  } else if (key == "fault") {
    try {
      o.faults.push_back(Fault::parse(value));
    } catch (const std::invalid_argument& ex) {
      bad_token(token, ex.what());
    }
  } else {
    // Keys not matched above go to the flash options. A false result means the key is unknown
    // there too, while an exception means its value was bad.
    bool known = false;
    try {
      known = apply_flash_option(key, value, o.flash);
    } catch (const std::invalid_argument& ex) {
      bad_token(token, ex.what());
    }
    if (!known) bad_token(token, "unknown option \"" + std::string(key) + "\"");
  }
}

}  // namespace

std::vector<CameraOptions> parse_camera_setting(std::string_view setting) {
  setting = trim(setting);
  // Blank text means no cameras and is not an error.
  if (setting.empty()) return {};

  std::vector<ParsedEntry> cameras;
  uint64_t flash_total = 0;
  for (const std::string_view entry : split(setting, ';')) {
    // A trailing semicolon also lands here, since "2;" splits into "2" and an empty entry.
    if (entry.empty()) bad_token(setting, "empty camera entry");
    uint64_t count = 1;
    std::string_view body = entry;
    // "3" means three default cameras and "3*chip=E1" three with that chip. A star counts as a
    // multiplier only when digits alone stand before it, so one inside a value, as in
    // "replay=a*b", stays part of the option.
    if (all_digits(entry)) {
      count = number(entry, entry, 1, kMaxCameras);
      body = {};
    } else if (const auto star = entry.find('*');
               star != std::string_view::npos && all_digits(trim(entry.substr(0, star)))) {
      count = number(entry, trim(entry.substr(0, star)), 1, kMaxCameras);
      body = trim(entry.substr(star + 1));
    }
    ParsedEntry parsed;
    if (!body.empty()) {
      for (const std::string_view token : split(body, ',')) {
        if (token.empty()) bad_token(entry, "empty option");
        apply_option(token, parsed);
      }
    }
    // EPC cameras show the sensor unless a fixed frame shape asks for the pattern.
    if (!parsed.content_given)
      parsed.options.content = epc_chip(parsed.options.chip_code) && !parsed.shape_given
                                   ? Content::Sensor
                                   : Content::Pattern;
    // One check per entry is enough for its copies, which are still identical here. The positional
    // values are filled in later and are not covered by it.
    try {
      parsed.options.validate();
    } catch (const std::invalid_argument& ex) {
      bad_token(entry, ex.what());
    }
    // Checked before copying. With 60 cameras so far, an entry of 8 would make 68 and is refused,
    // while one of 4 just fits.
    if (cameras.size() + count > kMaxCameras)
      bad_token(entry, "more than " + std::to_string(kMaxCameras) + " cameras");
    // Every copy is charged for its flash images, and the total runs on across entries.
    flash_total += count * parsed.options.flash.preload_bytes();
    if (flash_total > kFlashPreloadPerSetting)
      bad_token(entry, "flash images of " + std::to_string(flash_total) + " bytes for all cameras; a setting holds at most " +
                           std::to_string(kFlashPreloadPerSetting >> 20) + " MiB");
    for (uint64_t i = 0; i < count; ++i) cameras.push_back(parsed);
  }

  // Ports in order and addresses from 2 up, per bus.
  std::map<uint8_t, std::vector<CameraOptions*>> by_bus;
  // Positions count across all buses, and a camera with its own value still uses one up. If the
  // second of three gives chipid=7, the ids are 298, 7 and 300, and default seeds are 1, 2 and 3.
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    ParsedEntry& c = cameras[i];
    if (!c.chip_id_given) c.options.chip_id = static_cast<uint16_t>(kDefaultChipId + i);
    if (!c.seed_given) c.options.seed = i + 1;
    // These pointers aim into `cameras`, so that vector must not grow or shrink from here on.
    by_bus[c.options.bus].push_back(&c.options);
  }
  for (auto& [bus, list] : by_bus) {
    // Cameras on one bus share one pool. Three cameras take addresses 2 to 4 and the pool is built
    // with 5, the next number. With at most 64 cameras the largest value is 66, which fits a byte.
    auto pool = std::make_shared<AddressPool>(static_cast<uint8_t>(2 + list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i]->port = static_cast<uint8_t>(i + 1);
      list[i]->address = static_cast<uint8_t>(2 + i);
      list[i]->addresses = pool;
      pool->reserve(list[i]->address);
    }
  }
  std::vector<CameraOptions> out;
  out.reserve(cameras.size());
  // The result keeps the order of the setting text; the grouping by bus affects just ports,
  // addresses and pools. Moving comes last because the pointers in `by_bus` refer to these
  // objects.
  for (ParsedEntry& c : cameras) out.push_back(std::move(c.options));
  return out;
}

}  // namespace vexil::vcam
