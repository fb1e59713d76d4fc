// vexil param get|set: device parameters, for bring-up.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "device_arg.h"

namespace vexil_cli {
namespace {

// Reads or writes device parameters as raw bytes. get sends the ids as one batch and prints each
// answer through print_item. set turns the text into bytes with encode_value, compares their
// number with known_width, and opens the camera after both have passed. A vexil_param_t carries
// id, length and value in both directions.
constexpr long long kMaxId = 0xFF;  // ids are 8 bits on the wire

// Value bytes of the parameters whose layout the library defines and the
// camera keeps whatever length it is sent; 0 for any other id.
std::size_t known_width(long long id) {
  // A result of 0 switches off the length check in set and makes u32 the default kind.
  switch (id) {
    case PARAM_DEV_MODE:
    case PARAM_CHIP_MODE:
      return 1;
    case PARAM_INTG_TIME:
      return 2;
    case PARAM_DECODE_FEEDBACK:
      return 3;
    case PARAM_FRAME_RATE:
      return 4;
    default:
      return 0;
  }
}

// Printable characters followed only by zero bytes.
bool is_text(const uint8_t *val, std::size_t len) {
  std::size_t n = 0;
  while (n < len && val[n] != 0) {
    if (!std::isprint(val[n])) return false;
    ++n;
  }
  // A non-zero byte after the first zero means binary data. An empty or all-zero value is no text
  // either, because n stays 0.
  for (std::size_t i = n; i < len; ++i)
    if (val[i] != 0) return false;
  return n > 0;
}

void print_item(const vexil_param_t &p) {
  // The length is capped at the array's size so that the loops stay inside it; the printed len is
  // the one received.
  const std::size_t len = p.param_val_len < sizeof p.param_val ? p.param_val_len : sizeof p.param_val;
  std::printf("%3u  len %2u ", p.param_id, p.param_val_len);
  for (std::size_t i = 0; i < len; ++i) std::printf(" %02x", p.param_val[i]);
  if (is_text(p.param_val, len))
    std::printf("  \"%.*s\"", static_cast<int>(strnlen(reinterpret_cast<const char *>(p.param_val), len)),
                reinterpret_cast<const char *>(p.param_val));
  std::printf("\n");
}

// Fills the value of `p` from `text` as `kind` says; on failure, why.
std::string encode_value(const std::string &kind, const std::string &text, vexil_param_t &p) {
  if (kind == "text") {
    if (text.size() > sizeof p.param_val) return "a text value holds at most 18 characters";
    // No terminator is stored, so a text may fill the whole field.
    std::memcpy(p.param_val, text.data(), text.size());
    p.param_val_len = static_cast<uint8_t>(text.size());
    return {};
  }
  if (kind == "hex") {
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > sizeof p.param_val)
      return "a hex value is 1 to 18 bytes, two hex digits each";
    // Two digits make one byte, in the order written: "0a1b" becomes 0a 1b. The 0x prefix makes
    // parse_number read the pair as hexadecimal.
    for (std::size_t i = 0; i < text.size(); i += 2) {
      long long byte = 0;
      if (!parse_number("0x" + text.substr(i, 2), byte)) return "'" + text + "' is not hexadecimal";
      p.param_val[i / 2] = static_cast<uint8_t>(byte);
    }
    p.param_val_len = static_cast<uint8_t>(text.size() / 2);
    return {};
  }
  // u32 is what remains here, as the --as check admits no other kind and set's defaults add none.
  const int width = kind == "u8" ? 1 : kind == "u16" ? 2 : 4;
  // The shift is done in long long because 32 bits would overflow an int; for u32 the limit is
  // 4294967295.
  const long long max = (1LL << (8 * width)) - 1;
  long long v = 0;
  if (!parse_number(text, v)) return "'" + text + "' is not a number (decimal or 0x hexadecimal)";
  if (v < 0 || v > max) return text + " does not fit " + kind + " (0 to " + std::to_string(max) + ")";
  // Low byte first: 300 as u16 is 0x012c and is stored as 2c 01.
  for (int i = 0; i < width; ++i) p.param_val[i] = static_cast<uint8_t>(v >> (8 * i));
  p.param_val_len = static_cast<uint8_t>(width);
  return {};
}

struct GetOptions {
  std::string where;
  std::vector<long long> ids;
};

struct SetOptions {
  std::string where;
  // Empty when --as is not given; set then derives the kind from the parameter's width.
  std::string kind;
  long long id = 0;
  std::string value;
  CLI::App *cmd = nullptr;
};

int get(const GetOptions &o) {
  std::vector<vexil_param_t> items(o.ids.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i].param_id = static_cast<uint32_t>(o.ids[i]);
  return run_on_device(o.where, "parameter read", [&](vexil_dev_t *dev) {
    // One request covers the whole list, so if it fails nothing is printed for any id.
    if (!vexil_param_batch_get(dev, items.data(), static_cast<int>(items.size()))) return false;
    for (const vexil_param_t &p : items) print_item(p);
    return true;
  });
}

int set(const SetOptions &o) {
  const std::size_t width = known_width(o.id);
  // An explicit --as wins. A 3-byte parameter has no matching number kind and so takes hex digits.
  const std::string kind = !o.kind.empty() ? o.kind : width == 1 ? "u8" : width == 2 ? "u16" : width == 3 ? "hex" : "u32";
  vexil_param_t item{};
  item.param_id = static_cast<uint32_t>(o.id);
  std::string why = encode_value(kind, o.value, item);
  // Catches an explicit kind of the wrong size: --as u32 on a 2-byte parameter is refused with
  // "holds 2 byte(s), not 4".
  if (why.empty() && width != 0 && item.param_val_len != width)
    why = "parameter " + std::to_string(o.id) + " holds " + std::to_string(width) + " byte(s), not " +
          std::to_string(item.param_val_len);
  // Reported before run_on_device, so a bad value never reaches the camera.
  if (!why.empty()) return argument_error(*o.cmd, why);
  return run_on_device(o.where, "parameter write",
                       [&](vexil_dev_t *dev) { return vexil_param_batch_set(dev, &item, 1) != 0; });
}

}  // namespace

void add_param_commands(Tool &tool, CLI::App &app) {
  CLI::App *param = tool.group(app, "param", "read or write device parameters");

  auto g = std::make_shared<GetOptions>();
  CLI::App *get_cmd = tool.command(*param, "get", "read parameters and print their bytes", [g] { return get(*g); });
  add_device_option(*get_cmd, g->where);
  // The target is a vector, which lets one command line name several ids.
  get_cmd->add_option("ID", g->ids, "parameter ids, 0 to 255")->required()->transform(number_in(0, kMaxId));

  auto s = std::make_shared<SetOptions>();
  // The command is stored in the options because set reports its argument errors against it.
  s->cmd = tool.command(*param, "set", "write one parameter", [s] { return set(*s); });
  add_device_option(*s->cmd, s->where);
  s->cmd
      ->add_option("--as", s->kind,
                   "how VALUE is written: an unsigned number of 1, 2 or 4 bytes, text, or hex bytes "
                   "(default: the parameter's own width, else u32)")
      ->check(CLI::IsMember({"u8", "u16", "u32", "text", "hex"}));
  s->cmd->add_option("ID", s->id, "parameter id, 0 to 255")->required()->transform(number_in(0, kMaxId));
  s->cmd->add_option("VALUE", s->value, "the value")->required();
}

}  // namespace vexil_cli
