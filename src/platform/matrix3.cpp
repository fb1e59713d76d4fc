/*
 * Builds and inverts 3 x 3 matrices; the inverse is the transposed cofactor matrix divided by the
 * determinant.
 */
#include "platform/matrix3.h"

#include <cmath>

namespace vx::platform {

Mat3 mat3_identity() { return mat3_set(1, 0, 0, 0, 1, 0, 0, 0, 1); }

void mat3_copy(Mat3 &dst, const Mat3 &src) { dst = src; }

Mat3 mat3_set(double a00, double a01, double a02, double a10, double a11, double a12, double a20,
              double a21, double a22) {
  return Mat3{{a00, a01, a02, a10, a11, a12, a20, a21, a22}};
}

bool mat3_inverse(const Mat3 &a, Mat3 &out) {
  // Cofactors of the first row, used for the determinant and again as the first column of the
  // result.
  const double c00 = a.at(1, 1) * a.at(2, 2) - a.at(1, 2) * a.at(2, 1);
  const double c01 = a.at(1, 2) * a.at(2, 0) - a.at(1, 0) * a.at(2, 2);
  const double c02 = a.at(1, 0) * a.at(2, 1) - a.at(1, 1) * a.at(2, 0);
  const double det = a.at(0, 0) * c00 + a.at(0, 1) * c01 + a.at(0, 2) * c02;
  // The second test also stops a NaN or infinite determinant.
  if (det == 0.0 || !std::isfinite(det)) return false;
  const double k = 1.0 / det;
  // Filled apart from `out`, so `a` and `out` may be the same matrix. For diag(2, 4, 1), det is 8
  // and r(0, 0) is 4 / 8 = 0.5.
  Mat3 r;
  r.at(0, 0) = c00 * k;
  r.at(0, 1) = (a.at(0, 2) * a.at(2, 1) - a.at(0, 1) * a.at(2, 2)) * k;
  r.at(0, 2) = (a.at(0, 1) * a.at(1, 2) - a.at(0, 2) * a.at(1, 1)) * k;
  r.at(1, 0) = c01 * k;
  r.at(1, 1) = (a.at(0, 0) * a.at(2, 2) - a.at(0, 2) * a.at(2, 0)) * k;
  r.at(1, 2) = (a.at(0, 2) * a.at(1, 0) - a.at(0, 0) * a.at(1, 2)) * k;
  r.at(2, 0) = c02 * k;
  r.at(2, 1) = (a.at(0, 1) * a.at(2, 0) - a.at(0, 0) * a.at(2, 1)) * k;
  r.at(2, 2) = (a.at(0, 0) * a.at(1, 1) - a.at(0, 1) * a.at(1, 0)) * k;
  out = r;
  return true;
}

}  // namespace vx::platform
