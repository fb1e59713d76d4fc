// vexil reg read|write: sensor registers, for bring-up.
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "device_arg.h"

namespace vexil_cli {
namespace {

constexpr long long kMaxTarget = 0xFF;   // 8 bits on the wire
constexpr long long kMaxCount = 0xFFFF;  // the count field's 16 bits
constexpr long long kMaxRegister = INT_MAX;  // the library's call takes an int
constexpr long long kMaxValue = 0xFFFFFFFF;

// The numbers stay long long from parsing on, so that number_in can refuse a value such as
// 0x100000000 before anything is narrowed for the library.
struct RegOptions {
  std::string where;
  long long target = VEXIL_REG_TARGET_SENSOR;
  long long first = 0;
  long long count = 1;
  std::vector<long long> values;
  CLI::App *cmd = nullptr;
};

// Sizes the buffer before the camera is opened; the count was held to 1..65535 by the option's
// transform, so the casts to int lose nothing.
int read(const RegOptions &o) {
  std::vector<uint32_t> values(static_cast<std::size_t>(o.count));
  return run_on_device(o.where, "register read", [&](vexil_dev_t *dev) {
    if (!vexil_reg_batch_read(dev, static_cast<int>(o.target), static_cast<int>(o.first), values.data(),
                              static_cast<int>(values.size())))
      return false;
    // The address is summed as unsigned long long: two registers from 0x7FFFFFFF on print
    // 0x7fffffff and 0x80000000 without overflowing an int.
    for (std::size_t i = 0; i < values.size(); ++i)
      std::printf("0x%04llx  0x%08x\n", static_cast<unsigned long long>(o.first) + i, values[i]);
    return true;
  });
}

int write(const RegOptions &o) {
  // The parser bounds each value but not how many there are, so the number is checked here, before
  // the camera is opened.
  if (static_cast<long long>(o.values.size()) > kMaxCount)
    return argument_error(*o.cmd, "at most " + std::to_string(kMaxCount) + " values in one write");
  // Narrowing to 32 bits keeps every value, since the transform let through only 0 to 0xFFFFFFFF.
  std::vector<uint32_t> values(o.values.begin(), o.values.end());
  return run_on_device(o.where, "register write", [&](vexil_dev_t *dev) {
    return vexil_reg_batch_write(dev, static_cast<int>(o.target), static_cast<int>(o.first), values.data(),
                                 static_cast<int>(values.size())) != 0;
  });
}

void add_common(CLI::App &cmd, RegOptions &o) {
  add_device_option(cmd, o.where);
  cmd.add_option("--target", o.target, "register target, 0 to 255 (default 1, the image sensor)")
      ->transform(number_in(0, kMaxTarget));
  cmd.add_option("REG", o.first, "first register, 0 to 0x7FFFFFFF")->required()->transform(number_in(0, kMaxRegister));
}

}  // namespace

void add_reg_commands(Tool &tool, CLI::App &app) {
  CLI::App *reg = tool.group(app, "reg", "read or write sensor registers");

  // The parser stores into these options by reference and the action runs after this function has
  // returned; the copy of the pointer in the lambda keeps them alive until then.
  auto r = std::make_shared<RegOptions>();
  r->cmd = tool.command(*reg, "read", "read COUNT consecutive registers", [r] { return read(*r); });
  add_common(*r->cmd, *r);
  r->cmd->add_option("COUNT", r->count, "how many registers, 1 to 65535 (default 1)")->transform(number_in(1, kMaxCount));

  auto w = std::make_shared<RegOptions>();
  w->cmd = tool.command(*reg, "write", "write consecutive registers from REG on", [w] { return write(*w); });
  add_common(*w->cmd, *w);
  w->cmd->add_option("VALUE", w->values, "values, 0 to 0xFFFFFFFF, one per register")
      ->required()
      ->transform(number_in(0, kMaxValue));
}

}  // namespace vexil_cli
