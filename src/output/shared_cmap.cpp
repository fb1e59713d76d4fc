// The shared colormap and vexil_cmap_float, which colours distance images
// with it.
#include "output/shared_cmap.h"

#include <climits>
#include <cstring>

#include "core/arg_check.h"
#include "core/guard.h"
#include "output/cmap_lookup.h"

namespace {

using vx::output::millimetres;

// Held through each init and uninit and for the whole life of a SharedCmapAccess, which can span a
// full image. It is not recursive, so a thread that holds an access must not call the functions
// here that take it again, or it deadlocks.
std::mutex g_shared_mutex;
// The first shared_cmap_init hands this initial value to vx_cmap_uninit, so it must remain
// something that call accepts.
vx_cmap_t g_shared{0, 0, 256, 0.0f, 0.0f, nullptr};  // guarded by g_shared_mutex

}  // namespace

namespace vx::output {

void shared_cmap_init(int entries) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  // The old map goes first, under the same lock as the new one, so a repeated init replaces it and
  // no access sees the state in between.
  vx_cmap_uninit(&g_shared);
  vx_cmap_init(&g_shared, entries);
}

void shared_cmap_uninit() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  vx_cmap_uninit(&g_shared);
}

SharedCmapAccess::SharedCmapAccess() : lock_(g_shared_mutex), cmap_(&g_shared) {}

}  // namespace vx::output

// The range set here stays in the shared map after the call, even when a null buffer then ends it
// with 0. The colour point cloud sets no range of its own and works with what was left. The result
// counts pixels, not bytes.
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
    auto *bytes = static_cast<uint8_t *>(out);
    const vx::output::ColorLookup color_of(&cmap);
    uint32_t colors[vx::output::ColorLookup::kBlock];
    if (format == VEXIL_CMAP_PACKED) {
      // Whole pixels only: with n = 100 and out_size = 10 this gives 2, and the last two bytes
      // stay untouched.
      const int count = n < out_size / 4 ? n : out_size / 4;
      for (int i0 = 0; i0 < count; i0 += vx::output::ColorLookup::kBlock) {
        const int m = count - i0 < vx::output::ColorLookup::kBlock ? count - i0 : vx::output::ColorLookup::kBlock;
        color_of.colors_of(dist + i0, m, colors);
        std::memcpy(bytes + 4 * static_cast<int64_t>(i0), colors, 4 * static_cast<std::size_t>(m));  // `out` need not be aligned
      }
      return count;
    }
    if (format != VEXIL_CMAP_RGB && format != VEXIL_CMAP_BGR) return 0;
    const int count = n < out_size / 3 ? n : out_size / 3;
    // Blue first: swap the two outer bytes of the packed colour.
    const bool bgr = format == VEXIL_CMAP_BGR;
    for (int i0 = 0; i0 < count; i0 += vx::output::ColorLookup::kBlock) {
      const int m = count - i0 < vx::output::ColorLookup::kBlock ? count - i0 : vx::output::ColorLookup::kBlock;
      color_of.colors_of(dist + i0, m, colors);
      if (bgr)
        for (int i = 0; i < m; ++i)
          colors[i] = (colors[i] & 0xFF00u) | (colors[i] >> 16 & 0xFFu) | (colors[i] & 0xFFu) << 16;
      // Four pixels as three 32-bit words, then the rest byte by byte.
      uint8_t *px = bytes + 3 * static_cast<int64_t>(i0);
      int i = 0;
      for (; i + 4 <= m; i += 4) {
        // The words rely on little-endian order and a zero top byte in each colour. With 0x030201
        // and 0x060504 first, words[0] is 0x04030201, stored as 01 02 03 04, and words[1] starts
        // with 05 06.
        const uint32_t *c = colors + i;
        const uint32_t words[3] = {c[0] | c[1] << 24, c[1] >> 8 | c[2] << 16, c[2] >> 16 | c[3] << 8};
        std::memcpy(px + 3 * i, words, sizeof words);
      }
      // Copies three bytes for each of the up to three pixels left, so nothing lands past the last
      // pixel.
      for (; i < m; ++i) std::memcpy(px + 3 * i, &colors[i], 3);
    }
    return count;
  });
}
