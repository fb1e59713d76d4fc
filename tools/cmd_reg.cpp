// vexil reg read|write: sensor registers, for bring-up.
#include <cstdio>
#include <vector>

#include "device_arg.h"

namespace vexil_cli {
namespace {

constexpr long long kMaxCount = 0xFFFF;

int usage_error() {
  std::fprintf(stderr,
               "usage: vexil reg read  %s [--target T] REG [COUNT]\n"
               "       vexil reg write %s [--target T] REG VALUE [VALUE...]\n",
               kDeviceUsage, kDeviceUsage);
  return 2;
}

int cmd_reg(const Args &given) {
  Args args = given;
  const std::string where = take_device_option(args);
  std::string target_text = "1";
  take_option(args, "--target", target_text);
  long long target = 0, first = 0;
  if (args.size() < 2 || !parse_number(target_text, 0, 255, target) ||
      !parse_number(args[1], 0, 0xFFFFFFFFll, first))
    return usage_error();
  const bool write = args[0] == "write";
  if (!write && args[0] != "read") return usage_error();

  std::vector<uint32_t> values;
  if (write) {
    if (args.size() < 3 || args.size() - 2 > kMaxCount) return usage_error();
    for (std::size_t i = 2; i < args.size(); ++i) {
      long long v = 0;
      if (!parse_number(args[i], 0, 0xFFFFFFFFll, v)) return usage_error();
      values.push_back(static_cast<uint32_t>(v));
    }
  } else {
    long long count = 1;
    if (args.size() > 3 || (args.size() == 3 && !parse_number(args[2], 1, kMaxCount, count))) return usage_error();
    values.assign(static_cast<std::size_t>(count), 0);
  }

  return run_on_device(where, write ? "register write" : "register read", [&](vexil_dev_t *dev) {
    const int base = static_cast<int>(first);
    const int count = static_cast<int>(values.size());
    if (write) return vexil_reg_batch_write(dev, static_cast<int>(target), base, values.data(), count) != 0;
    if (!vexil_reg_batch_read(dev, static_cast<int>(target), base, values.data(), count)) return false;
    for (int i = 0; i < count; ++i)
      std::printf("0x%04llx  0x%08x\n", static_cast<unsigned long long>(first + i),
                  values[static_cast<std::size_t>(i)]);
    return true;
  });
}

const Register kReg({"reg", "read|write [--device BUS:PORT] ...", "read or write sensor registers", cmd_reg});

}  // namespace
}  // namespace vexil_cli
