// Placeholder until the colormap module lands: nothing to create.
#include "output/shared_cmap.h"

namespace vx::output {
void shared_cmap_init(int) {}
void shared_cmap_uninit() {}
}  // namespace vx::output
