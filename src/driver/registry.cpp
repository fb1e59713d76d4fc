// The fixed registry of chip drivers, chosen by the product text's chip code.
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

vexil_drv_t g_registry[] = {
    {"TI OP8241 chip driver", "T0", &g_vexil_driver_op_ti, nullptr, nullptr},
    {"EPC chip driver", "E1", &g_vexil_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E2", &g_vexil_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E3", &g_vexil_driver_op_epc, nullptr, nullptr},
};

}  // namespace

extern "C" VEXIL_API vexil_drv_t *vexil_drv_find(vexil_dev_t *dev) {
  if (dev == nullptr) return nullptr;
  // The product field is 32 bytes and may lack a terminator.
  char product[sizeof dev->product + 1] = {};
  std::memcpy(product, dev->product, sizeof dev->product);
  char family[17] = {}, code[17] = {}, version[17] = {};
  if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", family, code, version) < 3) return nullptr;
  for (vexil_drv_t &row : g_registry) {
    if (std::strcmp(code, row.code) == 0) {
      VX_DBG("[%s]  find driver for device %s : %s\n", "vexil_drv_find", product, row.name);
      return &row;
    }
  }
  return nullptr;
}
