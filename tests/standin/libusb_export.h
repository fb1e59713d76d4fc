// The real libusb.h, with every function it declares exported from the
// stand-in (the library is built with hidden visibility by default).
#pragma once

#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop
