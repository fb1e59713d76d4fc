// vexil param get|set: device parameters, for bring-up.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device_arg.h"

namespace vexil_cli {
namespace {

int usage_error() {
  std::fprintf(stderr,
               "usage: vexil param get %s ID [ID...]\n"
               "       vexil param set %s [--as u8|u16|u32|text|hex] ID VALUE\n",
               kDeviceUsage, kDeviceUsage);
  return 2;
}

// Printable characters followed only by zero bytes.
bool is_text(const uint8_t *val, std::size_t len) {
  std::size_t n = 0;
  while (n < len && val[n] != 0) {
    if (!std::isprint(val[n])) return false;
    ++n;
  }
  for (std::size_t i = n; i < len; ++i)
    if (val[i] != 0) return false;
  return n > 0;
}

void print_item(const vexil_param_t &p) {
  const std::size_t len = p.param_val_len < sizeof p.param_val ? p.param_val_len : sizeof p.param_val;
  std::printf("%3u  len %2u ", p.param_id, p.param_val_len);
  for (std::size_t i = 0; i < len; ++i) std::printf(" %02x", p.param_val[i]);
  if (is_text(p.param_val, len))
    std::printf("  \"%.*s\"", static_cast<int>(strnlen(reinterpret_cast<const char *>(p.param_val), len)),
                reinterpret_cast<const char *>(p.param_val));
  std::printf("\n");
}

// Fills the value of `p` from `text` as `kind` says.
bool encode_value(const std::string &kind, const std::string &text, vexil_param_t &p) {
  if (kind == "text") {
    if (text.size() > sizeof p.param_val) return false;
    std::memcpy(p.param_val, text.data(), text.size());
    p.param_val_len = static_cast<uint8_t>(text.size());
    return true;
  }
  if (kind == "hex") {
    if (text.size() % 2 != 0 || text.size() / 2 > sizeof p.param_val) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      long long byte = 0;
      if (!parse_number("0x" + text.substr(i, 2), 0, 0xFF, byte)) return false;
      p.param_val[i / 2] = static_cast<uint8_t>(byte);
    }
    p.param_val_len = static_cast<uint8_t>(text.size() / 2);
    return true;
  }
  const int width = kind == "u8" ? 1 : kind == "u16" ? 2 : kind == "u32" ? 4 : 0;
  long long v = 0;
  if (width == 0 || !parse_number(text, 0, (1ll << (8 * width)) - 1, v)) return false;
  for (int i = 0; i < width; ++i) p.param_val[i] = static_cast<uint8_t>(v >> (8 * i));
  p.param_val_len = static_cast<uint8_t>(width);
  return true;
}

int cmd_param(const Args &given) {
  Args args = given;
  std::string kind = "u32";
  take_option(args, "--as", kind);
  const std::string where = take_device_option(args);
  if (args.size() < 2) return usage_error();
  const bool set = args[0] == "set";
  if (!set && args[0] != "get") return usage_error();

  std::vector<vexil_param_t> items;
  for (std::size_t i = 1; i < (set ? 2 : args.size()); ++i) {
    long long id = 0;
    if (!parse_number(args[i], 0, 255, id)) return usage_error();
    vexil_param_t p{};
    p.param_id = static_cast<uint32_t>(id);
    items.push_back(p);
  }
  if (set && (args.size() != 3 || !encode_value(kind, args[2], items[0]))) return usage_error();

  return run_on_device(where, set ? "parameter write" : "parameter read", [&](vexil_dev_t *dev) {
    const int n = static_cast<int>(items.size());
    if (set) return vexil_param_batch_set(dev, items.data(), n) != 0;
    if (!vexil_param_batch_get(dev, items.data(), n)) return false;
    for (const vexil_param_t &p : items) print_item(p);
    return true;
  });
}

const Register kParam({"param", "get|set [--device BUS:PORT] ...", "read or write device parameters", cmd_param});

}  // namespace
}  // namespace vexil_cli
