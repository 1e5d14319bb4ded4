/*
 * Fills each joint's default limits from the node parameters' fallbacks and the arm's own limits,
 * and works out a joint's speed limit.
 */
#include "tessera/ros/trajectory_limits.h"

#include <algorithm>

TrajectoryLimits::TrajectoryLimits()
{
  const NodeParameters& p = nodeParameters();
  const ArmJointLimits& arm = armJointLimits();
  for (size_t j = 0; j < ranges.size(); ++j)
  {
    ranges[j] = JointRange{ arm.min_position[j], arm.max_position[j] };
    velocity_limits[j] = RateLimit{ p.has_velocity_limits.fallback, arm.max_velocity[j] };
    acceleration_limits[j] = RateLimit{ p.has_acceleration_limits.fallback, arm.max_acceleration[j] };
  }
  goal_position_tolerance.fill(p.goal_position_tolerance.fallback);
  path_position_tolerance.fill(p.path_position_tolerance.fallback);
}

double TrajectoryLimits::speedLimit(size_t j) const
{
  const RateLimit& own = velocity_limits.at(j);
  // With own.max 2.0 and max_velocity 3.0 this gives 2.0; without has it gives 3.0.
  return own.has ? std::min(own.max, max_velocity) : max_velocity;
}
