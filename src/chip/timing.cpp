// DLL of the demodulation clock, the illumination flag and the FLIM timing
// generator.
#include <cmath>

#include "chip/chip.h"
#include "chip/chip_timing.h"
#include "core/guard.h"
#include "platform/clock.h"

namespace vx::chip {
namespace {

// Programs the chip's DLL and FLIM registers and keeps the matching state in `timing`. The main
// path runs from dllInitialize, which picks two settings from the modulation divider, into
// dllLockAutomatically, which measures repeatedly, averages the results, writes the control
// registers and stores the values the getters return. The lock borrows the sequencer, integration,
// first-row and divider registers, so it has to put them back afterwards. The FLIM setters share
// one skip register with a bit per parameter. The C functions at the end forward to the object
// that current() returns.
constexpr uint8_t kRegSkip = 0x2F;
constexpr uint8_t kRegDllStatus = 0x70;
constexpr uint8_t kRegDllControl = 0x71;
constexpr uint8_t kRegDllMeasure = 0x74;
constexpr uint8_t kRegDllSetting = 0x84;
constexpr uint8_t kRegModDivider = 0x85;
constexpr uint8_t kRegDemodDelay = 0x8B;
constexpr uint8_t kRegPreheat = 0x90;
constexpr uint8_t kRegSequencer = 0x92;
constexpr uint8_t kRegFirstRow = 0x9A;
constexpr uint8_t kRegIntegration = 0xA0;
constexpr uint8_t kRegDllStart = 0xA4;
constexpr uint8_t kRegDllLockConfig = 0xA6;
constexpr uint8_t kRegDllSetting2 = 0xAC;
constexpr uint8_t kRegDllMode = 0xAE;
constexpr uint8_t kRegRepetitions = 0xBA;

constexpr int kLockTarget = 10;
constexpr int kLockAttempts = 100;

// Register of each FLIM parameter by flimSetDelay index; its skip bit is
// bit `index` of register 0x2F.
constexpr uint8_t kFlimRegs[8] = {0, 0xBE, 0xBC, 0xB0, 0xB2, 0xB4, 0xB6, 0xB8};


// Measurement wait per lock attempt for the modulation divider; 0 when the
// divider has none.
unsigned lock_wait_us(unsigned d) {
  // The non-zero waits follow 2000 * (d + 1) + 50 microseconds, so d = 3 gives 8050. Over 100
  // attempts the waits alone add up to about 0.2 s for d = 0 and 6.4 s for d = 31.
  switch (d) {
    case 0: return 2050;
    case 1: return 4050;
    case 3: return 8050;
    case 7: return 16050;
    case 15: return 32050;
    case 31: return 64050;
    default: return 0;
  }
}

}  // namespace

// Counts the bits needed to hold x: 5 (binary 101) gives 3 and 0x7FFF gives 15. With bit 15 set,
// the caller's last width is returned instead. Widths therefore stay within 0 to 15, provided
// `previous` did, and fit the four bits the fine value reserves for each.
int dll_bit_length(unsigned x, int previous) {
  if (x == 0) return 0;
  if (x >= 0x8000) return previous;
  int n = 0;
  while (x != 0) {
    ++n;
    x >>= 1;
  }
  return n;
}

// Measures nothing: the delay is the constant 2, which is also the result. The mode register is
// overwritten as a whole, setting the same bit 0 that dllBypassDLL switches.
int Chip::dllDetermineAndSetDemodulationDelay() {
  write1(kRegDemodDelay, 0x02);
  write1(kRegDllMode, 0x01);
  return 2;
}

void Chip::dllResetDemodulationDelay() { write1(kRegDemodDelay, 0x00); }

// Ending the bypass also runs a full initialisation, so a call with flag 0 blocks for the lock's
// measurement waits, while a non-zero flag only sets one bit.
int Chip::dllBypassDLL(int flag) {
  if (flag != 0) {
    modify(kRegDllMode, 0x01, 0x01);
  } else {
    modify(kRegDllMode, 0x01, 0x00);
    dllInitialize();
  }
  return 0;
}

// The in-progress flag makes the lock store its fresh average instead of blending it with the
// previous fine value. It has to be cleared on each exit, or later locks would never blend.
int Chip::dllInitialize() {
  timing.dllInitInProgress = true;
  const uint8_t d = read1(kRegModDivider);
  uint8_t r84, rac;
  switch (d) {
    // For the accepted dividers r84 equals 4 * (d + 1) - 1, for example 0x1F for d = 7. These are
    // the same dividers that lock_wait_us knows; a divider added here needs a wait there too.
    case 0x00: r84 = 0x03; rac = 0x73; break;
    case 0x01: r84 = 0x07; rac = 0x77; break;
    case 0x03: r84 = 0x0F; rac = 0x77; break;
    case 0x07: r84 = 0x1F; rac = 0x77; break;
    case 0x0F: r84 = 0x3F; rac = 0x77; break;
    case 0x1F: r84 = 0x7F; rac = 0x77; break;
    default:
      timing.dllInitInProgress = false;
      return -1;
  }
  write1(kRegDllSetting, r84);
  write1(kRegDllSetting2, rac);
  dllLockAutomatically();
  timing.dllInitInProgress = false;
  return 0;
}

// Collects up to 10 locked measurements in at most 100 attempts and programs their average.
// Returns -1, with no register written, when sequencer bit 7 is set or the divider has no wait
// time.
int Chip::dllLockAutomatically() {
  const uint8_t sequencer = read1(kRegSequencer);
  emit("1\n");
  if ((sequencer & 0x80) != 0) return -1;
  const bool pn = (sequencer & 0xC0) == 0x40;
  // Refused before anything is changed: a divider without a measurement
  // time would leave the sequencer in its lock configuration.
  const uint8_t d = read1(kRegModDivider);
  // Taken from the original divider, before the code below changes that register for the
  // measurement.
  const unsigned wait = lock_wait_us(d);
  if (wait == 0) return -1;

  write1(kRegSequencer, static_cast<uint8_t>(sequencer & ~0x30));
  emit("2\n");
  // The integration and first-row registers get fixed values for the measurement, so their current
  // contents must be read before those writes.
  std::array<uint8_t, 4> integration{};
  read(kRegIntegration, integration);
  emit("3\n");
  write(kRegIntegration, std::array<uint8_t, 4>{0x00, 0x01, 0x00, 0x00});
  emit("4\n");
  const uint8_t first_row = read1(kRegFirstRow);
  write1(kRegFirstRow, 0x76);
  emit("5\n");
  emit("6\n");
  // Unless the sequencer's top two bits are 01, the lock runs at half the divider value, for
  // example 3 for d = 7. Zero cannot be halved, so it uses divider 1 together with bit 4 of the
  // delay register. The restore at the end tests the same `pn` and `d`.
  if (!pn) {
    if (d == 0) {
      modify(kRegDemodDelay, 0x10, 0x10);
      write1(kRegModDivider, 1);
    } else {
      write1(kRegModDivider, static_cast<uint8_t>(d >> 1));
    }
  }
  emit("7\n");
  write(kRegDllLockConfig, std::array<uint8_t, 6>{0x18, 0xFF, 0x25, 0x7F, 0x00, 0x01});
  emit("8\n");
  write1(kRegDllMode, 0x00);
  emit("9\n");

  struct Sample {
    int fine, coarse;
  };
  std::vector<Sample> samples;
  // Kept across attempts, because a reading with its top bit set reuses the width from the
  // previous locked attempt.
  int bl_w = 0, bl_a = 0;
  for (int attempt = 1; attempt <= kLockAttempts && static_cast<int>(samples.size()) < kLockTarget; ++attempt) {
    write1(kRegDllStart, 0x01);
    emit("10\n");
    wait_us(wait);
    const uint8_t status = read1(kRegDllStatus);
    emit("11\n");
    // Both low status bits must be set; a status of 0x01 or 0x02 adds no sample and uses up the
    // attempt.
    if ((status & 0x03) == 0x03) {
      std::array<uint8_t, 6> m{};
      read(kRegDllMeasure, m);
      bl_w = dll_bit_length(static_cast<unsigned>(m[0] * 256 + m[1]), bl_w);
      bl_a = dll_bit_length(static_cast<unsigned>(m[2] * 256 + m[3]), bl_a);
      // Packs the fine value as m[4] in the high byte and one width in each low nibble. With m[4]
      // = 1 and widths 5 and 7 it is 256 + 80 + 7 = 343, or 0x0157.
      const Sample s{m[4] * 256 + bl_w * 16 + bl_a, m[5]};
      samples.push_back(s);
      emitf("dll_fine_ctrl_ext: 0x%04X (%d)\ndll_coarse_ctrl_ext: 0x%02X (%d)\n", s.fine, s.fine, s.coarse,
            s.coarse);
      emitf("INFO: DLL locked and matched %d times after a total of %d attempt(s).\n",
            static_cast<int>(samples.size()), attempt);
    } else if (attempt == kLockAttempts) {
      // Earlier attempts may still have locked, so up to nine samples can exist here, and the
      // averaging below uses them.
      emit("WARNING: DLL locking failed (max. no. of loops reached).\n");
    }
  }
  write(0xAA, std::array<uint8_t, 2>{0x00, 0x00});
  emit("12\n");

  // The coarse mean divides by the target number of locks, also when fewer
  // were collected.
  int coarse_sum = 0;
  for (const Sample &s : samples) coarse_sum += s.coarse;
  // Adding 0.5 before truncating rounds to nearest: seven samples of 5 and three of 6 sum to 53,
  // and 5.3 becomes 5.
  const int coarse = static_cast<int>(std::trunc(coarse_sum / static_cast<double>(kLockTarget) + 0.5));
  int fine_sum = 0, matching = 0;
  // Fine values are averaged only over samples whose coarse value equals the rounded mean. If none
  // does, the average is 0 and the division is avoided.
  for (const Sample &s : samples)
    if (s.coarse == coarse) {
      fine_sum += s.fine;
      ++matching;
    }
  const int fine_avg = matching > 0 ? static_cast<int>(std::trunc(fine_sum / static_cast<double>(matching) + 0.5)) : 0;
  for (const Sample &s : samples) {
    if (s.coarse < coarse)
      emitf("INFO: Coarse value below average. Difference to average for fine value: %d\n", s.fine - fine_avg);
    else if (s.coarse > coarse)
      emitf("INFO: Coarse value above average. Difference to average for fine value: %d\n", s.fine - fine_avg);
  }
  int fine = fine_avg;
  // Outside initialisation, an unchanged coarse value lets the old fine value count with weight
  // 0.75 against 1 for the new one. An old 200 and a new 207 give (150 + 207) / 1.75 = 204.
  if (!timing.dllInitInProgress && coarse == timing.coarseCtrlExt)
    fine = static_cast<int>(std::trunc((timing.fineCtrlExt * 0.75 + fine_avg) / 1.75 + 0.5));
  timing.fineCtrlExt = static_cast<uint16_t>(fine);
  timing.coarseCtrlExt = static_cast<uint8_t>(coarse);

  // The fine value goes out high byte first, with only bits 8 and 9 kept in that byte: 0x0157 is
  // sent as 0x01, 0x57.
  write(kRegDllControl, std::array<uint8_t, 3>{static_cast<uint8_t>((fine >> 8) & 3), static_cast<uint8_t>(fine),
                                               static_cast<uint8_t>(coarse)});
  write1(kRegDllMode, 0x04);
  write(kRegIntegration, integration);
  write1(kRegFirstRow, first_row);
  if (!pn) {
    write1(kRegModDivider, d);
    if (d == 0) modify(kRegDemodDelay, 0x10, 0x00);
  }
  // Written last, so the saved sequencer value returns only after the other borrowed registers
  // hold their old contents.
  write1(kRegSequencer, sequencer);
  return 0;
}

int Chip::dllEnablePreheat(int flag) {
  modify(kRegPreheat, 0x08, flag != 0 ? 0x08 : 0);
  return 0;
}

// Only records the flag that isIlluminationEnabled reports; no register is written here.
int Chip::illumination(bool on) {
  timing.illuminationEnabled = on ? 1 : 0;
  return 0;
}

// Registers hold the value minus one: index 3 with value 100 clears skip bit 3 and writes 99 to
// 0xB0. Zero cannot be stored that way, so it sets the skip bit instead, or returns -1 where
// `can_skip` is false.
int Chip::flimSetDelay(int index, unsigned value) {
  if (index < 1 || index > 7) return -1;
  const auto v = static_cast<uint16_t>(value);
  if (index == 1) timing.flimFlashWidth = v;
  const bool can_skip = (config.partType != 1 && config.partType != 3) || config.icVersion > 2;
  const auto bit = static_cast<uint8_t>(1u << index);
  if (v != 0) {
    if (can_skip) modify(kRegSkip, bit, 0);
    write16(kFlimRegs[index], v - 1u);
    return 0;
  }
  if (!can_skip) return -1;
  modify(kRegSkip, bit, bit);
  return 0;
}

// Returns the register value, not the count: 10 gives 9, while 0 and 1 both give 0. The count
// itself is kept in 16 bits for flimGetRepetitions.
unsigned Chip::flimSetRepetitions(unsigned count) {
  timing.flimRepetitions = static_cast<uint16_t>(count);
  const unsigned written = timing.flimRepetitions != 0 ? timing.flimRepetitions - 1u : 0u;
  write16(kRegRepetitions, written);
  return written;
}

void Chip::flimSkip(int bit, bool set) {
  if (bit < 0 || bit > 7) return;
  const auto mask = static_cast<uint8_t>(1u << bit);
  modify(kRegSkip, mask, set ? mask : 0);
}

// Picoseconds in 32 bits: the slowest modulation clocks (periods up to
// 333 ns) do not fit the 16 bits of a step count.
unsigned Chip::flimGetStep() {
  const double ps = tModClk() * 1000.0;
  // The range test precedes the cast because converting an out-of-range double is undefined; NaN
  // fails the comparisons and gives 0.
  return ps > 0.0 && ps < 4294967295.0 ? static_cast<unsigned>(ps) : 0u;
}

}  // namespace vx::chip

