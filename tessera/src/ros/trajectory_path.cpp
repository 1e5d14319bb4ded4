/*
 * Evaluates the cubic segments between trajectory points and finds their extremes of speed,
 * acceleration and position. Both the extremes and the samples rest on the coefficients from
 * cubic(), so they describe the same curve. Sampler finds the segment for a time, remembers it for
 * the next query, and evaluates each joint on it.
 */
#include "trajectory_path.h"

#include <algorithm>
#include <cmath>

namespace trajectory_path
{
namespace
{
struct Cubic
{
  double a, b, c, d;
};

// Coefficients of a + b t + c t² + d t³; T must not be zero. From rest at 0 to rest at 1 in T = 2,
// c = 3/4 and d = -2/8, so the position at t = 2 is 3 - 2 = 1.
Cubic cubic(double T, double p0, double p1, double v0, double v1)
{
  return { p0, v0, (-3 * p0 + 3 * p1 - 2 * T * v0 - T * v1) / (T * T),
           (2 * p0 - 2 * p1 + T * v0 + T * v1) / (T * T * T) };
}

double seconds(std::chrono::nanoseconds t)
{
  return std::chrono::duration<double>(t).count();
}
}  // namespace

double position(double t, double T, double p0, double p1, double v0, double v1)
{
  const Cubic k = cubic(T, p0, p1, v0, v1);
  return k.a + k.b * t + k.c * t * t + k.d * t * t * t;
}

double velocity(double t, double T, double p0, double p1, double v0, double v1)
{
  const Cubic k = cubic(T, p0, p1, v0, v1);
  return k.b + 2 * k.c * t + 3 * k.d * t * t;
}

double peakSpeed(double T, double p0, double p1, double v0, double v1)
{
  const Cubic k = cubic(T, p0, p1, v0, v1);
  double peak = std::max(std::fabs(v0), std::fabs(velocity(T, T, p0, p1, v0, v1)));
  // The velocity is a parabola: its vertex, when it lies inside, is the
  // other candidate.
  if (k.d != 0.0)
  {
    // The acceleration 2c + 6d t is zero here. From rest at 0 to rest at 1 in 2 s that is t = 1,
    // with speed 0.75, while both ends give 0.
    const double vertex = -k.c / (3 * k.d);
    if (vertex > 0.0 && vertex < T)
      peak = std::max(peak, std::fabs(velocity(vertex, T, p0, p1, v0, v1)));
  }
  return peak;
}

double peakAcceleration(double T, double p0, double p1, double v0, double v1)
{
  const Cubic k = cubic(T, p0, p1, v0, v1);
  return std::max(std::fabs(2 * k.c), std::fabs(2 * k.c + 6 * k.d * T));
}

Span positionSpan(double T, double p0, double p1, double v0, double v1)
{
  const Cubic k = cubic(T, p0, p1, v0, v1);
  Span span{ std::min(p0, p1), std::max(p0, p1) };
  auto consider = [&](double t) {
    // The ends are already in the span; the negated test also turns away NaN.
    if (!(t > 0.0 && t < T))
      return;
    const double q = position(t, T, p0, p1, v0, v1);
    span.low = std::min(span.low, q);
    span.high = std::max(span.high, q);
  };
  // The velocity b + 2c t + 3d t² is zero at the extrema.
  const double A = 3 * k.d;
  const double B = 2 * k.c;
  const double C = k.b;
  if (A == 0.0)
  {
    if (B != 0.0)
      consider(-C / B);
    return span;
  }
  const double discriminant = B * B - 4 * A * C;
  // The velocity has no zero, so the position runs one way and its ends bound it.
  if (discriminant < 0.0)
    return span;
  const double root = std::sqrt(discriminant);
  consider((-B - root) / (2 * A));
  consider((-B + root) / (2 * A));
  return span;
}

// Keeps a reference, so the vector must outlive the sampler.
Sampler::Sampler(const std::vector<TrajectoryPoint>& points) : points_(points)
{
}

size_t Sampler::segment(std::chrono::nanoseconds t)
{
  // An earlier time restarts the search; a later one goes on from the segment found last.
  if (t < points_[segment_].time_from_start)
    segment_ = 0;
  // The first test keeps segment_ + 1 short of the last point. With points at 0, 1 and 2 s, t = 1
  // s gives segment 1, the one that starts there.
  while (segment_ + 2 < points_.size() && points_[segment_ + 1].time_from_start <= t)
    ++segment_;
  return segment_;
}

void Sampler::at(std::chrono::nanoseconds t, Joints& positions, Joints& velocities)
{
  const TrajectoryPoint& first = points_.front();
  const TrajectoryPoint& last = points_.back();
  if (t >= last.time_from_start)
  {
    positions = last.positions;
    velocities.fill(0.0);
    return;
  }
  // With a single point this test and the one above cover every time, so segment() is reached only
  // with two points or more.
  if (t <= first.time_from_start)
  {
    positions = first.positions;
    velocities = first.velocities;
    return;
  }
  const size_t i = segment(t);
  const TrajectoryPoint& p0 = points_[i];
  const TrajectoryPoint& p1 = points_[i + 1];
  const double T = seconds(p1.time_from_start - p0.time_from_start);
  const double s = seconds(t - p0.time_from_start);
  for (size_t j = 0; j < positions.size(); ++j)
  {
    const Cubic k = cubic(T, p0.positions[j], p1.positions[j], p0.velocities[j], p1.velocities[j]);
    positions[j] = k.a + k.b * s + k.c * s * s + k.d * s * s * s;
    velocities[j] = k.b + 2 * k.c * s + 3 * k.d * s * s;
  }
}

void Sampler::at(std::chrono::nanoseconds t, Joints& positions)
{
  Joints velocities;
  at(t, positions, velocities);
}
}  // namespace trajectory_path
