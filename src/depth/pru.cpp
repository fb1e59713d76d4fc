// Sensor image buffer: frame geometry, the pending image, the capture
// fallback and the readout-order iterators.
#include <algorithm>
#include <cstdio>

#include <chip/iterator.h>
#include <chip/pru.h>
#include "core/guard.h"
#include "depth/depth.h"

namespace vx::depth {
namespace {

// A geometry the fixed-size buffers can hold: the window within the
// 328 x 252 array, the frame within the pipelines' four images.
bool fits(const Geometry &g) {
  // The sample count is multiplied in 64 bits because pru_set_dcs passes on the caller's dcs with
  // no upper limit, and an int product could overflow before it is compared.
  return g.base_columns <= kMaxColumns && g.base_rows * g.halves <= kMaxRows && g.dcs >= 1 &&
         static_cast<long long>(g.pixels()) * g.dcs <= kMaxSamples;
}

// Setters edit a copy of the geometry and store it through here, so a refused value leaves the
// current one untouched. The rows per half become the setters' result.
int apply(DepthState &s, const Geometry &g) {
  if (!fits(g)) return -1;
  s.geometry = g;
  return g.rows;
}

// Starts from the base window each time, so repeated reductions replace one another instead of
// adding up. Division truncates: 60 base rows at a divisor of 8 give 7.
void recompute(Geometry &g) {
  g.columns = g.base_columns / g.column_reduction;
  g.rows = g.base_rows / g.row_reduction;
}

// Clears the whole capture buffer, not just count samples, so nothing of a failed capture stays
// behind. The span points into the state, and the next capture overwrites it.
std::span<uint16_t> zero_frame(DepthState &s, int count) {
  auto buf = sized(s.buffers.capture, kCaptureSamples);
  std::fill(buf.begin(), buf.end(), uint16_t{0});
  return buf.first(count);
}

}  // namespace

int pru_init(DepthState &s) {
  const ChipSettings cs = link(s).settings();
  Geometry g = s.geometry;
  if (upper_aligned_part(cs.part_type)) {
    g.halves = 1;
    g.base_columns = 160;
    g.base_rows = 60;
  } else {
    g.halves = 2;
    g.base_columns = 320;
    g.base_rows = 120;
  }
  // The full active area; the reduction divisors stay for the next resize.
  g.columns = g.base_columns;
  // With a stored row divisor of 2, an upper-aligned part reports 60 rows here; the next size or
  // reduction call makes that 30.
  g.rows = g.base_rows;
  g.dcs = cs.flim ? 2 : 4;
  s.geometry = g;
  // A waiting image was measured against the old geometry, so it is dropped.
  s.pending = nullptr;
  s.calc.upper_aligned = upper_aligned_part(cs.part_type);
  return 0;
}

int pru_set_size(DepthState &s, uint32_t width, uint32_t height) {
  // Compared while still unsigned, so a huge value cannot turn negative in the casts below. Height
  // counts rows per half: with two halves, 200 passes here but fits refuses it as 400.
  if (width > kMaxColumns || height > kMaxRows) return -1;
  Geometry g = s.geometry;
  g.base_columns = static_cast<int>(width);
  g.base_rows = static_cast<int>(height);
  recompute(g);
  return apply(s, g);
}

// n is an exponent: 3 divides the columns by 8, so 320 become 40. The range check also keeps the
// shift defined. Success returns the rows per half, not the columns.
int pru_set_column_reduction(DepthState &s, int n) {
  if (n < 0 || n > 8) return -1;
  Geometry g = s.geometry;
  g.column_reduction = 1 << n;
  recompute(g);
  return apply(s, g);
}

int pru_set_row_reduction(DepthState &s, int n) {
  if (n < 0 || n > 8) return -1;
  Geometry g = s.geometry;
  g.row_reduction = 1 << n;
  recompute(g);
  return apply(s, g);
}

// Unlike the other setters this returns n itself, and it leaves columns and rows as they are.
int pru_set_dcs(DepthState &s, int n) {
  Geometry g = s.geometry;
  g.dcs = n;
  return apply(s, g) < 0 ? -1 : n;
}

// The previous image is dropped first, so a null or refused image also cancels one that was
// waiting.
pruImage_t *pru_set_image(DepthState &s, pruImage_t *image) {
  s.pending = nullptr;
  if (image == nullptr || image->data == nullptr) return nullptr;
  // Frame sizes are in bytes, two for each 16-bit sample.
  const int expected = s.geometry.samples() * 2;
  if (image->info.frame_size != static_cast<uint32_t>(expected)) {
    console_printf(s, " wrong frame size: expect %d, get %d\n", expected, static_cast<int>(image->info.frame_size));
    return nullptr;
  }
  // Only the pointer is kept: the structure and its samples must stay valid until pru_get_image
  // takes them.
  s.pending = image;
  return image;
}

// Returns exactly the geometry's sample count on each path: the caller's own samples, a fresh
// capture, or zeros when either fails. Callers can therefore process the result without a separate
// error case.
std::span<uint16_t> pru_get_image(DepthState &s) {
  const int count = s.geometry.samples();
  const int expected = count * 2;
  if (pruImage_t *img = s.pending; img != nullptr) {
    // Used exactly once, whatever happens below.
    s.pending = nullptr;
    uint16_t *data = img->data;
    // Clearing the caller's field marks the image as used; pru_set_image refuses the structure
    // until data is set again.
    img->data = nullptr;
    if (data != nullptr && img->info.frame_size == static_cast<uint32_t>(expected))
      return std::span<uint16_t>(data, count);
    // The geometry changed since the image was handed in: never read past
    // the caller's samples.
    console_printf(s, " wrong frame size: expect %d, get %d\n", expected, static_cast<int>(img->info.frame_size));
    return zero_frame(s, count);
  }
  auto buf = sized(s.buffers.capture, kCaptureSamples);
  vexil_frame_info_t info{};
  if (!link(s).capture_frame(buf, info)) {
    console_printf(s, " get frame failed\n");
    return zero_frame(s, count);
  }
  console_printf(s, " get one frame #%d: %dx%d, size=%d\n", static_cast<int>(info.frame_idx),
          static_cast<int>(info.width), static_cast<int>(info.height), static_cast<int>(info.frame_size));
  if (info.frame_size != static_cast<uint32_t>(expected)) {
    console_printf(s, " wrong frame size: expect %d, get %d\n", expected, static_cast<int>(info.frame_size));
    return zero_frame(s, count);
  }
  return buf.first(count);
}

void next_default(ReadoutIterator &it, Position &p) {
  const int c = it.column;
  const int r = it.line;
  if (it.halves == 2 && c < it.columns) {
    p.x = c;
    p.y = it.rows / 2 - 1 - r;
  } else if (it.halves == 2) {
    p.x = c - it.columns;
    p.y = it.rows / 2 + r;
  } else {
    p.x = c;
    p.y = it.rows - 1 - r;
  }
  // y is cut to eight bits as in the C position, so the index agrees with the y the caller sees.
  p.sorted_index = p.x + it.columns * static_cast<uint8_t>(p.y);
  p.raw_index = static_cast<int32_t>(it.raw);
  if (c + 1 == it.halves * it.columns) {
    it.column = 0;
    ++it.line;
  } else {
    it.column = c + 1;
  }
  ++it.raw;
}

void next_mgx(ReadoutIterator &it, Position &p) {
  const int c = it.column;
  const int r = it.line;
  if (it.halves != 2) {
    p.x = c;
    p.y = it.rows / 2 - 1 - r;
    p.top_half = true;
  } else if (c < it.columns) {
    p.x = c;
    p.y = it.rows / 4 - 1 - r;
    p.top_half = true;
  } else {
    p.x = c - it.columns;
    p.y = it.rows / 4 + r;
    p.top_half = false;
  }
  p.sorted_index = p.x + it.columns * static_cast<uint8_t>(p.y);
  p.raw_index = static_cast<int32_t>(it.raw);
  // Output positions stay consecutive while raw_index jumps over the second sample's lines.
  p.output_index = it.output++;
  if (c + 1 == it.halves * it.columns) {
    it.column = 0;
    // With 2 x 320 columns, a line ending at raw 639 is followed by 1280, so 640 to 1279 are
    // passed over.
    ++it.line;
    // Skip the raw line holding the second MGX sample.
    it.raw += static_cast<uint32_t>(it.halves * it.columns + 1);
  } else {
    it.column = c + 1;
    ++it.raw;
  }
}

}  // namespace vx::depth

