// The library's shared colormap, created by vexil_init and used by
// vexil_cmap_float and the pseudo-colour point cloud.
#pragma once

#include <mutex>

#include "vexil.h"

namespace vx::output {

void shared_cmap_init(int entries);
void shared_cmap_uninit();

// Exclusive use of the shared colormap for the guard's lifetime: a caller
// sets the range and maps its pixels without another thread changing the
// range (or releasing the table) in between.
class SharedCmapAccess {
 public:
  SharedCmapAccess();
  vx_cmap_t &cmap() { return *cmap_; }

 private:
  std::unique_lock<std::mutex> lock_;
  vx_cmap_t *cmap_;
};

}  // namespace vx::output
