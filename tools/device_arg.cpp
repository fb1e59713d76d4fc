/*
 * Reads numbers and camera locations from the command line, and opens a camera for the length of
 * one operation. Text is checked while the parser runs, through validators built on parse_number.
 * Later run_on_device opens a Camera at the location, which is looked up in the list from
 * list_cameras, passes the device to the caller's operation and turns the result into an exit
 * code.
 */
#include "device_arg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexil_cli {
namespace {

// More cameras than any bus holds; the list is asked again with more room
// while it comes back full.
constexpr int kFirstListSize = 64;
// Doubling from 64 makes at most eight requests; a list still full at this size is returned as it
// is.
constexpr int kMaxListSize = 8192;
constexpr long long kMaxBusOrPort = 255;

// Splits at the first colon, so "3:7" gives 3 and 7 while "3:7:1" fails on "7:1". The outputs may
// be changed even when the answer is false.
bool parse_location(const std::string &text, long long &bus, long long &port) {
  const auto colon = text.find(':');
  return colon != std::string::npos && parse_number(text.substr(0, colon), bus) &&
         parse_number(text.substr(colon + 1), port) && bus >= 0 && bus <= kMaxBusOrPort && port >= 0 &&
         port <= kMaxBusOrPort;
}

}  // namespace

bool parse_number(const std::string &text, long long &out) {
  if (text.empty()) return false;
  // strtoll alone would take blanks, a sign before 0x, and octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // Skips the 0x or a single minus before the digit check. A lone "-" has nothing left and fails,
  // "-0x5" fails at the x, and "010" is read as ten.
  const std::size_t digits = hex ? 2 : text[0] == '-' ? 1 : 0;
  if (text.size() <= digits) return false;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(text[i])) : std::isdigit(static_cast<unsigned char>(text[i]))))
      return false;
  // strtoll reports a number too large through errno and never resets it, so an old error would
  // otherwise be taken for an overflow.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

CLI::Validator number_in(long long lo, long long hi) {
  const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string &text) {
        long long v = 0;
        if (!parse_number(text, v)) return "'" + text + "' is not a number (decimal or 0x hexadecimal)";
        if (v < lo || v > hi) return text + " is out of range (" + range + ")";
        // Writes the number back in decimal, so 0x10 reaches the option as 16. This works because
        // the commands attach it with transform; the empty string returned next means accepted.
        text = std::to_string(v);
        return std::string();
      },
      "");
}

CLI::Option *add_device_option(CLI::App &cmd, std::string &where) {
  return cmd.add_option("--device", where, "the camera at this USB location (default: the first camera)")
      ->check(CLI::Validator(
          [](const std::string &text) {
            long long bus = 0, port = 0;
            return parse_location(text, bus, port) ? std::string()
                                                   : "wants BUS:PORT (each 0 to 255), not '" + text + "'";
          },
          ""))
      ->type_name("BUS:PORT");
}

const char *speed_name(int speed) {
  static const char *const names[] = {"unknown", "low", "full", "high", "super"};
  return speed >= 0 && speed <= 4 ? names[speed] : "?";
}

std::vector<vexil_dev_t> list_cameras() {
  std::vector<vexil_dev_t> found;
  for (int room = kFirstListSize; room <= kMaxListSize; room *= 2) {
    found.assign(static_cast<std::size_t>(room), vexil_dev_t{});
    const int n = vexil_dev_list(found.data(), room);
    // An answer below the room is complete, and a negative one gives an empty list. Exactly 64
    // cameras in a list of 64 may have been cut, so the next round asks with 128.
    if (n < room) {
      found.resize(static_cast<std::size_t>(n > 0 ? n : 0));
      break;
    }
  }
  return found;
}

Camera::~Camera() {
  if (open_) vexil_dev_close(&dev_);
}

bool Camera::open(const std::string &where) {
  // With an empty location this zeroed record goes to vexil_dev_open as it is; otherwise the
  // matching entry of the list replaces it.
  std::memset(&dev_, 0, sizeof dev_);
  if (!where.empty()) {
    long long bus = 0, port = 0;
    parse_location(where, bus, port);
    bool found = false;
    for (const vexil_dev_t &d : list_cameras())
      if (d.usb_bus_num == bus && d.usb_port_num == port) {
        dev_ = d;
        found = true;
        break;
      }
    if (!found) {
      std::fprintf(stderr, "vexil: no camera at bus %lld, port %lld\n", bus, port);
      return false;
    }
  }
  if (vexil_dev_open(&dev_) == nullptr) {
    std::fprintf(stderr, "vexil: cannot open the camera (details in the log file)\n");
    return false;
  }
  // Set only after a successful open, so the destructor does not close a device that never opened.
  open_ = true;
  return true;
}

// A failed open has already printed its reason, so nothing is added here. The camera closes when
// this function is left, also by an exception, so op must not keep the pointer.
int run_on_device(const std::string &where, const char *what, const std::function<bool(vexil_dev_t *)> &op) {
  Camera camera;
  if (!camera.open(where)) return 1;
  const bool ok = op(camera.get());
  if (!ok) std::fprintf(stderr, "vexil: %s failed (details in the log file)\n", what);
  return ok ? 0 : 1;
}

}  // namespace vexil_cli
