// The camera's command channel on the wire, whatever transport carries it:
// request codes, the setup packet of a class request on endpoint 0, the
// status block that acknowledges a command, the register request head and
// the little-endian fields they are made of.
#pragma once

#include <cstdint>
#include <span>

#include "platform/byte_order.h"
#include "vexil.h"

namespace vx::wire {

// Request codes.
inline constexpr uint8_t kReqStatus = 0xB0;
inline constexpr uint8_t kReqControl = 0xC0;
inline constexpr uint8_t kReqSensor = 0xC2;

// Values of kReqControl.
inline constexpr uint16_t kCtlReset = 0;
inline constexpr uint16_t kCtlParamWrite = 3;
inline constexpr uint16_t kCtlParamRead = 4;
// Values of kReqSensor.
inline constexpr uint16_t kSenRegWrite = 0;
inline constexpr uint16_t kSenRegRead = 1;
inline constexpr uint16_t kSenCaptureStart = 4;
inline constexpr uint16_t kSenCaptureStop = 5;

inline constexpr uint8_t kCaptureStopByte = 0xC2;  // the stop command's one data byte

inline constexpr int kCommandTimeoutMs = 1000;
inline constexpr int kSetupSize = 8;
inline constexpr int kMaxDataStage = 0xFFFF;  // wLength is 16 bits
inline constexpr int kStatusBlockSize = 63;

inline constexpr int kRegHeadSize = 7;  // target, first register, byte count
inline constexpr int kRegBytes = 4;
inline constexpr int kRegsPerRead = 16;
inline constexpr int kParamsPerRead = 3;
inline constexpr int kWireParamSize = 20;
static_assert(sizeof(vexil_wire_param_t) == kWireParamSize);

using vx::le::put16;
using vx::le::put32;

// The setup packet of a class request to the endpoint, host to camera when
// `out` is set.
void fill_setup(std::span<uint8_t, kSetupSize> setup, bool out, uint8_t req, uint16_t val, uint16_t len);

// The target, first register and byte count that open register writes and
// read requests.
void put_reg_head(uint8_t *p, uint8_t target, uint32_t first, uint16_t bytes);

// What a status block says about the command it should acknowledge.
enum class Ack {
  Done,          // acknowledged
  Busy,          // not yet: ask again
  Failed,        // refused, with a text
  OtherCommand,  // the block names another request or value
};
Ack decode_status(std::span<const uint8_t, kStatusBlockSize> block, uint8_t req, uint8_t val);

// The refusal text of a Failed block, terminated within `text`.
inline constexpr int kStatusTextOffset = 3;
using StatusText = char[kStatusBlockSize - kStatusTextOffset + 1];
void status_text(std::span<const uint8_t, kStatusBlockSize> block, StatusText &text);

// A transfer result (data bytes moved, or a libusb error number) that must
// be exactly `len`; anything else logs "exe usb cmd failed" under `name`.
bool moved_exactly(const char *name, int result, int len);

}  // namespace vx::wire
