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

// The values a parameter may take: a number within [low, high], or above
// `low` when `low_open`.
struct Allowed
{
  double low;
  bool low_open;
  double high;
  const char* unit;
};

// Sensible ranges: wide enough for any arm of the family and any use of
// the tolerances, narrow enough to catch a unit mistake or a typo.
const Allowed MAX_VELOCITY = { 0.0, true, 20.0, "rad/s" };
// A point at time 0 is commanded at once: a start tolerance is a jump.
const Allowed START_TOLERANCE = { 0.0, true, 0.1, "rad" };
const Allowed POSITION_LIMIT = { -TWO_PI, false, TWO_PI, "rad" };
const Allowed GOAL_TOLERANCE = { 0.0, true, 1.0, "rad" };
const Allowed PATH_TOLERANCE = { 0.0, false, TWO_PI, "rad (0: not checked)" };
const Allowed STOPPED_VELOCITY = { 0.0, true, 1.0, "rad/s" };
const Allowed GOAL_TIME = { 0.0, true, 60.0, "s" };

std::string text(double value)
{
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string describe(const Allowed& allowed)
{
  return std::string(allowed.low_open ? "(" : "[") + text(allowed.low) + ", " + text(allowed.high) + "] " +
         allowed.unit;
}

bool within(double value, const Allowed& allowed)
{
  return std::isfinite(value) && (allowed.low_open ? value > allowed.low : value >= allowed.low) &&
         value <= allowed.high;
}

std::string refusal(const std::string& name, const std::string& value, const Allowed& allowed)
{
  return "Parameter " + name + " is " + value + "; allowed: " + describe(allowed);
}

// Reads `name` into `value` when it is set; false with `error` when it is set
// to something that is not a number, or a number outside `allowed`.
bool readChecked(const std::string& name, double& value, const Allowed& allowed, std::string& error)
{
  if (ros::param::has(name) && !ros::param::get(name, value))
  {
    error = refusal(name, "not a number", allowed);
    return false;
  }
  if (!within(value, allowed))
  {
    error = refusal(name, text(value), allowed);
    return false;
  }
  return true;
}
}  // namespace

TrajectoryLimits::TrajectoryLimits()
{
  for (size_t j = 0; j < ranges.size(); ++j)
    ranges[j] = j == ELBOW ? JointRange{ -M_PI, M_PI } : JointRange{ -TWO_PI, TWO_PI };
  goal_position_tolerance.fill(0.01);
  path_position_tolerance.fill(0.0);
}

bool readTrajectoryLimits(const std::vector<std::string>& joint_names, double max_velocity, TrajectoryLimits& limits,
                          std::string& error)
{
  limits = TrajectoryLimits();
  // The node's arguments took the limit from one of two parameters: the
  // refusal names the one that gave it.
  const std::string velocity_name = ros::param::has("~max_velocity") || !ros::param::has("~max_vel_change") ?
                                        "~max_velocity" :
                                        "~max_vel_change (the velocity limit while ~max_velocity is not set)";
  limits.max_velocity = max_velocity;
  if (!within(max_velocity, MAX_VELOCITY))
  {
    error = refusal(velocity_name, text(max_velocity), MAX_VELOCITY);
    return false;
  }
  if (!readChecked("~start_tolerance", limits.start_tolerance, START_TOLERANCE, error) ||
      !readChecked("~constraints/stopped_velocity_tolerance", limits.stopped_velocity_tolerance, STOPPED_VELOCITY,
                   error) ||
      !readChecked("~constraints/goal_time", limits.goal_time_tolerance, GOAL_TIME, error))
    return false;

  for (size_t j = 0; j < joint_names.size() && j < limits.ranges.size(); ++j)
  {
    const std::string& joint = joint_names[j];
    JointRange& range = limits.ranges[j];
    const std::string min_name = "~joint_limits/" + joint + "/min_position";
    const std::string max_name = "~joint_limits/" + joint + "/max_position";
    if (!readChecked(min_name, range.min, POSITION_LIMIT, error) ||
        !readChecked(max_name, range.max, POSITION_LIMIT, error) ||
        !readChecked("~constraints/" + joint + "/goal", limits.goal_position_tolerance[j], GOAL_TOLERANCE, error) ||
        !readChecked("~constraints/" + joint + "/trajectory", limits.path_position_tolerance[j], PATH_TOLERANCE,
                     error))
      return false;
    if (range.min >= range.max)
    {
      error = "Parameters " + min_name + " (" + text(range.min) + ") and " + max_name + " (" + text(range.max) +
              ") leave no range; allowed: min_position below max_position, both in " + describe(POSITION_LIMIT);
      return false;
    }
  }
  return true;
}
