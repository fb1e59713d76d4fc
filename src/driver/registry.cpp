// The fixed registry of chip drivers, chosen by the product text's chip code.
#include <cstdio>
#include <cstring>

#include "core/guard.h"
#include "core/log.h"
#include "driver/driver.h"

namespace {

using Factory = std::unique_ptr<vx::driver::Driver> (*)();

// The exported face of the registry: rows handed out by vexil_drv_find. They
// serve no device, so `dev` and `priv` stay null; the library never writes them.
vexil_drv_t g_registry[] = {
    {"TI OP8241 chip driver", "T0", &g_vexil_driver_op_ti, nullptr, nullptr},
    {"EPC chip driver", "E1", &g_vexil_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E2", &g_vexil_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E3", &g_vexil_driver_op_epc, nullptr, nullptr},
};

// The instance factory of each row, in the same order.
constexpr Factory kFactories[] = {
    vx::driver::make_ti_driver,
    vx::driver::make_epc_driver,
    vx::driver::make_epc_driver,
    vx::driver::make_epc_driver,
};
static_assert(std::size(kFactories) == std::size(g_registry));

}  // namespace

namespace vx::driver {

const vexil_drv_t *find_row(const char (&product_field)[32]) {
  // The product field may lack a terminator.
  char product[sizeof product_field + 1] = {};
  std::memcpy(product, product_field, sizeof product_field);
  char family[17] = {}, code[17] = {}, version[17] = {};
  if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", family, code, version) < 3) return nullptr;
  for (const vexil_drv_t &row : g_registry) {
    if (std::strcmp(code, row.code) == 0) {
      VX_DBG("[%s]  find driver for device %s : %s\n", "vexil_drv_find", product, row.name);
      return &row;
    }
  }
  return nullptr;
}

std::unique_ptr<Driver> create(const vexil_drv_t &row) {
  for (std::size_t i = 0; i < std::size(g_registry); ++i)
    if (&g_registry[i] == &row) return kFactories[i]();
  return nullptr;
}

}  // namespace vx::driver

extern "C" VEXIL_API vexil_drv_t *vexil_drv_find(vexil_dev_t *dev) {
  return VX_GUARDED(static_cast<vexil_drv_t *>(nullptr), {
    if (dev == nullptr) return static_cast<vexil_drv_t *>(nullptr);
    return const_cast<vexil_drv_t *>(vx::driver::find_row(dev->product));
  });
}
