// 3 x 3 double matrices for camera intrinsics (row-major).
#pragma once

#include <array>

namespace vx::platform {

struct Mat3 {
  std::array<double, 9> m{};
  double &at(int row, int col) { return m[static_cast<std::size_t>(row * 3 + col)]; }
  double at(int row, int col) const { return m[static_cast<std::size_t>(row * 3 + col)]; }
};

Mat3 mat3_identity();
void mat3_copy(Mat3 &dst, const Mat3 &src);
Mat3 mat3_set(double a00, double a01, double a02, double a10, double a11, double a12, double a20,
              double a21, double a22);
// False (and `out` untouched) when `a` is singular.
bool mat3_inverse(const Mat3 &a, Mat3 &out);

}  // namespace vx::platform
