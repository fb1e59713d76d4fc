// Names of the capture error codes.
#pragma once

namespace vx::core {

// "VEXIL_ERR_CAP_TIMEOUT", "OK", ...; "**UNKNOWN**" for other codes.
const char *error_name(int code) noexcept;

}  // namespace vx::core
