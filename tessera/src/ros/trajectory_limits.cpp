#include "tessera/ros/trajectory_limits.h"

#include <cmath>
#include <sstream>

#include <ros/ros.h>

namespace
{
const double TWO_PI = 2 * M_PI;
// The controller's joint order: the elbow is the third joint. Its arm links
// would meet beyond half a turn either way; every other joint turns two
// whole turns either way.
constexpr size_t ELBOW = 2;

// Sensible ranges: wide enough for any arm of the family and any use of the
// tolerances, narrow enough to catch a unit mistake or a typo.
// A point at time 0 is commanded at once: a start tolerance is a jump.
Allowed<double> startTolerance()
{
  return numberAbove(0.0, 0.1, "rad");
}
Allowed<double> positionLimit()
{
  return numberFrom(-TWO_PI, TWO_PI, "rad");
}
Allowed<double> goalTolerance()
{
  return numberAbove(0.0, 1.0, "rad");
}
Allowed<double> pathTolerance()
{
  Allowed<double> allowed = numberFrom(0.0, TWO_PI, "rad");
  allowed.text += " (0: not checked)";
  return allowed;
}
Allowed<double> stoppedVelocity()
{
  return numberAbove(0.0, 1.0, "rad/s");
}
Allowed<double> goalTime()
{
  return numberAbove(0.0, 60.0, "s");
}
}  // namespace

TrajectoryLimits::TrajectoryLimits()
{
  for (size_t j = 0; j < ranges.size(); ++j)
    ranges[j] = j == ELBOW ? JointRange{ -M_PI, M_PI } : JointRange{ -TWO_PI, TWO_PI };
  goal_position_tolerance.fill(0.01);
  path_position_tolerance.fill(0.0);
}

bool readTrajectoryLimits(const std::vector<std::string>& joint_names, double max_velocity, ParamReader& params,
                          TrajectoryLimits& limits)
{
  limits = TrajectoryLimits();

  // Read and checked with the node's arguments.
  limits.max_velocity = max_velocity;
  params.get("~start_tolerance", limits.start_tolerance, startTolerance());
  params.get("~constraints/stopped_velocity_tolerance", limits.stopped_velocity_tolerance, stoppedVelocity());
  params.get("~constraints/goal_time", limits.goal_time_tolerance, goalTime());

  bool ranges_usable = true;
  for (size_t j = 0; j < joint_names.size() && j < limits.ranges.size(); ++j)
  {
    const std::string& joint = joint_names[j];
    JointRange& range = limits.ranges[j];
    const std::string min_name = "~joint_limits/" + joint + "/min_position";
    const std::string max_name = "~joint_limits/" + joint + "/max_position";
    const bool min_read = params.get(min_name, range.min, positionLimit());
    const bool max_read = params.get(max_name, range.max, positionLimit());
    params.get("~constraints/" + joint + "/goal", limits.goal_position_tolerance[j], goalTolerance());
    params.get("~constraints/" + joint + "/trajectory", limits.path_position_tolerance[j], pathTolerance());
    if ((min_read || max_read) && range.min >= range.max)
    {
      std::ostringstream out;
      out << "Parameters " << min_name << " (" << range.min << ") and " << max_name << " (" << range.max
          << ") leave joint " << joint << " no range; allowed: min_position below max_position";
      ROS_ERROR("%s", out.str().c_str());
      ranges_usable = false;
    }
  }
  return ranges_usable && !params.refused();
}
