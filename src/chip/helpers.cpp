// Text helpers of the chip layer. Numbers are read in the C locale (no
// LC_NUMERIC influence) and a failed parse gives a defined value.
#include <charconv>
#include <cstring>
#include <string_view>

#include "chip/chip.h"
#include "core/guard.h"

namespace vx::chip {
namespace {

// Turns text into integers, doubles and tokens for the exported C functions. The integer functions
// share one parser, and each adds its own range check and failure value. The command splitter cuts
// its input line in place, and the interval check works on 32-bit times.
constexpr std::size_t kTokenSize = 50;
constexpr int kMaxTokens = 256;

std::string_view skip_blanks(const char *text) {
  std::string_view s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  return s;
}

// The prefix must be given in lower case: setting bit 0x20 turns 'X' into 'x' and leaves '0' as it
// is. The view moves on only after a full match.
bool take_prefix(std::string_view &s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if ((s[i] | 0x20) != p[i]) return false;
  s.remove_prefix(p.size());
  return true;
}

// A signed integer in the given base (0: as C's %i reads it), or false.
bool parse_integer(const char *text, int base, long long &out) {
  if (text == nullptr) return false;
  std::string_view s = skip_blanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (base == 16) {
    take_prefix(s, "0x");
  } else if (base == 0) {
    // "0x1F" gives 31 and "017" is octal and gives 15, while a lone "0" stays decimal.
    if (take_prefix(s, "0x")) base = 16;
    else if (s.size() > 1 && s.front() == '0') base = 8;
    else base = 10;
  }
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Trailing text is ignored, so "12ab" gives 12 in base 10; having no digit at all, or a value
  // past 64 bits, is a failure.
  if (ec != std::errc() || end == s.data()) return false;
  out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

}  // namespace
}  // namespace vx::chip

extern "C" {

VEXIL_API int helperStringToHex(const char *text) {
  return VX_GUARDED(-1, {
    long long v = 0;
    if (!vx::chip::parse_integer(text, 16, v) || v < 0 || v > 255) return -1;
    return static_cast<int>(v);
  });
}

VEXIL_API int helperStringToInteger(const char *text) {
  return VX_GUARDED(0, {
    long long v = 0;
    if (!vx::chip::parse_integer(text, 0, v)) return 0;
    return static_cast<int>(v);
  });
}

VEXIL_API double helperStringToDouble(const char *text) {
  return VX_GUARDED(0.0, {
    if (text == nullptr) return 0.0;
    std::string_view s = vx::chip::skip_blanks(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end != s.data() ? v : 0.0;
  });
}

// Returns the index of the last token, not the count: "set 5" gives 1, and a blank line gives -1,
// as a null argument does. The table needs a row for each token, up to 256.
VEXIL_API int helperParseCommand(char *line, char table[][50]) {
  return VX_GUARDED(-1, {
    if (line == nullptr || table == nullptr) return -1;
    int tokens = 0;
    char *p = line;
    while (*p != '\0' && tokens < vx::chip::kMaxTokens) {
      while (*p == ' ') ++p;
      if (*p == '\0') break;
      char *start = p;
      while (*p != '\0' && *p != ' ') ++p;
      if (*p == ' ') *p++ = '\0';
      // A token longer than 49 characters is cut to fit its row.
      const std::size_t n = std::min(std::strlen(start), vx::chip::kTokenSize - 1);
      std::memcpy(table[tokens], start, n);
      table[tokens][n] = '\0';
      ++tokens;
    }
    return tokens - 1;
  });
}

VEXIL_API int helperIntervalCheck(uint64_t start, uint64_t now, uint64_t interval) {
  // The subtraction wraps at 32 bits, so a rollover between the two times still gives the true
  // span: start 0xFFFFFFF0 and now 0x10 give 32.
  const auto span = static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start));
  const auto limit = static_cast<uint32_t>(interval);
  return limit != 0 && span >= limit ? 1 : 0;
}

}  // extern "C"
