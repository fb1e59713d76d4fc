// Internal side of the transport dispatch: which table serves handles that
// have none of their own yet (listing, first open).
#pragma once

#include "vexil.h"

namespace vx::ll {

const vexil_ll_ops_t *default_ops();
// Makes `ops` the default table (null restores the USB table).
void set_default_ops(const vexil_ll_ops_t *ops);

}  // namespace vx::ll
