// What the device commands share: choosing the camera with --device
// BUS:PORT and reading numbers from the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {

// The usage text of the option.
inline constexpr const char *kDeviceUsage = "[--device BUS:PORT]";

// Takes --device BUS:PORT out of `args`; empty when it is not given.
std::string take_device_option(Args &args);

// Opens the camera at `where` (BUS:PORT), or the first camera when `where`
// is empty. On failure prints why to stderr and returns false.
bool open_device(const std::string &where, vexil_dev_t &dev);

// Opens the camera at `where`, runs `op` on it and closes it again. When
// `op` fails, says "vexil: <what> failed" on stderr. Returns the exit code.
int run_on_device(const std::string &where, const char *what, const std::function<bool(vexil_dev_t *)> &op);

// A decimal or 0x-prefixed hexadecimal number within [lo, hi].
bool parse_number(const std::string &text, long long lo, long long hi, long long &out);

}  // namespace vexil_cli
