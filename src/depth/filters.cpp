// Image filters of the distance image.
#include "depth/depth.h"

namespace vx::depth {
void image_filters(DepthState &, std::span<uint16_t>) {}
}  // namespace vx::depth
