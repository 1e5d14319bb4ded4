#include "kinematics.h"

#include <algorithm>
#include <cmath>

#include "arm_dh.h"

namespace tessera_sim
{
namespace
{
using Mat4 = std::array<std::array<double, 4>, 4>;

constexpr double kPi = 3.14159265358979323846;

Mat4 identity()
{
  Mat4 m{};
  for (int i = 0; i < 4; ++i)
    m[i][i] = 1.0;
  return m;
}

Mat4 multiply(const Mat4& a, const Mat4& b)
{
  Mat4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        r[i][j] += a[i][k] * b[k][j];
  return r;
}

Mat4 link(int i, double theta)
{
  double ct = std::cos(theta), st = std::sin(theta);
  const double alpha = kArmAlphaDeg[i] * kPi / 180.0;
  double ca = std::cos(alpha), sa = std::sin(alpha);
  Mat4 m{};
  m[0] = { ct, -st * ca, st * sa, kArmA[i] * ct };
  m[1] = { st, ct * ca, -ct * sa, kArmA[i] * st };
  m[2] = { 0.0, sa, ca, kArmD[i] };
  m[3] = { 0.0, 0.0, 0.0, 1.0 };
  return m;
}

// Transform of the first `links` links.
Mat4 chain(const Joints& q, int links)
{
  Mat4 t = identity();
  for (int i = 0; i < links; ++i)
    t = multiply(t, link(i, q[i]));
  return t;
}

// Rotation vector (axis times angle) of the rotation part of `m`.
Vec3 rotationVector(const Mat4& m)
{
  double trace = m[0][0] + m[1][1] + m[2][2];
  double c = std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0));
  double angle = std::acos(c);
  Vec3 skew{ m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1] };
  if (angle < 1e-9)
    return { skew[0] / 2, skew[1] / 2, skew[2] / 2 };
  if (kPi - angle < 1e-6)
  {
    // Near a half turn the skew part vanishes; take the axis from the diagonal.
    Vec3 axis{ std::sqrt(std::max(0.0, (m[0][0] + 1) / 2)), std::sqrt(std::max(0.0, (m[1][1] + 1) / 2)),
               std::sqrt(std::max(0.0, (m[2][2] + 1) / 2)) };
    if (m[0][1] < 0)
      axis[1] = -axis[1];
    if (m[0][2] < 0)
      axis[2] = -axis[2];
    return { axis[0] * angle, axis[1] * angle, axis[2] * angle };
  }
  double k = angle / (2 * std::sin(angle));
  return { skew[0] * k, skew[1] * k, skew[2] * k };
}

Joints advance(const Joints& q, const Joints& qd, double h)
{
  Joints r;
  for (int j = 0; j < 6; ++j)
    r[j] = q[j] + qd[j] * h;
  return r;
}

constexpr double kStep = 1e-4;  // s, finite step for velocities
}  // namespace

Pose toolPose(const Joints& q)
{
  Mat4 t = chain(q, 6);
  Vec3 r = rotationVector(t);
  return { t[0][3], t[1][3], t[2][3], r[0], r[1], r[2] };
}

Vec3 elbowPosition(const Joints& q)
{
  Mat4 t = chain(q, 2);
  return { t[0][3], t[1][3], t[2][3] };
}

Pose toolSpeed(const Joints& q, const Joints& qd)
{
  Mat4 a = chain(q, 6), b = chain(advance(q, qd, kStep), 6);
  // Angular velocity from the relative rotation b * a^T over the step.
  Mat4 rel{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        rel[i][j] += b[i][k] * a[j][k];
  Vec3 w = rotationVector(rel);
  return { (b[0][3] - a[0][3]) / kStep,
           (b[1][3] - a[1][3]) / kStep,
           (b[2][3] - a[2][3]) / kStep,
           w[0] / kStep,
           w[1] / kStep,
           w[2] / kStep };
}

Vec3 elbowVelocity(const Joints& q, const Joints& qd)
{
  Vec3 a = elbowPosition(q), b = elbowPosition(advance(q, qd, kStep));
  return { (b[0] - a[0]) / kStep, (b[1] - a[1]) / kStep, (b[2] - a[2]) / kStep };
}

Vec3 toolGravity(const Joints& q)
{
  Mat4 t = chain(q, 6);
  // The base frame's upward 9.81 m/s² (what an accelerometer at rest reads), in tool coordinates.
  return { t[2][0] * 9.81, t[2][1] * 9.81, t[2][2] * 9.81 };
}
}  // namespace tessera_sim
