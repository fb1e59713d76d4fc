#include "core/guard.h"

#include "core/log.h"

namespace vx {

void report_escaped(const char *fn, const char *what) noexcept {
  try {
    VX_ERR("[%s] internal error: %s\n", fn != nullptr ? fn : "?", what != nullptr ? what : "?");
  } catch (...) {
    // Logging itself failed (no memory): the failure value still reaches the caller.
  }
}

}  // namespace vx
