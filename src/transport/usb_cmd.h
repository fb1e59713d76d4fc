// The camera's command channel on endpoint 0: request codes, and the
// pieces that the connection and capture parts of the USB transport build
// their commands from.
#pragma once

#include <chrono>
#include <cstdint>

#include "vexil.h"

namespace vx::usb {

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

inline constexpr int kCommandTimeoutMs = 1000;
inline constexpr int kStatusBlockSize = 63;

// How long a camera may go on answering busy before a command is given up.
inline constexpr std::chrono::milliseconds kBusyLimit{30000};

// The acknowledgement check with an explicit bound on busy answers.
uint8_t acknowledged(vexil_ll_t *ll, uint8_t req, uint8_t val, std::chrono::milliseconds busy_limit);

// A host-to-camera command followed by its acknowledgement check.
uint8_t command(vexil_ll_t *ll, uint8_t req, uint16_t val, void *data, int len);

// The reset command (request 0xC0, value 0) for `target`; the
// acknowledgement is checked only when `acknowledge` is set. The caller
// logs the reset.
uint8_t reset_command(vexil_ll_t *ll, uint8_t target, bool acknowledge);

}  // namespace vx::usb
