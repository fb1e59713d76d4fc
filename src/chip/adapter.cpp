// Binding a chip to its camera, the sensor's identity (parameter 7, the
// EEPROM behind 0x11/0x12), the power-up steps and the camera defaults.
#include <cstring>

#include "chip/chip.h"
#include "core/guard.h"
#include "depth/depth.h"
#include "platform/clock.h"

namespace vx::chip {
namespace {

// Works out which sensor is attached and keeps its identity in the chip's config mirror, either
// from parameter 7 when a camera is bound or from the registers and EEPROM in the boot sequence.
// EEPROM cells are reached indirectly: the cell number goes to one register and the value comes
// back through another. The exported functions at the end forward to the current chip; the config
// getters and setters touch only the mirror, while the chip-info and boot calls read the sensor.
// Part type and version go through their setters, because the combined chip type is derived from
// both.
constexpr uint8_t kRegIcType = 0x00;
constexpr uint8_t kRegIcVersion = 0x01;
constexpr uint8_t kRegEepromAddress = 0x11;
constexpr uint8_t kRegEepromData = 0x12;
constexpr uint8_t kRegModeControl = 0x7D;
constexpr uint8_t kRegStatus = 0x7E;
constexpr uint8_t kRegClockControl = 0x80;

// The cells from 0xF5 to 0xFB are adjacent: wafer and chip ID take two cells each, high byte
// first, and the others take one.
constexpr uint8_t kCellF5 = 0xF5;
constexpr uint8_t kCellWafer = 0xF6;
constexpr uint8_t kCellChip = 0xF8;
constexpr uint8_t kCellPartType = 0xFA;
constexpr uint8_t kCellPartVersion = 0xFB;


// Parameter 7 is low byte first: bytes 0x34, 0x12 give 0x1234. The EEPROM pairs run the other way
// and are joined in eepromRead16.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

int Chip::setPartType(int v) {
  config.partType = v;
  // Type 2 with version 7 gives 27. The sum is redone in both setters, so the two may be called in
  // either order and chip_type is right after the second.
  config.chip_type = config.partType * 10 + config.partVersion;
  return config.chip_type;
}

int Chip::setPartVersion(int v) {
  config.partVersion = v;
  config.chip_type = config.partType * 10 + config.partVersion;
  return config.chip_type;
}

int Chip::adapterInit() {
  // Type 2 is the starting assumption; it stays if the parameter read fails or the EEPROM cell
  // holds no usable type.
  setPartType(2);
  vexil_param_t info{};
  if (!param_get(PARAM_CHIP_INFO, info)) {
    emit("Get chip info failed\n");
    return 0;
  }
  // Only the bytes the camera sent count; the rest of the value is zero.
  std::array<uint8_t, VEXIL_PARAM_VAL_SIZE> v{};
  std::memcpy(v.data(), info.param_val, info.param_val_len);
  // The first two bytes serve as both the part version and the IC version; the chip ID is at
  // offset 2 and the wafer ID at offset 4.
  setPartVersion(le16(&v[0]));
  config.icVersion = le16(&v[0]);
  config.waferID = le16(&v[4]);
  config.chipID = le16(&v[2]);
  config.devAddress = kDeviceAddress;
  // Parameter 7 carries no part type; the chip's EEPROM does (and the
  // restarts change it there). An epc635 part taken for an epc660 would
  // be read and corrected as the wrong array.
  const uint8_t stored = eepromRead(kCellPartType);
  // Only 2 to 5 are accepted, so a cell reading 0x00 or 0xFF keeps type 2. With version 7 and a
  // stored 4, chip_type moves from 27 to 47. This has to precede configInit, so that it starts
  // from the final identity.
  if (stored >= 2 && stored <= 5) setPartType(stored);
  configInit();
  return 1;
}

// What every bound camera runs with; configInit re-applies it, so a re-run
// start-up keeps an external-modulation camera at 36000 kHz and programs
// the frequency the mirror reports.
void Chip::applyCameraDefaults() {
  depth.cal.default_offset_phase = -6600;
  depth.cal.default_offset_enabled = 1;
  // The phase in force starts out equal to the default offset, matching the enabled flag set just
  // above.
  depth.cal.offset_phase = depth.cal.default_offset_phase;
  configEnableABS(1);
  configSetModulationFrequency(extModEnable != 0 ? 0 : 2);
  // Both ends of the region are inclusive: 323 - 4 + 1 = 320 columns and 125 - 6 + 1 = 120 rows.
  // The size given to the depth state on the next line must change together with these bounds.
  readOutSetROI(4, 323, 6, 125);
  vx::depth::pru_set_size(depth, 320, 120);
}

uint8_t Chip::eepromRead(uint8_t cell) {
  write1(kRegEepromAddress, cell);
  return read1(kRegEepromData);
}

uint16_t Chip::eepromRead16(uint8_t cell) {
  // The address is written once and the data register read twice, relying on the chip to step to
  // the next cell after a read. The first byte is the high one: 0x01 then 0x02 gives 258.
  write1(kRegEepromAddress, cell);
  const uint8_t hi = read1(kRegEepromData);
  const uint8_t lo = read1(kRegEepromData);
  return static_cast<uint16_t>(hi * 256 + lo);
}

int Chip::chipInfoGetInfo(ChipInfo &info) {
  std::array<uint8_t, 2> id{};
  // The two-byte read starts at register 0x00, so it also covers the IC version at 0x01.
  read(kRegIcType, id);
  info.icType = id[0];
  info.icVersion = id[1];
  write1(kRegEepromAddress, kCellF5);
  std::array<uint8_t, 7> cells{};
  // Seven successive reads walk from cell 0xF5 to 0xFB. Their order fixes the indices below, so no
  // other EEPROM access may come between them.
  for (uint8_t &c : cells) c = read1(kRegEepromData);
  info.eepromF5 = cells[0];
  info.waferID = static_cast<uint16_t>(cells[1] * 256 + cells[2]);
  info.chipID = static_cast<uint16_t>(cells[3] * 256 + cells[4]);
  info.partType = cells[5];
  info.partVersion = cells[6];
  // The sequencer version comes from the mirror, not from the sensor.
  info.sequencerVersion = config.sequencerVersion;
  return 8;
}

int Chip::bootGetPartType() {
  const int v = eepromRead(kCellPartType);
  emitf("PART_TYPE: %i\n", v);
  return v;
}

int Chip::bootGetPartVersion() {
  const int v = eepromRead(kCellPartVersion);
  emitf("PART_VERSION: %i\n", v);
  return v;
}

int Chip::bootGetIcVersion() {
  const int v = read1(kRegIcVersion);
  emitf("IC_VERSION: %i\n", v);
  return v;
}

int Chip::bootGetWaferID() {
  const int v = eepromRead16(kCellWafer);
  emitf("WAFER_ID: %i\n", v);
  return v;
}

int Chip::bootGetChipID() {
  const int v = eepromRead16(kCellChip);
  emitf("CHIP_ID: %i\n", v);
  return v;
}

void Chip::bootNormalMode() {
  // With bit 0x80 of the status register clear there is nothing to switch, so a repeated call
  // leaves the mode and clock registers alone.
  if ((read1(kRegStatus) & 0x80) == 0) return;
  emit("Changing mode...\n");
  emit("Enabling PLL...\n");
  write1(kRegModeControl, 0x9F);
  // The PLL gets this pause before its bypass is dropped below; shortening it would move the
  // system onto the PLL sooner.
  wait_us(1000);
  write1(kRegClockControl, 0x00);
  emit("Disabling PLL bypass...\n");
  // The bypasses go one write at a time: 0x94 to 0x84 clears bit 0x10, and 0x84 to 0x04 clears bit
  // 0x80. The clock register, zeroed beforehand, gets 0x3F only after the last mode write.
  write1(kRegModeControl, 0x94);
  emit("Disabling sys_clk bypass...\n");
  write1(kRegModeControl, 0x84);
  emit("Switching to normal mode...\n");
  write1(kRegModeControl, 0x04);
  write1(kRegClockControl, 0x3F);
}

// The evaluation board's power lines do not exist on the host: only the
// waits and the register traffic of the sequence remain, in their order.
unsigned Chip::boot() {
  // A failed attempt waits 650 ms before the query and 1 s after it, so ten failures take at least
  // 16.5 s before boot gives up.
  for (int attempt = 0; attempt < 10; ++attempt) {
    wait_us(50000);   // 3v3
    wait_us(50000);   // 5v/10v
    wait_us(50000);   // -5v
    wait_us(500000);  // sensor enable
    // The list starts zeroed, so a query that fills in nothing yields address 0, which fails the
    // range check below.
    std::array<uint8_t, 2> list{};
    i2c(0, 'd', 0, 2, list.data());
    const unsigned address = list[0];
    emitf("deviceAddress = 0x%x\n", address);
    if (address >= 0x20 && address <= 0x23) {
      // The type is stored first and the version second; chip_type is complete only after the
      // second call. The mode switch comes last, once the identity has been read.
      setPartType(bootGetPartType());
      setPartVersion(bootGetPartVersion());
      config.icVersion = bootGetIcVersion();
      config.waferID = static_cast<uint16_t>(bootGetWaferID());
      config.chipID = static_cast<uint16_t>(bootGetChipID());
      config.devAddress = static_cast<int>(address);
      bootNormalMode();
      return address;
    }
    wait_us(1000000);
  }
  // As an unsigned this is the largest value, which cannot be confused with an address from 0x20
  // to 0x23.
  return static_cast<unsigned>(-1);
}

void Chip::bootReset() {
  wait_us(1000);
  wait_us(500000);
}

}  // namespace vx::chip

using vx::chip::current;

extern "C" {

// Without a device on the current chip the value is dropped, and the getter below then answers 1.
VEXIL_API void epc_adapater_set_frame_valid(uint8_t value) {
  VX_GUARDED_VOID({
    vx::chip::Chip &c = current();
    if (c.device() != nullptr) c.frameValid = value;
  });
}

VEXIL_API uint8_t epc_adapater_get_frame_valid(void) {
  return VX_GUARDED(uint8_t{1}, {
    vx::chip::Chip &c = current();
    return c.device() != nullptr ? c.frameValid : uint8_t{1};
  });
}

// Set before binding: the flag goes with the next camera bound, and with
// the current one.
VEXIL_API void epcSetExtModEnable(int flag) {
  VX_GUARDED_VOID({
    vx::chip::set_next_ext_mod(static_cast<uint8_t>(flag));
    current().extModEnable = static_cast<uint8_t>(flag);
  });
}

VEXIL_API int epcgetExtModEnable(void) { return VX_GUARDED(0, { return current().extModEnable != 0 ? 1 : 0; }); }

// Going through the setter keeps chip_type in step; assigning config.partType directly would leave
// it stale.
VEXIL_API int configSetPartType(int partType) { return VX_GUARDED(-1, { return current().setPartType(partType); }); }
VEXIL_API int configGetPartType(void) { return VX_GUARDED(-1, { return current().config.partType; }); }
VEXIL_API int configSetPartVersion(int partVersion) {
  return VX_GUARDED(-1, { return current().setPartVersion(partVersion); });
}
VEXIL_API int configGetPartVersion(void) { return VX_GUARDED(-1, { return current().config.partVersion; }); }
VEXIL_API int configSetIcVersion(int icVersion) {
  return VX_GUARDED(-1, { return current().config.icVersion = icVersion; });
}
VEXIL_API int configGetIcVersion(void) { return VX_GUARDED(-1, { return current().config.icVersion; }); }
// The ID is cut to 16 bits and the stored value is returned, so 65537 is kept and reported as 1.
VEXIL_API uint16_t configSetWaferID(int waferID) {
  return VX_GUARDED(uint16_t{0}, { return current().config.waferID = static_cast<uint16_t>(waferID); });
}
VEXIL_API uint16_t configGetWaferID(void) { return VX_GUARDED(uint16_t{0}, { return current().config.waferID; }); }
VEXIL_API uint16_t configSetChipID(int chipID) {
  return VX_GUARDED(uint16_t{0}, { return current().config.chipID = static_cast<uint16_t>(chipID); });
}
VEXIL_API uint16_t configGetChipID(void) { return VX_GUARDED(uint16_t{0}, { return current().config.chipID; }); }
VEXIL_API int configSetDeviceAddress(int deviceAddress) {
  return VX_GUARDED(-1, { return current().config.devAddress = deviceAddress; });
}
VEXIL_API int configGetDeviceAddress(void) { return VX_GUARDED(-1, { return current().config.devAddress; }); }
VEXIL_API uint16_t configGetSequencerVersion(void) {
  return VX_GUARDED(uint16_t{0}, { return current().config.sequencerVersion; });
}
VEXIL_API int configGetChipType(void) { return VX_GUARDED(-1, { return current().config.chip_type; }); }

// The address argument is ignored: the current chip answers. A null info gives -1 before any
// register is read.
VEXIL_API int chipInfoGetInfo(int /*deviceAddress*/, ChipInfo *info) {
  return VX_GUARDED(-1, { return info != nullptr ? current().chipInfoGetInfo(*info) : -1; });
}

VEXIL_API int bootGetIcVersion(int /*deviceAddress*/) { return VX_GUARDED(-1, { return current().bootGetIcVersion(); }); }
VEXIL_API int bootGetPartType(int /*deviceAddress*/) { return VX_GUARDED(-1, { return current().bootGetPartType(); }); }
VEXIL_API int bootGetPartVersion(int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return current().bootGetPartVersion(); });
}
VEXIL_API int bootGetWaferID(int /*deviceAddress*/) { return VX_GUARDED(-1, { return current().bootGetWaferID(); }); }
VEXIL_API int bootGetChipID(int /*deviceAddress*/) { return VX_GUARDED(-1, { return current().bootGetChipID(); }); }
VEXIL_API unsigned boot(void) { return VX_GUARDED(static_cast<unsigned>(-1), { return current().boot(); }); }
VEXIL_API void bootNormalMode(int /*deviceAddress*/) { VX_GUARDED_VOID({ current().bootNormalMode(); }); }
VEXIL_API void bootReset(void) { VX_GUARDED_VOID({ current().bootReset(); }); }
// The power and GPIO steps have no hardware behind them on the host.
VEXIL_API void bootInit(void) {}
VEXIL_API void bootRelease(void) {}
// Only the one-second pause of this step remains on the host.
VEXIL_API void bootUndo(void) { VX_GUARDED_VOID({ vx::platform::sleep_ms(1000); }); }
VEXIL_API void bootUnexportAll(void) {}
VEXIL_API void bootCloseEpc660_enable(void) {}
VEXIL_API int bbbLEDEnable(int /*enable*/) { return 0; }

}  // extern "C"