using vx::chip::current;

extern "C" {

// The device address is ignored in these calls. The first VX_GUARDED argument is what the caller
// gets if the body throws.
VEXIL_API int dllDetermineAndSetDemodulationDelay(int /*deviceAddress*/) {
  return VX_GUARDED(2, { return current().dllDetermineAndSetDemodulationDelay(); });
}
VEXIL_API void dllResetDemodulationDelay(int /*deviceAddress*/) {
  VX_GUARDED_VOID({ current().dllResetDemodulationDelay(); });
}
VEXIL_API int dllBypassDLL(int flag, int /*deviceAddress*/) { return VX_GUARDED(0, { return current().dllBypassDLL(flag); }); }
VEXIL_API int dllInitialize(int /*deviceAddress*/) { return VX_GUARDED(-1, { return current().dllInitialize(); }); }
VEXIL_API int dllLockAutomatically(int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return current().dllLockAutomatically(); });
}
VEXIL_API int dllEnablePreheat(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(0, { return current().dllEnablePreheat(flag); });
}
VEXIL_API uint8_t dllGetCoarseCtrlExt(void) { return VX_GUARDED(uint8_t{0}, { return current().timing.coarseCtrlExt; }); }
VEXIL_API uint16_t dllGetFineCtrlExt(void) { return VX_GUARDED(uint16_t{0}, { return current().timing.fineCtrlExt; }); }

