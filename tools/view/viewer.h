// vexil view: serves a page that shows a camera live (depth through the
// shared colormap, gray, a point cloud, the stream's health) and changes its
// settings.
#pragma once

#include <string>

#include "vexil.h"

namespace vexil_cli::view {

// Streams from the open `dev` and serves the page on `bind`:`port` (0: any
// free port; the first line printed names the address) until SIGINT,
// SIGTERM or SIGHUP. Stops capture before it returns; the caller closes the
// device. Returns the exit code.
int serve_viewer(vexil_dev_t &dev, const std::string &bind, int port);

}  // namespace vexil_cli::view
