// The control interface's readout geometry: window, binning, row reduction,
// dual-MGX and HDR readout. Each change of the window is followed by a
// geometry refresh of the image filters. Internal calls go to the C++
// functions, never through an exported name an application could replace.
#include <algorithm>
#include <cmath>

#include <chip/api.h>
#include "chip/api_support.h"
#include "core/guard.h"
#include "depth/depth.h"

namespace vx::chip {
namespace {

using vx::depth::DepthState;

// A valid pair starts on an even coordinate and ends on an odd one, so the window always spans an
// even count: 4..323 passes with 320 columns, 5..323 is refused.
bool bad_pair(int first, int last, int last_min, int last_max) {
  return first < 0 || first > last || (first & 1) != 0 || last < last_min || last > last_max || (last & 1) == 0;
}

void set_row_reduction(Chip &c, int code) {
  DepthState &s = c.depth;
  c.readOutSetRowReduction(code);
  vx::depth::pru_set_row_reduction(s, code);
  vx::depth::geometry_changed(s);
}

int set_roi(Chip &c, int x0, int x1, int y0, int y1) {
  DepthState &s = c.depth;
  if (bad_pair(x0, x1, 5, 327)) {
    emit("bad x coordinates\n");
    return -1;
  }
  if (bad_pair(y0, y1, 1, 125)) {
    emit("bad y coordinates\n");
    return -1;
  }
  // The minimum grows with the reduction in force: a column reduction of 2 asks for 12 columns, a
  // row reduction of 4 for 8 rows.
  const int min_columns = 6 * s.geometry.column_reduction;
  const int min_rows = 2 * s.geometry.row_reduction;
  if (x1 - x0 + 1 < min_columns || y1 - y0 + 1 < min_rows) {
    emitf("size too small: min size = %i x %i\n", min_columns, min_rows);
    return -1;
  }
  // Nothing is written before all checks have passed, so a refused window leaves the sensor, the
  // mirror and the depth state as they were.
  c.readOutSetROI(static_cast<unsigned>(x0), static_cast<unsigned>(x1), static_cast<unsigned>(y0),
                  static_cast<unsigned>(y1));
  // The coordinates are inclusive, hence the + 1.
  vx::depth::pru_set_size(s, static_cast<uint32_t>(x1 - x0 + 1), static_cast<uint32_t>(y1 - y0 + 1));
  vx::depth::geometry_changed(s);
  return 0;
}

int enable_horizontal_binning(Chip &c, int flag) {
  DepthState &s = c.depth;
  const int on = flag != 0 ? 1 : 0;
  c.readOutEnableHorizontalBinning(on);
  vx::depth::pru_set_column_reduction(s, on);
  vx::depth::geometry_changed(s);
  return on;
}

int enable_vertical_binning(Chip &c, int flag) {
  DepthState &s = c.depth;
  if (flag != 0) {
    // Code 1 is programmed only while the reduction factor is below 4: a factor of 2 has log2 1
    // and is set again, a factor of 4 has log2 2 and is kept.
    if (std::trunc(std::log2(s.geometry.row_reduction)) <= 1) set_row_reduction(c, 1);
    c.readOutEnableVerticalBinning(1);
    vx::depth::geometry_changed(s);
    return 1;
  }
  // Switching off also drops a row reduction that was chosen through apiSetRowReduction.
  set_row_reduction(c, 0);
  c.readOutEnableVerticalBinning(0);
  vx::depth::geometry_changed(s);
  return 0;
}

int enable_dual_mgx(Chip &c, int flag) {
  DepthState &s = c.depth;
  const int on = flag != 0 ? 1 : 0;
  c.apiDcsCount = dcs_count(s.switches.pi_delay != 0, on != 0);
  c.readOutEnableDualMGX(on);
  // The time itself is unchanged; the call sends it again in time-of-flight mode, or recomputes
  // the HDR counts when HDR is on.
  c.configSetIntegrationTime3D(static_cast<unsigned>(c.config.integrationTime3D));
  s.switches.dual_mgx = on;
  c.configSetDCS(c.apiDcsCount);
  vx::depth::pru_set_dcs(s, c.apiDcsCount);
  vx::depth::geometry_changed(s);
  return on;
}

}  // namespace

// Pi delay alone gives 4, both or neither give 2, dual MGX alone gives 1, so the count is never 0.
int dcs_count(bool pi_delay, bool dual_mgx) { return (pi_delay ? 4 : 2) / (dual_mgx ? 2 : 1); }

}  // namespace vx::chip

using vx::chip::current;

extern "C" {

VEXIL_API int apiSetROI(int topLeftX, int bottomRightX, int topLeftY, int bottomRightY, int /*deviceAddress*/) {
  return VX_GUARDED(-1, {
    return vx::chip::set_roi(current(), topLeftX, bottomRightX, topLeftY, bottomRightY);
  });
}

VEXIL_API int apiEnableHorizontalBinning(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::enable_horizontal_binning(current(), flag); });
}

VEXIL_API int apiEnableVerticalBinning(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::enable_vertical_binning(current(), flag); });
}

// Out-of-range codes are clamped, not refused, and the applied code is returned: 7 gives 3, -1
// gives 0.
VEXIL_API int apiSetRowReduction(int count, int /*deviceAddress*/) {
  return VX_GUARDED(-1, {
    const int code = std::clamp(count, 0, 3);
    vx::chip::set_row_reduction(current(), code);
    return code;
  });
}

VEXIL_API int apiEnableDualMGX(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return vx::chip::enable_dual_mgx(current(), flag); });
}

// No geometry refresh is needed here, as configEnableHDR drops the filter reference itself.
VEXIL_API int apiEnableHDR(int flag, int /*deviceAddress*/) {
  return VX_GUARDED(-1, { return current().configEnableHDR(flag); });
}

}  // extern "C"
