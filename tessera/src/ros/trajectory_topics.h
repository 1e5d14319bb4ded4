#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <actionlib/client/simple_action_client.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <control_msgs/QueryTrajectoryState.h>
#include <ros/ros.h>
#include <trajectory_msgs/JointTrajectory.h>

// Where the trajectory puts the arm and where the arm is, in the
// controller's joint order.
struct TrackingState
{
  std::array<double, 6> desired_positions{}, desired_velocities{};
  std::array<double, 6> actual_positions{}, actual_velocities{};
};

// joint_trajectory_controller's topics beside the action, under
// "corvid/trajectory/" (remappable as any name of the node's):
// - "command" (trajectory_msgs/JointTrajectory): each message is a goal of
//   the node's own action, so it replaces the running trajectory as a goal
//   does; a refusal is logged once for each cause, not for every message
//   of a stream;
// - "state" (control_msgs/JointTrajectoryControllerState): desired, actual
//   and error at `state_publish_rate`, between goals too (the desired state
//   then is where the last trajectory left the arm);
// - "query_state" (control_msgs/QueryTrajectoryState): the desired state at
//   the requested time.
class TrajectoryTopics
{
public:
  using Clock = std::chrono::steady_clock;
  // The state at a time, any thread.
  using Source = std::function<TrackingState(Clock::time_point when)>;

  // `action`: the name of the node's FollowJointTrajectory action, as the
  // node handle resolves it.
  TrajectoryTopics(Source source, const std::vector<std::string>& joint_names, double state_publish_rate,
                   const std::string& action);

  // ROS must be up: advertises and subscribes, starts the timer.
  void start();
  void shutdown();

  static constexpr double DEFAULT_STATE_PUBLISH_RATE = 50.0;  // Hz
  // Where the topics are, as joint_trajectory_controller's are under its
  // controller's name.
  static constexpr const char* NAMESPACE = "corvid/trajectory/";

private:
  using Client = actionlib::SimpleActionClient<control_msgs::FollowJointTrajectoryAction>;

  void publishState(const ros::TimerEvent& event);
  bool queryState(control_msgs::QueryTrajectoryState::Request& req, control_msgs::QueryTrajectoryState::Response& res);
  void command(const trajectory_msgs::JointTrajectoryConstPtr& trajectory);
  void commandDone(const actionlib::SimpleClientGoalState& state,
                   const control_msgs::FollowJointTrajectoryResultConstPtr& result);

  const Source source_;
  const std::vector<std::string> joint_names_;
  const double rate_;
  const std::string action_;
  ros::NodeHandle nh_;
  ros::Publisher state_pub_;
  ros::ServiceServer query_srv_;
  ros::Subscriber command_sub_;
  ros::Timer timer_;
  // Its own thread spins it.
  std::unique_ptr<Client> client_;
  std::mutex logged_mutex_;
  std::set<std::string> logged_;  // the causes of refusals logged so far
};
