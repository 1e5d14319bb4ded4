#pragma once

#include <array>
#include <string>
#include <vector>

#include "tessera/node_args.h"

// What a trajectory goal must keep to, and how closely the arm must follow
// it, per joint in the controller's order: the node's own settings, which
// the tolerances of each goal may override (as joint_trajectory_controller's
// constraints are).
//
// Private parameters, read and checked once at start-up by
// readTrajectoryLimits (the per-joint names are the configured joint names,
// prefix included):
//   ~max_velocity (or ~max_vel_change)  rad/s  10.0    fastest joint speed a goal's path may ask for
//   ~start_tolerance                    rad    0.01    how far a goal's point at time 0 may be from the arm
//   ~realtime_max_age                   s      0.1     oldest the latest realtime packet may be for a goal to start or
//   go on ~joint_limits/<joint>/min_position  rad    -2 pi   (elbow: -pi) lowest position a goal may ask for
//   ~joint_limits/<joint>/max_position  rad    2 pi    (elbow: pi) highest
//   ~constraints/<joint>/goal           rad    0.01    distance from the last point that counts as arrived
//   ~constraints/<joint>/trajectory     rad    0       largest distance from the path while moving (0: none)
//   ~constraints/stopped_velocity_tolerance  rad/s  0.05  speed below which the arm counts as stopped
//   ~constraints/goal_time              s      1.0     how long after the last point's time the arm may take to arrive
struct JointRange
{
  double min;
  double max;
};

struct TrajectoryLimits
{
  double max_velocity = 10.0;
  double start_tolerance = 0.01;
  double realtime_max_age = 0.1;
  std::array<JointRange, 6> ranges;
  std::array<double, 6> goal_position_tolerance;
  std::array<double, 6> path_position_tolerance;  // 0: not checked
  double stopped_velocity_tolerance = 0.05;
  double goal_time_tolerance = 1.0;

  // The defaults of the table above.
  TrajectoryLimits();
};

// Reads the parameters above for `joint_names` (six, controller order) into
// `limits` through `params`, which refuses, with one error line each, a value
// that is not a number, or a number outside the range the source file's table
// gives. The velocity limit is `max_velocity`, which the node's arguments
// read and checked (from ~max_velocity, or else ~max_vel_change).
// False when any value was refused (or a joint's range is empty, which has a
// line of its own); the defaults stay where a value was refused.
//
// Main thread, at start-up.
bool readTrajectoryLimits(const std::vector<std::string>& joint_names, double max_velocity, ParamReader& params,
                          TrajectoryLimits& limits);
