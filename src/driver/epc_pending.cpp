// The EPC driver's table until the chip layer lands: every slot empty, which
// the library treats as failure and never calls.
#include "vexil.h"

extern "C" VEXIL_API const vexil_drv_ops_t g_vexil_driver_op_epc = {};
