#pragma once

#include <optional>
#include <string>
#include <vector>

#include <control_msgs/FollowJointTrajectoryGoal.h>

#include "goal_end.h"
#include "goal_translation.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/stream_freshness.h"
#include "tessera/ros/trajectory_limits.h"

// The checks a trajectory goal passes before the arm moves. Each is a
// function of the goal, the node's limits and the latest robot state, and
// gives nothing when the goal passes, or the end of a goal it refuses: the
// reason (its code) and a text that names what was refused and what is
// allowed. The action server runs them in order and takes the first refusal.
//
// As a goal arrives: checkRobotState, checkJointNames, checkPoints,
// checkTimesAndRanges, checkTolerances, checkFreshness. As it begins (what
// it was checked against may have changed while it waited):
// checkRobotState, checkFreshness, then, on its translated points,
// checkStart.

using GoalCheck = std::optional<GoalEnd>;
using TrajectoryGoal = control_msgs::FollowJointTrajectoryGoal;

// The robot as goals are checked against it: the state its watch delivered
// last, and whether only the operator's confirmation keeps it from Running.
struct RobotReadiness
{
  RobotState state = RobotState::Error;
  bool awaiting_enable = false;
  ActivationMode activation = ActivationMode::Never;
};

// Running, or a refusal that names the state ("Robot is emergency stopped")
// or what is missing ("Robot is not enabled: waiting for
// corvid/robot_enable (require_activation Always)").
GoalCheck checkRobotState(const RobotReadiness& robot);

// Every configured joint named exactly once.
GoalCheck checkJointNames(const TrajectoryGoal& goal, const std::vector<std::string>& joint_names);

// Points; as many velocities and positions as joints, and as many
// accelerations and efforts where given; all finite; no declared velocity
// above max_velocity.
GoalCheck checkPoints(const TrajectoryGoal& goal, size_t joint_count, const TrajectoryLimits& limits);

// Accelerations finite; times from start not negative and strictly
// increasing (in the followers' whole microseconds); every position within
// its joint's range and every declared velocity within its joint's speed
// limit. The joint names are checked already.
GoalCheck checkTimesAndRanges(const TrajectoryGoal& goal, const std::vector<std::string>& joint_names,
                              const TrajectoryLimits& limits);

// The goal's tolerances name configured joints, are finite and check no
// acceleration (the realtime stream has none); its goal_time_tolerance is
// not negative.
GoalCheck checkTolerances(const TrajectoryGoal& goal, const std::vector<std::string>& joint_names,
                          const TrajectoryLimits& limits);

// Both streams deliver: the latest realtime packet at most
// limits.realtime_max_age old, the latest robot mode data at most the state
// stream's staleness limit (stream_freshness.h).
GoalCheck checkFreshness(const StreamFreshness& freshness, const TrajectoryLimits& limits,
                         StreamFreshness::Clock::time_point now);

// A goal about to begin: a first point at time 0 of its own within the start
// tolerance of where the arm is, and the path the follower will command, the
// segment from the arm's position included, nowhere faster or accelerating
// harder than each joint's limits (at the follower's `time_scale`), and
// nowhere outside each joint's range (the segment from the arm no further
// out than the arm is). `replacing`: the goal takes over from a running
// trajectory, whose desired state at the goal's start stands for the arm.
GoalCheck checkStart(const TranslatedGoal& goal, const std::vector<std::string>& joint_names,
                     const TrajectoryLimits& limits, double time_scale, bool replacing = false);
