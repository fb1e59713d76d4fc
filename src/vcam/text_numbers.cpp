/*
 * Turns setting texts into numbers strictly: leftovers, signs on whole numbers or overflow give
 * nullopt. parse_millis strips the unit, then relies on parse_number for the digits.
 */
#include "vcam/text_numbers.h"

#include <charconv>
#include <cmath>

namespace vexil::vcam {

std::optional<uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::chrono::milliseconds> parse_millis(std::string_view text,
                                                      std::chrono::milliseconds max) {
  uint64_t scale = 1;
  // "ms" is tested first because it ends in "s" too.
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1000;
  }
  const auto v = parse_number(text);
  // Dividing the limit keeps the product from overflowing: with max 1500, "2s" fails as 2 > 1500 /
  // 1000 = 1.
  if (!v || *v > static_cast<uint64_t>(max.count()) / scale) return std::nullopt;
  return std::chrono::milliseconds(*v * scale);
}

std::optional<double> parse_decimal(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                         std::chars_format::fixed);
  // from_chars accepts "inf" and "nan", hence isfinite; "1e3" stops at the "e" and fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

}  // namespace vexil::vcam
