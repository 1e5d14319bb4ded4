#pragma once

#include <array>

#include "tessera/node_parameters.h"

// What a trajectory goal must keep to, and how closely the arm must follow
// it, per joint in the controller's order: the node's own settings, which
// the tolerances of each goal may override (as joint_trajectory_controller's
// constraints are). Each field's parameter, default, range and meaning are
// in the parameter table (node_parameters.h), the per-joint ones under the
// configured joint names, prefix included; readTrajectoryLimits
// (node_settings.h) reads them at start-up.
struct JointRange
{
  double min;
  double max;
};

// A joint's limit on its speed or its acceleration, which may be switched
// off (MoveIt's has_velocity_limits, has_acceleration_limits).
struct RateLimit
{
  bool has;
  double max;
};

struct TrajectoryLimits
{
  double max_velocity = nodeParameters().max_velocity.fallback;  // rad/s
  double start_tolerance = nodeParameters().start_tolerance.fallback;
  double realtime_max_age = nodeParameters().realtime_max_age.fallback;
  double state_publish_rate = nodeParameters().state_publish_rate.fallback;  // Hz                      // s
  std::array<JointRange, 6> ranges;                                          // rad
  std::array<RateLimit, 6> velocity_limits;                                  // rad/s
  std::array<RateLimit, 6> acceleration_limits;                              // rad/s^2
  std::array<double, 6> goal_position_tolerance;                             // rad
  std::array<double, 6> path_position_tolerance;                             // rad; 0: not checked
  double stopped_velocity_tolerance = nodeParameters().stopped_velocity_tolerance.fallback;  // rad/s
  double goal_time_tolerance = nodeParameters().goal_time.fallback;                          // s

  // The table's defaults.
  TrajectoryLimits();

  // The speed joint `j` must keep to: its own limit, capped by max_velocity.
  double speedLimit(size_t j) const;
};
