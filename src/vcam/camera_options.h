// Everything that makes one virtual camera differ from another: its place
// on the bus, its identity, its stream and its armed faults. Filled from a
// camera setting (make_devices) or by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vcam/calibration_options.h"
#include "vcam/faults.h"
#include "vcam/flash_options.h"
#include "vcam/scene.h"
#include "vcam/stream_format.h"
#include "vcam/vcam_device.h"

namespace vx::rec {
class Reader;
}

namespace vexil::vcam {

class AddressPool;
struct CameraOptions;

// The third part of the product text starts with "2.0": the camera runs on
// the illumination board's 36 MHz modulation clock.
bool external_modulation(const CameraOptions& o);

// What the frames of a camera hold.
enum class Content : uint8_t {
  Pattern,  // the counter pattern of stream_format.h, in the shape of `format` and `size`
  Sensor,   // the time-of-flight sensor: shape and samples follow its registers
  Replay,   // a recording: its identity, parameters, registers and frames
};

// A pixel of the active area that does not respond to light.
struct BadPixel {
  enum class Kind : uint8_t { Dead, Hot, Stuck };
  Kind kind = Kind::Dead;
  uint16_t column = 0;  // of the active area
  uint16_t row = 0;
  uint16_t value = 0;   // the ADC value a stuck pixel reads

  // "dead@C:R", "hot@C:R", "stuck:V@C:R"; throws std::invalid_argument.
  static BadPixel parse(std::string_view text);
  uint16_t level() const;  // what it reads in every sample
};

// The signal delay of a typical module (illumination driver, LED and
// demodulation together): at its calibration frequency it reads a raw phase
// of 8364 of 30000 at the calibration box (29.5 cm), the offset its
// calibration defaults expect. The delay is that phase less the light's
// path; it stays the same in time at every modulation frequency.
constexpr double nominal_module_delay_ns(double calibration_khz) {
  return 8364.0 / 30000 / (calibration_khz * 1e3) * 1e9 - 2 * 0.295 / 299792458.0 * 1e9;
}

// The time-of-flight sensor and what it looks at (docs/virtual-camera.md,
// "The sensor" and "The scene").
struct SensorOptions {
  uint8_t part_type = 2;        // 2, 3: 320 x 240 array; 4, 5: 160 x 60
  SceneSetting scene;
  double ambient = 0;           // ambient light, ADC steps per millisecond of integration
  double noise = 1;             // scale of shot and read noise; 0: none
  bool systematic = true;       // per-camera phase errors (offset, periodic, temperature)
  double delay_ns = -1;         // module signal delay; negative: the nominal one of the variant
  double temperature = 41.2;    // die temperature at power-on, degrees Celsius
  double drift = 0;             // degrees Celsius per minute
  std::vector<BadPixel> bad_pixels;
  uint32_t seeded_bad_pixels = 0;  // more bad pixels at places drawn from wafer and chip id
};

struct CameraOptions {
  // --- bus --------------------------------------------------------------
  uint8_t bus = 1;
  uint8_t port = 1;
  uint8_t address = 2;
  Speed speed = Speed::High;
  bool interface1_only = false;   // only interface 1 exists and can be claimed
  bool new_address_on_reenumerate = false;
  // Shared by the cameras of one bus so that a re-enumerated camera gets an
  // address no other holds; null: the camera counts on by itself.
  std::shared_ptr<AddressPool> addresses;

  // --- identity ---------------------------------------------------------
  std::string chip_code = "E1";       // middle part of the product text
  std::string version_text = "1.3.5"; // third part ("2.0..." selects external modulation)
  std::string product_text;           // whole product text; empty: "VX660-<chip>-<version>"
  uint16_t firmware_version = 0x0135;
  uint16_t part_version = 7;
  uint16_t chip_id = 298;
  uint16_t wafer_id = 200;

  // --- stream -----------------------------------------------------------
  Content content = Content::Pattern;
  SensorOptions sensor;
  uint16_t format = kFormatDcs;
  uint16_t width = 320;
  uint16_t height = 240;
  uint32_t payload_length = 16384;  // packet payload when a frame is split
  uint32_t frames_per_packet = 1;   // above 1: several whole frames per packet
  bool payload_checksum = true;
  uint32_t frame_rate = 30;
  bool unpaced = false;             // send as fast as the host reads

  // --- replay (content Replay) -------------------------------------------
  // The recording, shared by every copy of these options.
  std::shared_ptr<const vx::rec::Reader> replay;
  bool replay_loop = false;   // start over after the last frame
  uint32_t replay_rate = 0;   // frames per second; 0: the recorded pace

  // --- resets -----------------------------------------------------------
  std::chrono::milliseconds reset_delay{500};        // target 0: off the bus this long
  std::chrono::milliseconds reenumerate_delay{300};  // target 3

  // --- flash (data protocol) --------------------------------------------
  FlashOptions flash;
  CalibrationOptions calibration;  // the calibration package in flash

  // --- faults -----------------------------------------------------------
  uint64_t seed = 1;
  std::vector<Fault> faults;

  std::string product() const;
  // Takes identity and stream shape from `recording` and makes this a
  // replay camera.
  void use_recording(std::shared_ptr<const vx::rec::Reader> recording);
  // The module's signal delay, ns: the one given, else the nominal delay at
  // the frequency the variant is calibrated at (12 MHz, or 36 MHz when it
  // runs on the illumination board's clock).
  double module_delay_ns() const;
  uint32_t frame_length() const;  // bytes of one frame of `format` (pattern content)
  // Throws std::invalid_argument when the combination cannot be streamed.
  void validate() const;
};

// Addresses of one bus. A re-enumerating camera hands its old address back
// and takes the next free one, the way a host controller counts on.
class AddressPool {
 public:
  explicit AddressPool(uint8_t first_free);
  uint8_t reassign(uint8_t old_address);
  void reserve(uint8_t address);

 private:
  std::mutex mutex_;
  uint8_t next_;           // guarded by mutex_
  bool in_use_[128] = {};  // guarded by mutex_
};

}  // namespace vexil::vcam
