// What the device commands share: choosing the camera with --device
// BUS:PORT, holding it open, and reading numbers from the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {

// The name of a vexil_dev_t usb_speed.
const char *speed_name(int speed);

// Every camera on the bus, in the library's order.
std::vector<vexil_dev_t> list_cameras();

// An open camera, closed when it goes.
class Camera {
 public:
  Camera() = default;
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  // Opens the camera at `where` (BUS:PORT, already checked by the parser),
  // or the first camera when `where` is empty. On failure says why on
  // stderr and returns false.
  bool open(const std::string &where);
  vexil_dev_t *get() { return &dev_; }

 private:
  vexil_dev_t dev_{};
  bool open_ = false;
};

// Opens the camera at `where`, runs `op` on it and closes it again. When
// `op` fails, says "vexil: <what> failed" on stderr. Returns the exit code.
int run_on_device(const std::string &where, const char *what, const std::function<bool(vexil_dev_t *)> &op);

// A decimal or 0x-prefixed hexadecimal number that fits a long long.
bool parse_number(const std::string &text, long long &out);

}  // namespace vexil_cli
