// vexil chip info|dump: the sensor as the chip layer sees it once bound.
#include <cstdio>
#include <memory>
#include <string>

#include "chip/chip_config.h"
#include "chip/chip_temperature.h"
#include "chip/chip_timing.h"
#include "chip/epc_adapter.h"
#include "device_arg.h"

namespace vexil_cli {
namespace {

// The chip layer's own console lines (bus errors, lock steps) go to stderr,
// so that stdout carries only the report.
void to_stderr(void *, const char *text) { std::fputs(text, stderr); }

// Values are tenths of a degree: 412 prints as 41.2. The label is padded to 22 columns to line up
// with the other rows of the report.
void print_tenths(const char *label, const int16_t *values, int n) {
  std::printf("%-22s", label);
  for (int i = 0; i < n; ++i) std::printf(" %6.1f", values[i] / 10.0);
  std::printf(" degC\n");
}

// Reads one sensor register. i2c() takes the address of a pointer to the buffer, hence `p`; `v`
// starts at 0, which is the result when the read stores nothing.
uint8_t reg(unsigned r) {
  unsigned char v = 0;
  unsigned char *p = &v;
  i2c(0x20, 'r', r, 1, &p);
  return v;
}

// Only an EPC sensor may be programmed by the chip layer.
bool bind(vexil_dev_t *dev) {
  // The driver is recognised by the address of its operations table, so the check comes before
  // anything is sent to the sensor.
  const vexil_drv_t *drv = vexil_dev_get_drv(dev);
  if (drv == nullptr || drv->ops != &g_vexil_driver_op_epc) {
    std::fprintf(stderr, "vexil: %s has no epc660/epc635 sensor\n", dev->product);
    return false;
  }
  // After a true result the caller owes an epc_adapter_uninit(); after false it owes nothing.
  return epc_adapter_init(dev) != 0;
}

// Prints the report in one pass between bind() and epc_adapter_uninit(). The identity appears
// twice: as the configuration holds it, and as read into `ci`, marked EEPROM.
bool info(vexil_dev_t *dev) {
  if (!bind(dev)) return false;
  ChipInfo ci{};
  chipInfoGetInfo(0x20, &ci);
  std::printf("%-22s %s\n", "product", dev->product);
  std::printf("%-22s 0x%02x version %u\n", "ic type", ci.icType, ci.icVersion);
  std::printf("%-22s %d (chip type %d)\n", "part type", configGetPartType(), configGetChipType());
  std::printf("%-22s %d\n", "part version", configGetPartVersion());
  std::printf("%-22s %u\n", "wafer id", configGetWaferID());
  std::printf("%-22s %u\n", "chip id", configGetChipID());
  std::printf("%-22s %u %u %u %u %u (EEPROM)\n", "eeprom identity", ci.waferID, ci.chipID, ci.partType,
              ci.partVersion, ci.eepromF5);
  std::printf("%-22s %d kHz (index %d, system clock %d kHz)\n", "modulation", configGetModulationFrequency(),
              configGetModFreqMode(), configGetSysClk());
  std::printf("%-22s 3D %d us, HDR %d us, 2D %d us\n", "integration time", configGetIntegrationTime3D(),
              configGetIntegrationTime3DHDR(), configGetIntegrationTime2D());
  std::printf("%-22s columns %u-%u, rows %u-%u\n", "readout window", readOutGetTopLeftX(), readOutGetBottomRightX(),
              readOutGetTopLeftY(), readOutGetBottomRightY());

  uint8_t bytes[18] = {};
  const int n = temperatureGetTemperatures(0x20, bytes, sizeof bytes);
  int16_t camera[9] = {};
  // Each value is two bytes, low byte first: 0x9C, 0x01 make 0x019C, which is 412 or 41.2 degrees.
  // The cast to int16_t keeps the sign, so 0xFF, 0xFF is -0.1 degrees. 18 bytes hold the nine
  // values that `camera` has room for.
  for (int i = 0; i < n; ++i) camera[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  if (n > 0) print_tenths("temperature (camera)", camera, n);
  else std::printf("%-22s not reported\n", "temperature (camera)");
  SensorTemperatures regs{};
  // A second source for the temperature; unlike the first, it gets no row at all when it has no
  // values.
  const int sensors = temperatureGetTemperatureRegister(0x20, &regs);
  if (sensors > 0) print_tenths("temperature (sensor)", regs.sensor, sensors);

  const uint8_t mode = reg(0xAE), status = reg(0x70);
  // Ten bits from two registers: the low two bits of 0x71 go above the eight of 0x72, so 0x02 and
  // 0x34 give 0x234.
  const unsigned fine = ((reg(0x71) & 3u) << 8) | reg(0x72);
  // Locked needs both low bits of the status; one of them alone prints as not locked.
  std::printf("%-22s %s, %s, fine 0x%03x coarse 0x%02x, demodulation delay %u\n", "dll",
              (mode & 1) != 0 ? "bypassed" : "active", (status & 3) == 3 ? "locked" : "not locked", fine, reg(0x73),
              reg(0x8B));
  epc_adapter_uninit();
  return true;
}

bool dump(vexil_dev_t *dev) {
  if (!bind(dev)) return false;
  uint16_t regs[256] = {};
  // Zero is success here, unlike the calls that return non-zero for it.
  const bool ok = dumpAllRegisters(0x20, regs) == 0;
  if (ok) {
    std::printf("     ");
    for (int c = 0; c < 16; ++c) std::printf(" %x ", c);
    std::printf("\n");
    for (int r = 0; r < 256; r += 16) {
      std::printf("0x%02x:", r);
      for (int c = 0; c < 16; ++c) std::printf(" %02x", regs[r + c]);
      std::printf("\n");
    }
  }
  // Runs after a failed dump too, since bind() has succeeded by then.
  epc_adapter_uninit();
  return ok;
}

}  // namespace

// Both subcommands store their device in the same string. Each callback holds a copy of on_device,
// and with it a reference to that string.
void add_chip_commands(Tool &tool, CLI::App &app) {
  CLI::App *chip = tool.group(app, "chip", "the image sensor as the chip layer configures it");
  auto where = std::make_shared<std::string>();
  // The chip layer prints to stdout unless told otherwise.
  const auto on_device = [where](const char *what, bool (*op)(vexil_dev_t *)) {
    // Set before the device is opened and bound, so that lines printed during binding already go
    // to stderr.
    vexil_chip_set_output(to_stderr, nullptr);
    return run_on_device(*where, what, op);
  };
  CLI::App *info_cmd = tool.command(*chip, "info", "identity, configuration, temperatures and DLL state of the sensor",
                                    [on_device] { return on_device("chip info", info); });
  add_device_option(*info_cmd, *where);
  CLI::App *dump_cmd = tool.command(*chip, "dump", "the 256 sensor registers as the start-up left them",
                                    [on_device] { return on_device("chip dump", dump); });
  add_device_option(*dump_cmd, *where);
}

}  // namespace vexil_cli
