// The shared colormap and vexil_cmap_float, which colours distance images
// with it.
#include "output/shared_cmap.h"

#include <climits>

#include "core/arg_check.h"
#include "core/guard.h"
#include "output/cmap_lookup.h"

namespace {

using vx::output::millimetres;

// Not recursive: a thread that holds a SharedCmapAccess must let it go before it calls
// shared_cmap_init, shared_cmap_uninit or vexil_cmap_float, or it deadlocks.
std::mutex g_shared_mutex;
vx_cmap_t g_shared{0, 0, 256, 0.0f, 0.0f, nullptr};  // guarded by g_shared_mutex

}  // namespace

namespace vx::output {

void shared_cmap_init(int entries) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  // Teardown and rebuild share one lock, so no SharedCmapAccess sees the map between them.
  vx_cmap_uninit(&g_shared);
  vx_cmap_init(&g_shared, entries);
}

void shared_cmap_uninit() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  vx_cmap_uninit(&g_shared);
}

// The lock is held for the object's lifetime; don't keep the map's reference beyond it.
SharedCmapAccess::SharedCmapAccess() : lock_(g_shared_mutex), cmap_(&g_shared) {}

}  // namespace vx::output

// Returns the number of pixels coloured, limited to whole pixels that fit: 10 bytes of RGB output
// hold 10 / 3 = 3, even for n = 5. The range is set before the null, empty and format checks, so a
// call that returns 0 there still changes the range for later users of the shared map.
extern "C" VEXIL_API int vexil_cmap_float(void *out, int out_size, const float *dist, int n, int format,
                                          float min_m, float max_m) {
  return VX_GUARDED(0, {
    static const char *const kName = "vexil_cmap_float";
    if (!vx::core::in_range(kName, "out_size", out_size, 0, INT_MAX) || !vx::core::in_range(kName, "n", n, 0, INT_MAX))
      return 0;
    vx::output::SharedCmapAccess access;
    vx_cmap_t &cmap = access.cmap();
    vx_cmap_set_range(&cmap, millimetres(min_m), millimetres(max_m));
    if (out == nullptr || dist == nullptr || n <= 0 || out_size <= 0) return 0;
    if (format != VEXIL_CMAP_PACKED && format != VEXIL_CMAP_RGB && format != VEXIL_CMAP_BGR) return 0;
    const int per = format == VEXIL_CMAP_PACKED ? 4 : 3;
    const int count = n < out_size / per ? n : out_size / per;
    const vx::output::Layout layout = format == VEXIL_CMAP_PACKED ? vx::output::Layout::packed
                                      : format == VEXIL_CMAP_RGB  ? vx::output::Layout::rgb
                                                                  : vx::output::Layout::bgr;
    vx::output::ColorLookup(&cmap).write(dist, count, layout, static_cast<uint8_t *>(out));
    return count;
  });
}
