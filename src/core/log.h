// Internal face of the logger: level tags and short forms for library code.
#pragma once

#include "vexil.h"

namespace vx::log {

// "TRC", "DBG", "INF", "WRN", "ERR"; "" for levels without a tag.
const char *tag(unsigned level);

// True when a message of `level` would reach some output, so callers can
// skip expensive argument preparation for trace lines.
bool enabled(unsigned level);

}  // namespace vx::log

#define VX_LOG(level, ...) vx_log((level), vx::log::tag(level), __VA_ARGS__)
#define VX_TRC(...) VX_LOG(VEXIL_LOG_TRC, __VA_ARGS__)
#define VX_DBG(...) VX_LOG(VEXIL_LOG_DBG, __VA_ARGS__)
#define VX_INF(...) VX_LOG(VEXIL_LOG_INF, __VA_ARGS__)
#define VX_WRN(...) VX_LOG(VEXIL_LOG_WRN, __VA_ARGS__)
#define VX_ERR(...) VX_LOG(VEXIL_LOG_ERR, __VA_ARGS__)
