// The library's shared colormap, created by vexil_init.
#pragma once

namespace vx::output {

void shared_cmap_init(int entries);
void shared_cmap_uninit();

}  // namespace vx::output
