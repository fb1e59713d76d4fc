// The two transport tables: the one USB transport over libusb and over the
// in-process virtual cameras, and its process-wide settings.
#include "transport/usb_ll.h"

#include <atomic>

#include "transport/ll_slots.h"

namespace {
std::atomic<int> g_libusb_level{0};

// The slots of the table over the backend `B`.
template <vx::transport::Backend &(*B)()>
struct Slots {
  static constexpr auto init = &vx::usb::init;
  static constexpr auto uninit = &vx::usb::uninit;
  static constexpr auto set_debug = &vx::usb::set_debug;
  static vexil_ll_t *dev_open(vexil_ll_t *ll) { return vx::usb::dev_open(B(), ll); }
  // Only descriptor 0 is accepted, which means: open by location.
  static vexil_ll_t *dev_open_by_fd(vexil_ll_t *ll) { return vx::usb::dev_open(B(), ll); }
  static constexpr auto dev_close = &vx::usb::dev_close;
  static int dev_list(vexil_ll_t *ll_list, int num) { return vx::usb::dev_list(B(), ll_list, num); }
  static constexpr auto exe_cmd = &vx::usb::exe_cmd;
  static constexpr auto check_last_cmd = &vx::usb::check_last_cmd;
  static constexpr auto cap_abort = &vx::usb::cap_abort;
  static constexpr auto cap_start = &vx::usb::cap_start;
  static constexpr auto cap_stop = &vx::usb::cap_stop;
  static constexpr auto dev_reset = &vx::usb::dev_reset;
  static constexpr auto reg_write = &vx::usb::reg_write;
  static constexpr auto reg_read = &vx::usb::reg_read;
  static constexpr auto param_set = &vx::usb::param_set;
  static constexpr auto param_get = &vx::usb::param_get;
};

using UsbSlots = Slots<vx::transport::libusb_backend>;
using VcamSlots = Slots<vx::transport::vcam_backend>;

}  // namespace

namespace vx::usb {

int libusb_level_for(int library_level) {
  switch (library_level) {
    case 0:
    case 1: return 4;  // debug
    case 2: return 3;  // info
    case 3: return 2;  // warning
    case 4: return 1;  // error
    default: return 0; // none
  }
}

int remembered_libusb_level() { return g_libusb_level.load(std::memory_order_relaxed); }

uint8_t init() { return 1; }
void uninit() {}
void set_debug(int level) { g_libusb_level.store(libusb_level_for(level), std::memory_order_relaxed); }

}  // namespace vx::usb

extern "C" VEXIL_API const vexil_ll_ops_t ll_op_usb = VX_LL_SLOT_TABLE(UsbSlots);
extern "C" VEXIL_API const vexil_ll_ops_t ll_op_vcam = VX_LL_SLOT_TABLE(VcamSlots);

namespace vx::usb {

transport::Backend &backend_for(const vexil_ll_ops_t *ops) {
  return ops == &ll_op_vcam ? transport::vcam_backend() : transport::libusb_backend();
}

}  // namespace vx::usb
