#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include "tessera/ros/action_trajectory_follower_interface.h"

// The path a trajectory commands: between two consecutive points, the cubic
// Hermite polynomial that leaves the first with its velocity and meets the
// second with its own. The servo follower streams samples of it, the
// low-bandwidth program computes the same polynomial on the robot, and the
// action server checks goals against it and compares the arm with it.
namespace trajectory_path
{
using Joints = std::array<double, 6>;

// Position at `t` s into a segment of `T` s from (p0, v0) to (p1, v1).
double position(double t, double T, double p0, double p1, double v0, double v1);
// Its velocity at `t`.
double velocity(double t, double T, double p0, double p1, double v0, double v1);
// The largest speed (absolute velocity) anywhere on the segment.
double peakSpeed(double T, double p0, double p1, double v0, double v1);
// The largest absolute acceleration anywhere on the segment (at one of its ends:
// the acceleration of a cubic is linear).
double peakAcceleration(double T, double p0, double p1, double v0, double v1);
// The lowest and the highest position anywhere on the segment: its ends, or
// where its velocity is zero in between.
struct Span
{
  double low;
  double high;
};
Span positionSpan(double T, double p0, double p1, double v0, double v1);

// Samples one trajectory (at least one point, times strictly increasing) at
// any time from its start. Before its first point's time it is at that point;
// from its last point's time on it holds the last point at rest.
//
// Thread: one caller at a time; queries at increasing times are cheapest.
class Sampler
{
public:
  explicit Sampler(const std::vector<TrajectoryPoint>& points);

  // Positions and velocities at `t` from the trajectory's start.
  void at(std::chrono::nanoseconds t, Joints& positions, Joints& velocities);
  void at(std::chrono::nanoseconds t, Joints& positions);

  // When the last point is reached.
  std::chrono::microseconds end() const
  {
    return points_.back().time_from_start;
  }

private:
  // The segment that holds `t`, which lies within the trajectory.
  size_t segment(std::chrono::nanoseconds t);

  const std::vector<TrajectoryPoint>& points_;
  size_t segment_ = 0;
};
}  // namespace trajectory_path
