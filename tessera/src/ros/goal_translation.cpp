/*
 * Turns a goal message into what a goal runs with: points in the configured joint order with times
 * counted from now, and tolerances merged from the goal and the node's limits. The index map built
 * from the joint names is what the point translation reads each position and velocity through. The
 * tolerances are matched by name instead, so they do not need the map. Nothing is kept between
 * calls.
 */
#include "goal_translation.h"

#include <algorithm>
#include <chrono>

#include <ros/console.h>

#include "tessera/ros/action_server.h"

std::vector<size_t> reorderMap(const std::vector<std::string>& joint_names, const std::vector<std::string>& goal_joints)
{
  std::vector<size_t> indices;
  indices.reserve(joint_names.size());
  // A name the goal lacks maps to goal_joints.size(), which translate would use as an index
  // unchecked, so the names must be known to match before the map is used.
  for (const auto& name : joint_names)
    indices.push_back(
        static_cast<size_t>(std::find(goal_joints.begin(), goal_joints.end(), name) - goal_joints.begin()));
  return indices;
}

TranslatedGoal translate(const control_msgs::FollowJointTrajectoryGoal& goal, const std::vector<size_t>& mapping,
                         const Joints& q, const Joints& qd, std::chrono::microseconds elapsed)
{
  const auto& points = goal.trajectory.points;
  TranslatedGoal t;
  t.arm = q;
  // The points still ahead: the first one later than `elapsed` and all after
  // it; a goal without an elapsed part keeps a point at time 0.
  size_t first = 0;
  // Without this guard a point at time 0 would count as over and be dropped even with nothing
  // elapsed.
  if (elapsed > std::chrono::microseconds(0))
    while (first < points.size() && convert(points[first].time_from_start) <= elapsed)
      ++first;
  if (first == points.size())
    return t;
  t.points.reserve(points.size() - first + 1);
  // After a drop this is always true. Points at 0, 1 and 2 s with 1 s elapsed leave only the last,
  // which follows the inserted start at 1 s.
  t.from_arm = convert(points[first].time_from_start) > elapsed;
  if (t.from_arm)
  {
    ROS_INFO("Trajectory without t0 recieved, inserting t0 at currrent position");
    t.points.emplace_back(q, qd, std::chrono::microseconds(0));
  }
  for (size_t i = first; i < points.size(); ++i)
  {
    const auto& point = points[i];
    Joints pos, vel;
    for (size_t k = 0; k < pos.size(); ++k)
    {
      pos[k] = point.positions[mapping[k]];
      vel[k] = point.velocities[mapping[k]];
    }
    t.points.emplace_back(pos, vel, convert(point.time_from_start) - elapsed);
  }
  return t;
}

GoalTolerances tolerancesFor(const control_msgs::FollowJointTrajectoryGoal& goal, const TrajectoryLimits& limits,
                             const std::vector<std::string>& joint_names)
{
  GoalTolerances t;
  for (size_t j = 0; j < t.path.size(); ++j)
  {
    // Path velocity starts unchecked; only a goal's own tolerance turns it on.
    t.path[j] = { limits.path_position_tolerance[j], 0.0 };
    t.goal[j] = { limits.goal_position_tolerance[j], limits.stopped_velocity_tolerance };
  }
  // A NaN passes neither comparison and so keeps the node's value.
  auto apply = [](double given, double& tolerance) {
    if (given > 0.0)
      tolerance = given;
    else if (given < 0.0)
      tolerance = 0.0;
  };
  auto applyAll = [&](const std::vector<control_msgs::JointTolerance>& given, ToleranceTable& table) {
    // Entries apply in order, so a later one for the same joint overrides an earlier one.
    for (const auto& g : given)
    {
      const size_t j = static_cast<size_t>(std::find(joint_names.begin(), joint_names.end(), g.name) -
                                           joint_names.begin());
      if (j >= table.size())
        continue;
      apply(g.position, table[j].position);
      apply(g.velocity, table[j].velocity);
    }
  };
  applyAll(goal.path_tolerance, t.path);
  applyAll(goal.goal_tolerance, t.goal);
  double goal_time = goal.goal_time_tolerance.toSec() > 0.0 ? goal.goal_time_tolerance.toSec() :
                                                              limits.goal_time_tolerance;
  // joint_trajectory_controller's 0, no limit: the node's own bound.
  if (!(goal_time > 0.0))
    goal_time = GOAL_TIME_LIMIT;
  // A success is seen at rest: where neither the goal nor the node checks the
  // velocity, below the node's default.
  const double stopped = limits.stopped_velocity_tolerance > 0.0 ? limits.stopped_velocity_tolerance :
                                                                   nodeParameters().stopped_velocity_tolerance.fallback;
  // Must follow the overrides above: a goal velocity tolerance of -1 has become 0 by now and takes
  // the stopped velocity.
  for (size_t j = 0; j < t.at_rest.size(); ++j)
    t.at_rest[j] = t.goal[j].velocity > 0.0 ? t.goal[j].velocity : stopped;
  t.goal_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(goal_time));
  return t;
}
