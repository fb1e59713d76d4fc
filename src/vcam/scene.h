// What the virtual camera's time-of-flight sensor looks at: a few built-in
// scenes in camera coordinates (x right, y down, z along the optical axis,
// metres), a reflectivity on every surface and the ambient light. Rays start
// at the lens centre.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexil::vcam {

enum class SceneKind : uint8_t { Wall, Plane, Box, Sphere, Moving, CalBox };

struct SceneSetting {
  SceneKind kind = SceneKind::Wall;
  // Wall: a[0] distance. Plane: a[0] distance on the axis, a[1] tilt about
  // the vertical axis in degrees. Box: a[0] floor distance, a[1] side.
  // Sphere: a[0] centre distance, a[1] radius, a[2] wall distance.
  // Moving: a[0] near and a[1] far distance of the target, a[2] period in
  // seconds. CalBox: a[0] the distance every ray meets the box at (a
  // sphere about the lens, seen head-on).
  double a[3] = {1.5, 0.0, 0.0};
  // Reflectivity of the surfaces; with a second value they carry a checker
  // of 10 cm squares alternating between the two.
  double reflectivity = 0.8;
  double reflectivity2 = -1.0;  // below 0: uniform

  // "wall:D", "plane:D:DEG", "box:D:SIDE", "sphere:DC:R:DW", "moving:NEAR:FAR:PERIOD",
  // "calbox:D";
  // throws std::invalid_argument.
  static SceneSetting parse(std::string_view text);
  std::string text() const;
};

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

inline Vec3 operator*(double s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

struct Hit {
  double range = 0;        // along the unit ray, metres; 0: nothing in view
  double reflectivity = 0;
  double cos_incidence = 0;
};

// The scene at one moment (a moving target moves with `seconds`).
class Scene {
 public:
  Scene(const SceneSetting& setting, double seconds);
  Hit trace(Vec3 unit_ray) const;

 private:
  double reflectivity_at(Vec3 p) const;
  Hit plane_hit(Vec3 r, Vec3 normal, double offset) const;  // plane dot(n, p) = offset

  SceneSetting setting_;
  double moving_z_ = 0;
};

}  // namespace vexil::vcam