using namespace vx::depth;

extern "C" {

int pruInit(int) { return VX_GUARDED(-1, { return pru_init(current()); }); }
int pruSetSize(uint32_t width, uint32_t height) {
  return VX_GUARDED(-1, { return pru_set_size(current(), width, height); });
}
int pruSetColReduction(int n) { return VX_GUARDED(-1, { return pru_set_column_reduction(current(), n); }); }
int pruSetRowReduction(int n) { return VX_GUARDED(-1, { return pru_set_row_reduction(current(), n); }); }
int pruGetColReduction(void) { return VX_GUARDED(-1, { return current().geometry.column_reduction; }); }
int pruGetRowReduction(void) { return VX_GUARDED(-1, { return current().geometry.row_reduction; }); }
int pruGetNumberOfHalves(void) { return VX_GUARDED(-1, { return current().geometry.halves; }); }
int pruGetNCols(void) { return VX_GUARDED(-1, { return current().geometry.columns; }); }
int pruGetNRowsPerHalf(void) { return VX_GUARDED(-1, { return current().geometry.rows; }); }
int pruGetNDCS(void) { return VX_GUARDED(-1, { return current().geometry.dcs; }); }
int pruSetDCS(int n) { return VX_GUARDED(-1, { return pru_set_dcs(current(), n); }); }
int pruSetMinAmplitude(int value) {
  return VX_GUARDED(-1, {
    current().geometry.min_amplitude = value;
    return value;
  });
}
int pruGetMinAmplitude(void) { return VX_GUARDED(0, { return current().geometry.min_amplitude; }); }
// Nothing is freed: the state keeps its buffers, geometry and any pending image.
int pruRelease(void) { return VX_GUARDED(0, { return 0; }); }
pruImage_t *pruSetImage(pruImage_t *image) {
  return VX_GUARDED(static_cast<pruImage_t *>(nullptr), { return pru_set_image(current(), image); });
}
// The result counts samples, not bytes. The pointer may lead into the shared capture buffer, so
// use it before the next capture.
int pruGetImage(uint16_t **samples) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    std::span<uint16_t> f = pru_get_image(s);
    if (samples != nullptr) *samples = f.data();
    return static_cast<int>(f.size());
  });
}

