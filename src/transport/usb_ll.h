// The USB transport: the functions behind the slots of ll_op_usb.
#pragma once

#include "transport/ll_slots.h"
#include "vexil.h"

namespace vx::usb {

// Library log level -> libusb log level (0 none .. 4 debug).
int libusb_level_for(int library_level);
// The level set_debug remembered for the next libusb context.
int remembered_libusb_level();

VX_LL_DECLARE_SLOTS()

}  // namespace vx::usb