VEXIL_API int illuminationEnable(void) { return VX_GUARDED(0, { return current().illumination(true); }); }
VEXIL_API int illuminationDisable(void) { return VX_GUARDED(0, { return current().illumination(false); }); }
VEXIL_API int isIlluminationEnabled(void) { return VX_GUARDED(0, { return current().timing.illuminationEnabled; }); }

VEXIL_API int flimSetDelay(int index, unsigned value) {
  return VX_GUARDED(-1, { return current().flimSetDelay(index, value); });
}
// These named setters fix the index: width 1, delay 2, T1 to T4 3 to 6, TREP 7. The order must
// match kFlimRegs.
VEXIL_API int flimSetFlashWidth(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(1, value); }); }
VEXIL_API int flimSetFlashDelay(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(2, value); }); }
VEXIL_API int flimSetT1(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(3, value); }); }
VEXIL_API int flimSetT2(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(4, value); }); }
VEXIL_API int flimSetT3(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(5, value); }); }
VEXIL_API int flimSetT4(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(6, value); }); }
VEXIL_API int flimSetTREP(unsigned value) { return VX_GUARDED(-1, { return current().flimSetDelay(7, value); }); }
VEXIL_API unsigned flimSetRepetitions(unsigned count) {
  return VX_GUARDED(0u, { return current().flimSetRepetitions(count); });
}
VEXIL_API uint16_t flimGetRepetitions(void) { return VX_GUARDED(uint16_t{0}, { return current().timing.flimRepetitions; }); }
VEXIL_API uint16_t flimGetFlashWidth(void) { return VX_GUARDED(uint16_t{0}, { return current().timing.flimFlashWidth; }); }
VEXIL_API void flimSetSkip(int bit) { VX_GUARDED_VOID({ current().flimSkip(bit, true); }); }
VEXIL_API void flimResetSkip(int bit) { VX_GUARDED_VOID({ current().flimSkip(bit, false); }); }
VEXIL_API unsigned flimGetStep(void) { return VX_GUARDED(0u, { return current().flimGetStep(); }); }

}  // extern "C"
