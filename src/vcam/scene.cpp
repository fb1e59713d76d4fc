/*
 * Turns a scene text such as "box:2:0.5" into range-checked numbers and then answers, for a unit
 * ray from the lens, how far the nearest surface is, how reflective it is there and how squarely
 * the ray meets it. One table of kinds supplies names, argument counts and defaults to both
 * parsing and writing back. A moving target's distance is fixed at construction, so all rays
 * traced through one Scene see the same moment.
 */
#include "vcam/scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "vcam/text_numbers.h"

namespace vexil::vcam {
namespace {

constexpr double kChecker = 0.1;  // metres per checker square

struct KindName {
  SceneKind kind;
  std::string_view name;
  int args;
  double defaults[3];
};

constexpr KindName kKinds[] = {
    {SceneKind::Wall, "wall", 1, {1.5, 0, 0}},
    {SceneKind::Plane, "plane", 2, {1.5, 30, 0}},
    {SceneKind::Box, "box", 2, {2.0, 0.5, 0}},
    {SceneKind::Sphere, "sphere", 3, {1.0, 0.25, 2.0}},
    {SceneKind::Moving, "moving", 3, {0.8, 2.0, 4.0}},
    {SceneKind::CalBox, "calbox", 1, {0.295, 0, 0}},
};

[[noreturn]] void bad(std::string_view text, const std::string& why) {
  throw std::invalid_argument("scene \"" + std::string(text) + "\": " + why);
}

// to_chars gives the shortest digits that read back as the same double, whatever the locale, so
// 0.295 stays "0.295".
std::string number_text(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace

SceneSetting SceneSetting::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so parts[0] exists even for an empty text.
  for (std::string_view rest = text;;) {
    const auto at = rest.find(':');
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  const KindName* kind = nullptr;
  for (const KindName& k : kKinds)
    if (k.name == parts[0]) kind = &k;
  if (kind == nullptr) bad(text, "kind is wall, plane, box, sphere, moving or calbox");
  if (parts.size() - 1 > static_cast<std::size_t>(kind->args))
    bad(text, std::string(kind->name) + " takes at most " + std::to_string(kind->args) + " numbers");
  SceneSetting s;
  s.kind = kind->kind;
  for (int i = 0; i < 3; ++i) s.a[i] = kind->defaults[i];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto v = parse_decimal(parts[i]);
    if (!v) bad(text, std::string(1, '"').append(parts[i]).append("\" is not a number"));  // no "x" + string: -Wrestrict at -O3
    s.a[i - 1] = *v;
  }
  // Limits are tested after defaults are merged, so omitted numbers count too: "sphere:2" is
  // refused because its default wall at 2 lies short of 2.25, the back of the sphere. The negated
  // test also refuses NaN.
  const auto in = [&](double v, double lo, double hi, const char* what) {
    if (!(v >= lo && v <= hi))
      bad(text, std::string(what) + " must lie from " + number_text(lo) + " to " + number_text(hi));
  };
  switch (s.kind) {
    case SceneKind::Wall: in(s.a[0], 0.05, 100, "distance"); break;
    case SceneKind::Plane:
      in(s.a[0], 0.05, 100, "distance");
      in(s.a[1], -80, 80, "tilt");
      break;
    case SceneKind::Box:
      in(s.a[0], 0.1, 100, "floor distance");
      // The upper limit keeps the near face at least 5 cm from the lens, so rays start outside the
      // cube.
      in(s.a[1], 0.01, s.a[0] - 0.05, "side");
      break;
    case SceneKind::Sphere:
      in(s.a[0], 0.1, 100, "centre distance");
      in(s.a[1], 0.01, s.a[0] - 0.05, "radius");
      in(s.a[2], s.a[0] + s.a[1], 100, "wall distance");
      break;
    case SceneKind::Moving:
      in(s.a[0], 0.05, 100, "near distance");
      in(s.a[1], s.a[0], 100, "far distance");
      in(s.a[2], 0.1, 3600, "period");
      break;
    case SceneKind::CalBox: in(s.a[0], 0.05, 10, "distance"); break;
  }
  return s;
}

// Writes the kind's full argument list, defaults included, so "wall" comes back as "wall:1.5".
// Reflectivities are not part of the text.
std::string SceneSetting::text() const {
  const KindName* k = &kKinds[0];
  for (const KindName& n : kKinds)
    if (n.kind == kind) k = &n;
  std::string t(k->name);
  for (int i = 0; i < k->args; ++i) t.append(1, ':').append(number_text(a[i]));
  return t;
}

Scene::Scene(const SceneSetting& setting, double seconds) : setting_(setting) {
  if (setting.kind == SceneKind::Moving) {
    // The target starts at the near distance and eases to the far one and back. With 0.8, 2 and a
    // period of 4 it stands at 1.4 after 1 s and at 2 after 2 s.
    const double w = 2 * std::numbers::pi * seconds / setting.a[2];
    moving_z_ = setting.a[0] + (setting.a[1] - setting.a[0]) * (1 - std::cos(w)) / 2;
  }
}

double Scene::reflectivity_at(Vec3 p) const {
  if (setting_.reflectivity2 < 0) return setting_.reflectivity;
  // Rounding down keeps squares equal across zero: -0.05 falls in cell -1 and 0.05 in cell 0,
  // where truncation would merge both into one double-width square.
  const auto cell = [](double v) { return static_cast<long long>(std::floor(v / kChecker)); };
  const bool odd = ((cell(p.x) + cell(p.y) + cell(p.z)) & 1) != 0;
  return odd ? setting_.reflectivity2 : setting_.reflectivity;
}

// The normal must point towards the lens, which makes den negative for a ray that can hit;
// parallel rays and those leaving the plane get range 0. For a wall at 1.5, a ray 60 degrees off
// axis has den -0.5, hence range 3 and cosine 0.5.
Hit Scene::plane_hit(Vec3 r, Vec3 n, double offset) const {
  const double den = dot(n, r);
  if (den >= -1e-12) return {};
  const double t = offset / den;
  if (t <= 0) return {};
  return {t, reflectivity_at(t * r), -den};
}

Hit Scene::trace(Vec3 r) const {
  const auto nearer = [](Hit a, Hit b) {
    if (a.range <= 0) return b;
    if (b.range <= 0) return a;
    return a.range <= b.range ? a : b;
  };
  switch (setting_.kind) {
    case SceneKind::Wall: return plane_hit(r, {0, 0, -1}, -setting_.a[0]);
    case SceneKind::Plane: {
      const double t = setting_.a[1] * std::numbers::pi / 180;
      const Vec3 n{std::sin(t), 0, -std::cos(t)};
      // This offset puts the point (0, 0, a[0]) on the plane, so tilting leaves the distance on
      // the axis unchanged.
      return plane_hit(r, n, -std::cos(t) * setting_.a[0]);
    }
    case SceneKind::Box: {
      const double d = setting_.a[0];
      const double h = setting_.a[1] / 2;
      // Slabs of the cube standing on the floor (its far face on the floor).
      const double lo[3] = {-h, -h, d - setting_.a[1]};
      const double hi[3] = {h, h, d};
      const double dir[3] = {r.x, r.y, r.z};
      // t0 is the latest entry into a slab and t1 the earliest exit; the ray hits the cube only
      // while t0 <= t1. For "box:2:0.5" the axial ray enters at 1.5 through the low z face.
      double t0 = 0, t1 = 1e300;
      int axis = -1;
      double sign = 0;
      bool inside = true;
      for (int i = 0; i < 3 && inside; ++i) {
        // A ray parallel to a slab never crosses its faces, so only the origin's position counts,
        // and the division is avoided.
        if (std::fabs(dir[i]) < 1e-15) {
          inside = lo[i] <= 0 && 0 <= hi[i];
          continue;
        }
        double ta = lo[i] / dir[i], tb = hi[i] / dir[i];
        double s = -1;  // entering through the low face: its normal points to -axis
        if (ta > tb) {
          std::swap(ta, tb);
          s = 1;
        }
        if (ta > t0) {
          t0 = ta;
          axis = i;
          sign = s;
        }
        t1 = std::min(t1, tb);
        inside = t0 <= t1;
      }
      const Hit floor = plane_hit(r, {0, 0, -1}, -d);
      // A ray that misses the floor has floor.range 0, so this returns the empty hit for it as
      // well.
      if (!inside || axis < 0 || t0 >= floor.range) return floor;
      const Vec3 n{axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0};
      return {t0, reflectivity_at(t0 * r), std::fabs(dot(n, r))};
    }
    case SceneKind::Sphere: {
      const Vec3 c{0, 0, setting_.a[0]};
      const double b = dot(r, c);
      // The quadratic has no leading factor because r has unit length. For centre 1 and radius
      // 0.25 the axial ray gives 0.0625, and the smaller root, 0.75, is the near side.
      const double disc = b * b - (dot(c, c) - setting_.a[1] * setting_.a[1]);
      const Hit wall = plane_hit(r, {0, 0, -1}, -setting_.a[2]);
      if (disc < 0) return wall;
      const double t = b - std::sqrt(disc);
      if (t <= 0) return wall;
      const Vec3 p = t * r;
      const double rad = setting_.a[1];
      const Vec3 n{(p.x - c.x) / rad, (p.y - c.y) / rad, (p.z - c.z) / rad};
      return nearer({t, reflectivity_at(p), std::fabs(dot(n, r))}, wall);
    }
    case SceneKind::Moving: {
      // A square target of 0.5 m in front of a wall 1 m behind its far end.
      const Hit wall = plane_hit(r, {0, 0, -1}, -(setting_.a[1] + 1.0));
      const Hit target = plane_hit(r, {0, 0, -1}, -moving_z_);
      // No comparison with the wall is needed, as the target stays at least 1 m in front of it.
      if (target.range > 0) {
        const Vec3 p = target.range * r;
        if (std::fabs(p.x) <= 0.25 && std::fabs(p.y) <= 0.25) return target;
      }
      return wall;
    }
    case SceneKind::CalBox: {
      // The inside of a sphere about the lens: every ray meets it at the
      // same distance, along its normal.
      const double d = setting_.a[0];
      return {d, reflectivity_at(d * r), 1.0};
    }
  }
  return {};
}

}  // namespace vexil::vcam
