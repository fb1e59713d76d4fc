// Colour tables on a jet-like scale and the value-to-colour lookups.
#include <cstdint>
#include <memory>
#include <new>

#include "core/guard.h"
#include "output/cmap_lookup.h"
#include "output/float_to_int.h"
#include "vexil.h"

namespace {

using vx::output::ColorLookup;
constexpr int kSaturated = ColorLookup::kSaturated;
constexpr int kAdcOverflow = ColorLookup::kAdcOverflow;
constexpr uint32_t kSaturatedColor = ColorLookup::kSaturatedColor;
constexpr uint32_t kAdcOverflowColor = ColorLookup::kAdcOverflowColor;
constexpr uint32_t kWhite = 0xFFFFFF;

// One channel value, truncated and kept in 8 bits. The pieces are evaluated
// in single precision, as the table is defined.
uint32_t channel(float v) { return static_cast<uint32_t>(static_cast<int>(v)) & 0xFFu; }

uint32_t red(float x) {
  if (x >= 0.125f && x < 0.375f) return channel((x - 0.125f) * 255.0f * 4.0f);
  if (x >= 0.375f && x < 0.625f) return 255;
  if (x >= 0.625f && x < 1.125f) return channel((x - 0.625f) * -255.0f * 2.0f + 255.0f);
  return 0;
}

uint32_t green(float x) {
  if (x >= -0.125f && x < 0.125f) return channel((x + 0.125f) * 255.0f * 4.0f);
  if (x >= 0.125f && x < 0.375f) return 255;
  if (x >= 0.375f && x < 0.75f) return channel((x - 0.375f) * -255.0f / 0.375f + 255.0f);
  return 0;
}

uint32_t blue(float x) {
  if (x >= -0.375f && x < -0.125f) return channel((x + 0.375f) * 255.0f * 4.0f);
  if (x >= -0.125f && x < 0.125f) return 255;
  if (x >= 0.125f && x < 0.375f) return channel((x - 0.125f) * -255.0f * 4.0f + 255.0f);
  return 0;
}

bool reserved_color(int value, uint32_t &color) {
  switch (value) {
    case kSaturated: color = kSaturatedColor; return true;
    case kAdcOverflow: color = kAdcOverflowColor; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

VEXIL_API uint32_t *vx_cmap_init(vx_cmap_t *cmap, int n) {
  return VX_GUARDED(static_cast<uint32_t *>(nullptr), {
    if (cmap == nullptr) return nullptr;
    *cmap = vx_cmap_t{0, 0, 256, 0.0f, 0.0f, nullptr};
    if (n <= 0) return nullptr;
    std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[static_cast<std::size_t>(n)]);
    if (!table) return nullptr;
    for (int i = 0; i < n; ++i) {
      const float x = static_cast<float>(i) / static_cast<float>(n) - 0.25f;
      table[static_cast<std::size_t>(i)] = red(x) | green(x) << 8 | blue(x) << 16;
    }
    cmap->count = n;
    cmap->table = table.release();
    return cmap->table;
  });
}

VEXIL_API void vx_cmap_uninit(vx_cmap_t *cmap) {
  VX_GUARDED_VOID({
    if (cmap == nullptr) return;
    std::unique_ptr<uint32_t[]> release(cmap->table);
    cmap->table = nullptr;
    cmap->count = 0;
  });
}

VEXIL_API void vx_cmap_set_range(vx_cmap_t *cmap, int a, int b) {
  VX_GUARDED_VOID({
    if (cmap == nullptr) return;
    if (a == b) {
      // No span to divide by: keep the range, one entry (and one gray step)
      // per value unit.
      cmap->scale = static_cast<float>(cmap->count);
      cmap->gray_scale = 255.0f;
      return;
    }
    cmap->min = a < b ? a : b;
    cmap->max = a < b ? b : a;
    // The span of two 32-bit ends needs 33 bits.
    const float span = static_cast<float>(static_cast<int64_t>(cmap->max) - cmap->min);
    cmap->scale = static_cast<float>(cmap->count) / span;
    cmap->gray_scale = 255.0f / span;
  });
}

VEXIL_API uint32_t vx_cmap_get_color(const vx_cmap_t *cmap, int value) {
  return VX_GUARDED(uint32_t{0}, { return vx::output::ColorLookup(cmap)(value); });
}

VEXIL_API uint32_t vx_cmap_get_gray(const vx_cmap_t *cmap, int value) {
  return VX_GUARDED(uint32_t{0}, {
    uint32_t color = 0;
    if (reserved_color(value, color)) return color;
    if (cmap == nullptr) return 0;
    if (value > cmap->max) return kWhite;
    if (value < cmap->min) return 0;
    // Formed in double: the top of the range must stay just below 255 (the
    // float 255/d times d rounds up to 255 in single precision).
    const double offset = static_cast<double>(static_cast<int64_t>(value) - cmap->min);
    const uint32_t g = static_cast<uint32_t>(vx::output::trunc_to<int64_t>(offset * cmap->gray_scale)) & 0xFFu;
    return g | g << 8 | g << 16;
  });
}

}  // extern "C"