// The number of halves comes from the current geometry, so set that up first; rows covers both
// halves.
int iteratorDefaultInit(uint32_t total, uint16_t columns, uint8_t rows) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    s.default_iterator.init(total, columns, rows, s.geometry.halves);
    return s.geometry.halves;
  });
}
uint8_t iteratorDefaultHasNext(void) { return VX_GUARDED(uint8_t{0}, { return uint8_t{current().default_iterator.has_next()}; }); }
// Advances even when pos is null, which skips one position. The end is not checked here; ask
// iteratorDefaultHasNext first.
void iteratorDefaultNext(iteratorPosition *pos) {
  VX_GUARDED_VOID({
    Position p;
    next_default(current().default_iterator, p);
    if (pos == nullptr) return;
    pos->x = static_cast<uint16_t>(p.x);
    pos->y = static_cast<uint8_t>(p.y);
    pos->rawIndex = p.raw_index;
    pos->sortedIndex = p.sorted_index;
  });
}
int iteratorMGXInit(uint32_t total, uint16_t columns, uint8_t rows) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    s.mgx_iterator.init(total, columns, rows, s.geometry.halves);
    return s.geometry.halves;
  });
}
uint8_t iteratorMGXHasNext(void) { return VX_GUARDED(uint8_t{0}, { return uint8_t{current().mgx_iterator.has_next()}; }); }
void iteratorMGXNext(iteratorMgxPosition *pos) {
  VX_GUARDED_VOID({
    Position p;
    next_mgx(current().mgx_iterator, p);
    if (pos == nullptr) return;
    pos->x = static_cast<uint16_t>(p.x);
    pos->y = static_cast<uint8_t>(p.y);
    pos->rawIndex = p.raw_index;
    pos->sortedIndex = p.sorted_index;
    pos->outputIndex = p.output_index;
    pos->isTopHalf = p.top_half ? 1 : 0;
  });
}

}  // extern "C"
