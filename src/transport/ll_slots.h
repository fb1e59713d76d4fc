// A transport table filled in slot order from the seventeen functions of
// one namespace or class.
#pragma once

#include "vexil.h"

#define VX_LL_SLOT_TABLE(ns)                                                                            \
  {                                                                                                     \
    ns::init, ns::uninit, ns::set_debug, ns::dev_open, ns::dev_open_by_fd, ns::dev_close, ns::dev_list, \
        ns::exe_cmd, ns::check_last_cmd, ns::cap_abort, ns::cap_start, ns::cap_stop, ns::dev_reset,     \
        ns::reg_write, ns::reg_read, ns::param_set, ns::param_get,                                      \
  }
