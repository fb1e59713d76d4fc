// Grayscale and FLIM flat-field correction.
#include "depth/depth.h"

namespace vx::depth {
void gray_corrections(DepthState &, std::span<uint16_t>) {}
}  // namespace vx::depth
