/*
 * Turns the text form of a calibration choice into a CalibrationOptions. The text is split at its
 * first colon into a kind and an argument; kinds without an argument are looked up in a table, the
 * others have a branch each that checks the argument. Rejected input leaves through bad() as
 * std::invalid_argument, so a caller gets a complete value or none.
 */
#include "vcam/calibration_options.h"

#include <stdexcept>

#include "vcam/text_numbers.h"

namespace vexil::vcam {
namespace {

[[noreturn]] void bad(std::string_view why) { throw std::invalid_argument(std::string(why)); }

// Both ends of the range are accepted, and the check comes before the cast to 32 bits.
uint32_t count_in(std::string_view text, uint32_t lo, uint32_t hi, std::string_view what) {
  const auto v = parse_number(text);
  if (!v || *v < lo || *v > hi)
    bad(std::string(what) + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<uint32_t>(*v);
}

// Entry names of a zip archive are 1 to 65535 bytes; a path that long
// tests nothing more than one of 255.
std::string entry_name(std::string_view text) {
  if (text.empty() || text.size() > 255) bad("entry path must be 1 to 255 characters");
  return std::string(text);
}

}  // namespace

CalibrationOptions CalibrationOptions::parse(std::string_view form) {
  CalibrationOptions o;
  const auto colon = form.find(':');
  const std::string_view kind = form.substr(0, colon);
  const bool has_arg = colon != std::string_view::npos;
  const std::string_view arg = has_arg ? form.substr(colon + 1) : std::string_view();
  struct Plain {
    std::string_view name;
    CalibrationKind kind;
  };
  // CalibrationKind::Default has no name here, so the text "default" is refused as unknown.
  constexpr Plain plain[] = {
      {"factory", CalibrationKind::Factory}, {"none", CalibrationKind::None},
      {"invalid", CalibrationKind::Invalid}, {"nodata", CalibrationKind::NoData},
      {"nozip", CalibrationKind::NoZip},     {"truncated", CalibrationKind::Truncated},
  };
  for (const Plain& p : plain) {
    if (kind != p.name) continue;
    // The colon alone counts as an argument: "none:" is refused as well.
    if (has_arg) bad("calibration \"" + std::string(kind) + "\" takes no argument");
    o.kind = p.kind;
    return o;
  }
  if (kind == "escape") {
    o.kind = CalibrationKind::Escape;
    // A bare "escape" has an empty argument, which entry_name refuses.
    o.entry = entry_name(arg);
  } else if (kind == "link") {
    // Further colons belong to the target: "link:a:b:c" gives entry "a" and target "b:c".
    const auto second = arg.find(':');
    if (second == std::string_view::npos) bad("link is link:PATH:TARGET");
    o.kind = CalibrationKind::Link;
    o.entry = entry_name(arg.substr(0, second));
    o.target = entry_name(arg.substr(second + 1));
  } else if (kind == "huge") {
    o.kind = CalibrationKind::Huge;
    if (has_arg) o.huge_mib = count_in(arg, 1, kMaxHugeMib, "huge entry size (MiB)");
  } else if (kind == "many") {
    o.kind = CalibrationKind::Many;
    if (has_arg) o.count = count_in(arg, 1, kMaxExtraEntries, "entry count");
  } else {
    bad("unknown calibration \"" + std::string(kind) + "\"");
  }
  return o;
}

}  // namespace vexil::vcam
