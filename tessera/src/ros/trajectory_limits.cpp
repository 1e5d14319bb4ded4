#include "tessera/ros/trajectory_limits.h"

namespace
{
// The controller's joint order: the elbow is the third joint.
constexpr size_t ELBOW = 2;
}  // namespace

TrajectoryLimits::TrajectoryLimits()
{
  const NodeParameters& p = nodeParameters();
  for (size_t j = 0; j < ranges.size(); ++j)
    ranges[j] = j == ELBOW ? JointRange{ p.elbow_min_position, p.elbow_max_position } :
                             JointRange{ p.min_position.fallback, p.max_position.fallback };
  goal_position_tolerance.fill(p.goal_position_tolerance.fallback);
  path_position_tolerance.fill(p.path_position_tolerance.fallback);
}
