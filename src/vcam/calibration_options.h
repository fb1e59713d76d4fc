// Which calibration package the camera's flash holds: the factory
// calibration made for the camera, none, or a broken or hostile one for
// hosts to be tested against. Part of a camera's options, set from the
// camera setting (key "calib") or by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexil::vcam {

enum class CalibrationKind : uint8_t {
  Default,    // Factory for cameras that show the sensor, None for the others
  Factory,    // the factory calibration of this camera
  None,       // no package: parameter 8 reports none, data-upload mode sends nothing
  Invalid,    // the factory package, but parameter 8 does not report it valid
  NoData,     // the package header's valid marker is 0
  NoZip,      // the header's archive flag is 0; the packed file follows bare
  Truncated,  // the header announces the whole archive, half of it follows
  Escape,     // an extra entry whose path is `entry`
  Link,       // an extra entry `entry` stored as a symbolic link to `target`
  Huge,       // an extra entry of `huge_mib` MiB of zeros, deflated
  Many,       // `count` extra entries of one byte each
};

struct CalibrationOptions {
  CalibrationKind kind = CalibrationKind::Default;
  std::string entry;   // Escape, Link: the extra entry's path
  std::string target;  // Link: where the link points
  uint32_t huge_mib = 1024;
  uint32_t count = 10000;

  static constexpr uint32_t kMaxHugeMib = 1024;
  static constexpr uint32_t kMaxExtraEntries = 65000;

  // "factory", "none", "invalid", "nodata", "nozip", "truncated",
  // "escape:PATH", "link:PATH:TARGET", "huge[:MIB]", "many[:N]". Throws
  // std::invalid_argument naming the bad part.
  static CalibrationOptions parse(std::string_view form);
};

}  // namespace vexil::vcam
