#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <ros/console.h>

#include "tessera/ros/action_trajectory_follower_interface.h"

// The ways a trajectory goal ends, and for each the result code and text its
// client is given and the line the log is given (goal_end.cpp holds the
// table). This is the only place where a result code meets its text: the
// goal checks and whoever ends a running goal name a reason, with a detail
// where the reason has no text of its own.

enum class GoalEndReason
{
  // Before it runs: refused for what it is, or for what the robot is.
  RobotNotReady,  // the robot state does not let the arm move
  InvalidJoints,
  InvalidGoal,
  // Before it runs or while it runs.
  Replaced,      // a newer valid goal came
  Cancelled,     // its client cancelled it
  Stale,         // the robot's data stopped coming
  ShuttingDown,  // the node is shutting down
                 // While it runs.
  Succeeded,
  SafetyStop,      // the robot left Running: a stop or an error
  NotStarted,      // the follower could not take the robot
  ConnectionLost,  // the follower lost the robot
  ProgramEnded,    // the robot program ended before the trajectory did, for the reason in the detail
  PathTolerance,
  GoalTolerance,
};

struct GoalEnd
{
  GoalEndReason reason;
  // The result text where the reason has none of its own (the check's or the
  // tolerance's words); for a safety stop, what stopped the robot.
  std::string detail;
};

// How the action's client is told.
enum class GoalOutcome
{
  Succeeded,
  Aborted,
  Cancelled,  // actionlib's PREEMPTED for a running goal, RECALLED for a waiting one
  Rejected,
};

// What an end gives the goal's client, and what a goal that ran logs.
struct GoalEndRow
{
  GoalEndReason reason;
  int32_t code;               // the result's error_code
  const char* text;           // the result's error_string; nullptr: the end's detail
  GoalOutcome while_running;  // how a goal that was accepted ends
  ros::console::Level level;  // of the line a goal that was accepted logs
  // That line. One that ends in ':' goes on with the result's text, and with
  // the detail in parentheses where the text is the row's own.
  const char* line;
  // The result's text is the row's, then ": " and the end's detail (what
  // stopped the robot).
  bool text_names_detail = false;
};

const GoalEndRow& rowOf(GoalEndReason reason);

// What the stream of a goal went through while it ran: how long the
// controller's own target stalled or braked mid-path (the realtime data),
// and what the host's TCP saw of the robot connection.
struct StreamTrouble
{
  std::chrono::nanoseconds target_stalled{ 0 };
  bool link_known = false;
  LinkHealth link;
};

// The trouble in words ("the controller's target stalled or braked for
// 0.120 s mid-path; 3 TCP retransmissions to the robot, up to 280 bytes
// unacknowledged"), or empty when there was none.
std::string troubleText(const StreamTrouble& trouble);

// `end` with the trouble named in its result, where the link may have
// caused or clouded the end: a success says that it came through a
// degraded stream, a lost connection, a program's early end or stale data
// add what the stream went through.
GoalEnd withStreamTrouble(GoalEnd end, const StreamTrouble& trouble);

// The result the client is given.
control_msgs::FollowJointTrajectoryResult resultOf(const GoalEnd& end);

// Ends `gh` as `end` says, with the result as its status text (succeeded
// goals have none), and logs it: a goal that never ran is refused with
// "Goal error: <text>" at warn level (a cancelled one is only marked
// cancelled, one superseded by a newer goal is left to the caller to log),
// one that ran logs its row's line. Returns how it ended.
//
// Any thread but one holding actionlib's lock (see ActionServer).
using GoalHandle = actionlib::ServerGoalHandle<control_msgs::FollowJointTrajectoryAction>;
GoalOutcome endGoal(GoalHandle& gh, const GoalEnd& end, bool running);
