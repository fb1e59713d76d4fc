/*
 * Turns the flash keys of a camera setting into FlashOptions, checks that the images fit, and
 * generates preloaded content. Bad text ends in std::invalid_argument quoting the offending value.
 * A single image is bounded while it is parsed, but the sum can be judged only by validate(), once
 * the whole list is known.
 */
#include "vcam/flash_options.h"

#include <map>
#include <stdexcept>

#include "vcam/text_numbers.h"

namespace vexil::vcam {
namespace {

[[noreturn]] void bad(std::string_view what, std::string_view why) {
  throw std::invalid_argument("\"" + std::string(what) + "\": " + std::string(why));
}

uint64_t number_in(std::string_view what, std::string_view text, uint64_t hi) {
  const auto v = parse_number(text);
  if (!v || *v > hi) bad(what, "expected a number from 0 to " + std::to_string(hi));
  return *v;
}

// "TYPE:VERSION:SIZE"
FlashImageSpec parse_image(std::string_view form) {
  const auto a = form.find(':');
  // A missing first colon makes b npos too, so one test covers both. "2:5:1024" gives type 2,
  // version 5 and 1024 bytes.
  const auto b = a == std::string_view::npos ? a : form.find(':', a + 1);
  if (b == std::string_view::npos) bad(form, "an image is TYPE:VERSION:SIZE");
  FlashImageSpec spec;
  spec.type = static_cast<uint8_t>(number_in(form, form.substr(0, a), 0xFF));
  spec.version = static_cast<uint16_t>(number_in(form, form.substr(a + 1, b - a - 1), 0xFFFF));
  spec.size = static_cast<uint32_t>(number_in(form, form.substr(b + 1), kFlashCapacityPerType));
  return spec;
}

}  // namespace

FlashFault FlashFault::parse(std::string_view form) {
  // Without an '@', substr takes the whole form and block keeps its default of 0; "crc@3" gives
  // block 3.
  const auto at = form.find('@');
  const std::string_view kind = form.substr(0, at);
  FlashFault f;
  if (kind == "index") f.kind = FlashFaultKind::WrongIndex;
  else if (kind == "crc") f.kind = FlashFaultKind::BadCrc;
  else if (kind == "noack") f.kind = FlashFaultKind::NoAck;
  else bad(form, "a flash fault is index, crc or noack");
  if (at != std::string_view::npos)
    f.block = static_cast<uint32_t>(number_in(form, form.substr(at + 1), kFlashCapacityPerType));
  return f;
}

uint64_t FlashOptions::preload_bytes() const {
  // Has to count as the FlashStore constructor fills the flash. Type 2 listed with 500 and then
  // 700 bytes adds 700 to the firmware's 65536.
  std::map<uint8_t, uint32_t> sizes{{0, kDefaultFirmwareSize}};  // a later image of a type replaces the earlier
  for (const FlashImageSpec& s : images) sizes[s.type] = s.size;
  uint64_t total = 0;
  for (const auto& [type, size] : sizes) total += size;
  return total;
}

void FlashOptions::validate() const {
  // Repeats the parser's limit because options filled in by hand never went through parse_image.
  for (const FlashImageSpec& s : images)
    if (s.size > kFlashCapacityPerType) bad(std::to_string(s.size), "image larger than 16 MiB");
  if (const uint64_t total = preload_bytes(); total > kFlashBytesPerCamera)
    bad("flash", "images of " + std::to_string(total) + " bytes in all; a camera's flash holds at most " +
                     std::to_string(kFlashBytesPerCamera >> 20) + " MiB");
}

uint8_t flash_fill_byte(uint8_t type, uint32_t offset) {
  // Cheap, position-dependent and different per type, so that a shifted or
  // mixed-up upload shows at once.
  uint32_t x = offset * 2654435761u + type * 40503u + 0x9E37u;
  // The low byte of the product depends only on the low byte of the offset and would repeat every
  // 256 bytes; folding higher bits down breaks that up.
  x ^= x >> 15;
  return static_cast<uint8_t>(x ^ (x >> 8));
}

bool apply_flash_option(std::string_view key, std::string_view value, FlashOptions& options) {
  if (key == "flash") {
    options.images.push_back(parse_image(value));
  } else if (key == "erase") {
    options.erase_answers = static_cast<uint32_t>(number_in(value, value, 1000000));
  } else if (key == "flashfault") {
    options.faults.push_back(FlashFault::parse(value));
  } else {
    return false;
  }
  return true;
}

}  // namespace vexil::vcam
