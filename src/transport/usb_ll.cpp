// The USB transport table and its process-wide settings.
#include "transport/usb_ll.h"

#include <atomic>

namespace {
std::atomic<int> g_libusb_level{0};
}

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

extern "C" VEXIL_API const vexil_ll_ops_t ll_op_usb = {
    vx::usb::init,      vx::usb::uninit,        vx::usb::set_debug,  vx::usb::dev_open,
    vx::usb::dev_open_by_fd, vx::usb::dev_close, vx::usb::dev_list,  vx::usb::exe_cmd,
    vx::usb::check_last_cmd, vx::usb::cap_abort, vx::usb::cap_start, vx::usb::cap_stop,
    vx::usb::dev_reset, vx::usb::reg_write,     vx::usb::reg_read,   vx::usb::param_set,
    vx::usb::param_get,
};
