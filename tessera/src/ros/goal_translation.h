#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <control_msgs/FollowJointTrajectoryGoal.h>

#include "goal_monitor.h"
#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/trajectory_limits.h"

// What a checked goal becomes before the follower gets it: its points in the
// controller's joint order from a point at time 0, and the tolerances it
// runs with. Functions of the goal, the configured joints, the node's limits
// and where the arm is; the trajectory thread calls them.

// For each configured joint, in the configured order, the index of the first
// goal joint of the same name (the number of goal joints when none is).
std::vector<size_t> reorderMap(const std::vector<std::string>& joint_names,
                               const std::vector<std::string>& goal_joints);

struct TranslatedGoal
{
  std::vector<TrajectoryPoint> points;
  // The goal had no point at time 0, so it begins with one where the arm is.
  bool from_arm = false;
  Joints arm{};  // the arm's positions when it was translated
};

// The goal's points through `mapping`, after a point at time 0 at the arm's
// positions `q` and velocities `qd` (one packet's) when the goal's first
// point is later than 0 (logged: "Trajectory without t0 recieved, inserting
// t0 at currrent position"). `q` and `qd` are where the trajectory starts
// from: the arm's, or a running trajectory's desired state where the goal
// replaces it.
//
// `elapsed`: how much of the trajectory is over already (its stamp lies that
// far in the past). Its points up to then are dropped, the start is put at
// `elapsed` and every time moved back by `elapsed`, so that time 0 is now.
// No points at all: every point was over.
TranslatedGoal translate(const control_msgs::FollowJointTrajectoryGoal& goal, const std::vector<size_t>& mapping,
                         const Joints& q, const Joints& qd,
                         std::chrono::microseconds elapsed = std::chrono::microseconds(0));

// The goal's tolerances over the node's, joint_trajectory_controller's way: a
// goal's value above 0 replaces the node's, 0 keeps it, below 0 removes the
// check; its goal_time_tolerance likewise, without the removal. The names
// are checked already (checkTolerances).
GoalTolerances tolerancesFor(const control_msgs::FollowJointTrajectoryGoal& goal, const TrajectoryLimits& limits,
                             const std::vector<std::string>& joint_names);
