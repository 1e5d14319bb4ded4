#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <actionlib/client/simple_action_client.h>
#include <control_msgs/FollowJointTrajectoryAction.h>

namespace tessera_test
{
using TrajectoryClient = actionlib::SimpleActionClient<control_msgs::FollowJointTrajectoryAction>;

// The joints of a UR arm as the node names them by default, in the controller's order.
inline const std::vector<std::string>& defaultJointNames()
{
  static const std::vector<std::string> names = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                  "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };
  return names;
}

struct GoalPoint
{
  std::vector<double> positions;
  std::vector<double> velocities;
  double time;  // s from start
};

inline control_msgs::FollowJointTrajectoryGoal goalOf(const std::vector<std::string>& names,
                                                      const std::vector<GoalPoint>& points)
{
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = names;
  for (const auto& p : points)
  {
    trajectory_msgs::JointTrajectoryPoint point;
    point.positions = p.positions;
    point.velocities = p.velocities;
    point.time_from_start = ros::Duration(p.time);
    goal.trajectory.points.push_back(point);
  }
  return goal;
}

// A goal that names the joints `names[order[0]]`, `names[order[1]]`, ... and
// gives each point's values in that order; `positions` and `velocities` list
// each point's values in the order of `names`.
template <typename Values>
control_msgs::FollowJointTrajectoryGoal shuffledGoalOf(const std::vector<std::string>& names,
                                                       const std::vector<size_t>& order,
                                                       const std::vector<Values>& positions,
                                                       const std::vector<Values>& velocities,
                                                       const std::vector<double>& times)
{
  std::vector<std::string> shuffled_names;
  for (size_t i : order)
    shuffled_names.push_back(names[i]);
  std::vector<GoalPoint> points;
  for (size_t k = 0; k < positions.size(); ++k)
  {
    GoalPoint p{ {}, {}, times[k] };
    for (size_t i : order)
    {
      p.positions.push_back(positions[k][i]);
      p.velocities.push_back(velocities[k][i]);
    }
    points.push_back(p);
  }
  return goalOf(shuffled_names, points);
}

// When a client saw its goal become active and end (steady clock).
struct Timeline
{
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  Clock::time_point active{};
  Clock::time_point done{};

  bool isActive()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return active != Clock::time_point{};
  }
};

// Sends `goal`, recording in `timeline` when it became active and when it ended.
inline void sendTimed(TrajectoryClient& client, const control_msgs::FollowJointTrajectoryGoal& goal, Timeline& timeline)
{
  client.sendGoal(
      goal,
      [&timeline](const actionlib::SimpleClientGoalState&, const control_msgs::FollowJointTrajectoryResultConstPtr&) {
        std::lock_guard<std::mutex> lock(timeline.mutex);
        timeline.done = Timeline::Clock::now();
      },
      [&timeline]() {
        std::lock_guard<std::mutex> lock(timeline.mutex);
        timeline.active = Timeline::Clock::now();
      });
}
}  // namespace tessera_test
