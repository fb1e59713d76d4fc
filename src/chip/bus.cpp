// The sensor's register bus over the camera's register batches (target 1),
// one byte per register, and the device parameters the layer sends.
#include <algorithm>
#include <cstring>

#include "chip/chip.h"
#include "core/guard.h"
#include "platform/clock.h"

namespace vx::chip {

// Fractions of a millisecond are dropped: 1500 sleeps 1 ms, and 999 returns at once.
void wait_us(unsigned us) {
  if (us >= 1000) vx::platform::sleep_ms(us / 1000);
}

// The two range checks apply to every operation, also to those that use neither address. The
// device address is only checked; the batch calls select the sensor by target number.
int Chip::i2c(unsigned devAddress, int operation, unsigned reg, unsigned count, uint8_t *data) {
  if (devAddress > 127) {
    emit("Device address is out of range.\n");
    return -1;
  }
  if (reg > 255) {
    emit("Register address is out of range.\n");
    return -1;
  }
  const char op = static_cast<char>(operation & 0xFF);
  if (op == 'r' || op == 'w') {
    // The count travels as 16 bits and sizes the staging: a transfer stays
    // within the 256 registers.
    if (count == 0 || count > kRegisterCount || reg + count > kRegisterCount) {
      emitf("rw much data: %u\n", count);
      return -1;
    }
    if (data == nullptr) return -1;
  }
  // The batch calls carry one 32-bit word per register, so bytes are widened before a write and
  // narrowed after a read.
  std::array<uint32_t, kRegisterCount> words{};
  switch (op) {
    case 'd':
      // The caller's buffer needs room for two bytes here; count is not consulted.
      if (data != nullptr) {
        data[0] = kDeviceAddress;
        data[1] = 0xFF;
      }
      return 0;
    case 'l':
      emitf("uncompleted function : %s!\n", "<i2c device reload>");
      return 0;
    case 'r':
      if (!vexil_reg_batch_read(dev_, VEXIL_REG_TARGET_SENSOR, static_cast<int>(reg), words.data(),
                                static_cast<int>(count))) {
        emit("reg read faild!\n");
        return -1;
      }
      for (unsigned i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(words[i]);
      return 0;
    case 's':
      if (!vexil_dev_reset(dev_, 1)) {
        emit("reset sxg device failed!\n");
        return -1;
      }
      return 0;
    case 'w':
      for (unsigned i = 0; i < count; ++i) words[i] = data[i];
      if (!vexil_reg_batch_write(dev_, VEXIL_REG_TARGET_SENSOR, static_cast<int>(reg), words.data(),
                                 static_cast<int>(count))) {
        emit("reg write fail!\n");
        return -1;
      }
      return 0;
    default:
      emit("Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software reset) are "
           "allowed.\n");
      return -1;
  }
}

// The mask keeps the configured address within the 7 bits that i2c accepts.
bool Chip::read(unsigned reg, std::span<uint8_t> out) {
  return i2c(static_cast<unsigned>(config.devAddress) & 0x7F, 'r', reg, static_cast<unsigned>(out.size()),
             out.data()) == 0;
}

// A failed read returns 0, which looks the same as a register holding 0; use read where the
// difference matters.
uint8_t Chip::read1(unsigned reg) {
  uint8_t v = 0;
  read(reg, {&v, 1});
  return v;
}

// i2c takes a mutable pointer for both directions, hence the copy. It is given the original size,
// so an empty or oversized span is refused there and not sent shortened.
bool Chip::write(unsigned reg, std::span<const uint8_t> bytes) {
  std::array<uint8_t, kRegisterCount> copy{};
  const std::size_t n = std::min<std::size_t>(bytes.size(), copy.size());
  std::copy_n(bytes.begin(), n, copy.begin());
  return i2c(static_cast<unsigned>(config.devAddress) & 0x7F, 'w', reg, static_cast<unsigned>(bytes.size()),
             copy.data()) == 0;
}

bool Chip::write1(unsigned reg, uint8_t value) { return write(reg, {&value, 1}); }

// 0x402B puts 0x40 into reg and 0x2B into reg + 1.
bool Chip::write16(unsigned reg, unsigned value) {
  const std::array<uint8_t, 2> b = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return write(reg, b);
}

// With 0xC5 in the register, mask 0x30 and bits 0x20 write back 0xE5. This takes two separate bus
// transfers.
void Chip::modify(unsigned reg, uint8_t mask, uint8_t bits) {
  const uint8_t v = read1(reg);
  write1(reg, static_cast<uint8_t>((v & ~mask) | (bits & mask)));
}

bool Chip::param_set(int id, std::span<const uint8_t> value) {
  if (dev_ == nullptr) return false;
  vexil_param_t p{};
  p.param_id = static_cast<uint32_t>(id);
  // A longer value is cut to the parameter's size, not refused.
  p.param_val_len = static_cast<uint8_t>(std::min<std::size_t>(value.size(), VEXIL_PARAM_VAL_SIZE));
  std::memcpy(p.param_val, value.data(), p.param_val_len);
  return vexil_param_batch_set(dev_, &p, 1) != 0;
}

bool Chip::param_get(int id, vexil_param_t &out) {
  out = vexil_param_t{};
  out.param_id = static_cast<uint32_t>(id);
  if (dev_ == nullptr) return false;
  if (vexil_param_batch_get(dev_, &out, 1) != 0) {
    // The length comes from the device; the clamp keeps readers of param_val inside the array. On
    // failure the length is 0, so there is nothing to read.
    out.param_val_len = std::min<uint8_t>(out.param_val_len, VEXIL_PARAM_VAL_SIZE);
    return true;
  }
  out.param_val_len = 0;
  return false;
}

}  // namespace vx::chip

// A null outer pointer is passed on as null data, which reads and writes answer with -1.
extern "C" VEXIL_API int i2c(unsigned deviceAddress, int operation, unsigned registerAddress, unsigned count,
                             unsigned char **data) {
  return VX_GUARDED(-1, {
    return vx::chip::current().i2c(deviceAddress, operation, registerAddress, count,
                                   data != nullptr ? *data : nullptr);
  });
}
