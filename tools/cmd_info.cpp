// vexil info: where a camera is and what it says about itself.
#include <cstdio>
#include <cstring>
#include <memory>

#include "device_arg.h"

namespace vexil_cli {
namespace {

// Prints where a camera is and how it identifies itself. run_on_device hands the device to show,
// which prints the fields already held in the device structure and then asks the camera for its
// chip information. le16 decodes the two-byte numbers, low byte first.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A fixed-size text field that may lack its terminator.
void print_text(const char *label, const char *text, std::size_t size) {
  std::printf("%-12s %.*s\n", label, static_cast<int>(strnlen(text, size)), text);
}

bool show(vexil_dev_t *dev) {
  std::printf("%-12s bus %u, port %u, address %u\n", "location", dev->usb_bus_num, dev->usb_port_num, dev->usb_addr);
  std::printf("%-12s %s\n", "speed", speed_name(dev->usb_speed));
  print_text("product", dev->product, sizeof dev->product);
  print_text("ident", dev->ident_text, sizeof dev->ident_text);
  std::printf("%-12s", "ident data");
  // Trailing zero bytes are dropped but inner ones stay; an all-zero field prints just its label.
  std::size_t used = sizeof dev->ident_data;
  while (used > 0 && dev->ident_data[used - 1] == 0) --used;
  for (std::size_t i = 0; i < used; ++i) std::printf(" %02x", dev->ident_data[i]);
  std::printf("\n");
  // The firmware number sits in bytes 2 and 3, so 34 12 prints as 4660 (0x1234).
  const uint16_t firmware = le16(dev->version + 2);
  std::printf("%-12s %u (0x%04x)\n", "firmware", firmware, firmware);

  vexil_param_t chip{};
  chip.param_id = PARAM_CHIP_INFO;
  // Three 16-bit numbers need 6 bytes. A shorter answer fails the command, though the lines above
  // are already printed.
  if (!vexil_param_batch_get(dev, &chip, 1) || chip.param_val_len < 6) {
    std::printf("%-12s not available\n", "chip");
    return false;
  }
  std::printf("%-12s part version %u, chip id %u, wafer id %u\n", "chip", le16(chip.param_val),
              le16(chip.param_val + 2), le16(chip.param_val + 4));
  return true;
}

}  // namespace

void add_info_commands(Tool &tool, CLI::App &app) {
  // Shared with the lambda so that the parsed device text is still there when the command runs.
  auto where = std::make_shared<std::string>();
  CLI::App *info = tool.command(app, "info", "show a camera's location, identity and versions",
                                [where] { return run_on_device(*where, "reading the chip information", show); });
  add_device_option(*info, *where);
}

}  // namespace vexil_cli
