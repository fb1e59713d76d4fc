// Selection of the in-process virtual transport from the environment.
#pragma once

namespace vx::ll {

// Called by vexil_init: when VEXIL_VCAM names virtual cameras, makes the
// virtual transport the default table.
void vcam_transport_init_from_env();

}  // namespace vx::ll
