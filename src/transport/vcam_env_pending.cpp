// Placeholder until the virtual transport lands: the USB table stays default.
#include "transport/vcam_env.h"

namespace vx::ll {
void vcam_transport_init_from_env() {}
}  // namespace vx::ll
