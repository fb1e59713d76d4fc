// The library's data path prefix (default ".\"), shared by the lifecycle
// calls that set it and the device records that carry it.
#pragma once

namespace vx::core {

// The prefix as last set; lives as long as the library.
const char *path_prefix();
// Back to the default ".\" (vexil_init).
void reset_path_prefix();

}  // namespace vx::core
