// The shared colormap and vexil_cmap_float, which colours distance images
// with it.
#include "output/shared_cmap.h"

#include <cstring>

#include "core/guard.h"
#include "output/float_to_int.h"

namespace {

std::mutex g_shared_mutex;
vx_cmap_t g_shared{0, 0, 256, 0.0f, 0.0f, nullptr};  // guarded by g_shared_mutex

// Distances in meters to the colormap's millimetres, as the C cast of the
// single-precision product would give.
int millimetres(float meters) { return vx::output::trunc_to<int>(meters * 1000.0f); }

}  // namespace

namespace vx::output {

void shared_cmap_init(int entries) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  vx_cmap_uninit(&g_shared);
  vx_cmap_init(&g_shared, entries);
}

void shared_cmap_uninit() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  vx_cmap_uninit(&g_shared);
}

SharedCmapAccess::SharedCmapAccess() : lock_(g_shared_mutex), cmap_(&g_shared) {}

}  // namespace vx::output

extern "C" VEXIL_API int vexil_cmap_float(void *out, int out_size, const float *dist, int n, int format,
                                          float min_m, float max_m) {
  return VX_GUARDED(0, {
    vx::output::SharedCmapAccess access;
    vx_cmap_t &cmap = access.cmap();
    vx_cmap_set_range(&cmap, millimetres(min_m), millimetres(max_m));
    if (out == nullptr || dist == nullptr || n <= 0 || out_size <= 0) return 0;
    auto *bytes = static_cast<uint8_t *>(out);
    if (format == VEXIL_CMAP_PACKED) {
      const int count = n < out_size / 4 ? n : out_size / 4;
      for (int i = 0; i < count; ++i) {
        const uint32_t color = vx_cmap_get_color(&cmap, millimetres(dist[i]));
        std::memcpy(bytes + 4 * i, &color, sizeof color);  // `out` need not be aligned
      }
      return count;
    }
    if (format != VEXIL_CMAP_RGB && format != VEXIL_CMAP_BGR) return 0;
    const int count = n < out_size / 3 ? n : out_size / 3;
    const int first = format == VEXIL_CMAP_RGB ? 0 : 2;  // byte index of red
    for (int i = 0; i < count; ++i) {
      const uint32_t color = vx_cmap_get_color(&cmap, millimetres(dist[i]));
      uint8_t *px = bytes + 3 * i;
      px[first] = static_cast<uint8_t>(color);
      px[1] = static_cast<uint8_t>(color >> 8);
      px[2 - first] = static_cast<uint8_t>(color >> 16);
    }
    return count;
  });
}
