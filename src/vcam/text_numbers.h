// Numbers and times as the camera setting and fault texts write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexil::vcam {

// Decimal digits, or hexadecimal after "0x"; the whole text must be used.
std::optional<uint64_t> parse_number(std::string_view text);

// Digits with an optional unit, "ms" (the default) or "s", up to `max`.
std::optional<std::chrono::milliseconds> parse_millis(std::string_view text,
                                                      std::chrono::milliseconds max);

// A finite decimal number ("1.5", "-0.25", "2"), read in the C locale
// whatever the process's locale is; the whole text must be used.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace vexil::vcam
