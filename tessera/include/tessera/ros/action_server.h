#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <ros/ros.h>

#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ur/rt_state.h"

// Microseconds of a ROS duration, truncated toward zero.
std::chrono::microseconds convert(const ros::Duration& dur);

// The "follow_joint_trajectory" action (control_msgs/FollowJointTrajectory).
// Checks every goal against the robot state, the configured joints and its
// numbers, and executes accepted goals one at a time on a trajectory thread
// through the follower. A new goal, a cancel or the robot leaving Running
// interrupts the running goal.
//
// Result codes: 0 success; -1 failed trajectory checks, "Received another
// trajectory" and "Internal error"; -2 joint names that do not match; -100
// robot state, cancellation, safety stop, lost or missing robot connection.
//
// Threads: actionlib's callbacks on the ROS callback thread only queue goals
// and cancels, in their order, for the request thread, which handles them one
// at a time; consume on the realtime consumer thread; onRobotStateChange on
// the state consumer thread and the ROS callback thread; the follower on the
// trajectory thread. Whoever must end a running goal sets the interrupt flag,
// which the follower polls, and then waits on the mutex that the trajectory
// thread holds for a whole goal.
//
// Ending a running goal for a new one takes at least 250 ms; goals that come
// faster queue up. A queued goal behind which a newer valid goal waits is
// refused as "Received another trajectory" (code -1) when its turn comes,
// instead of being begun only to be ended, so that a burst of goals ends soon
// after its last goal and none waits unanswered.
class ActionServer final : public Service, public URRTPacketConsumer
{
public:
  using Goal = actionlib::ServerGoalHandle<control_msgs::FollowJointTrajectoryAction>;
  using Result = control_msgs::FollowJointTrajectoryResult;

  // `joint_names`: the controller's six joints, in its order. Any other list
  // (another length, a repeated name) ends the process with status 1 and a
  // fatal line saying what was found, before anything is set up.
  ActionServer(ActionTrajectoryFollowerInterface& follower, const std::vector<std::string>& joint_names,
               double max_velocity);
  // Ends the request and trajectory threads (after the goal that runs, which
  // is interrupted); goals still queued are left without an end.
  ~ActionServer();

  ActionServer(const ActionServer&) = delete;
  ActionServer& operator=(const ActionServer&) = delete;

  // Main thread, once the pipelines run: starts the trajectory thread and
  // then the action server.
  void start();

  void onRobotStateChange(RobotState state) override;

  bool consume(RTState_V1_6__7& state) override;
  bool consume(RTState_V1_8& state) override;
  bool consume(RTState_V3_0__1& state) override;
  bool consume(RTState_V3_2__3& state) override;
  bool consume(RTState_V3_5__5_1& state) override;
  using URRTPacketConsumer::consume;

  // True when `joint_names` are six distinct names; otherwise `error` says
  // what was found.
  static bool checkJointNames(const std::vector<std::string>& joint_names, std::string& error);

private:
  struct CheckedJointNames
  {
    std::vector<std::string> names;
  };
  static CheckedJointNames checkedOrExit(const std::vector<std::string>& joint_names);
  ActionServer(ActionTrajectoryFollowerInterface& follower, CheckedJointNames joint_names, double max_velocity);

  // A goal or a cancel, as actionlib delivered it.
  struct Request
  {
    bool cancel;
    Goal gh;
  };
  // actionlib's callbacks, on the ROS callback thread: they only queue.
  void queue(Request request);
  void requestThread();

  // Whether a queued goal would be executed when its turn came, as far as the
  // goal alone tells.
  bool wouldRun(Goal& gh);
  // `superseded`: a newer goal that would run waits behind this one.
  void onGoal(Goal gh, bool superseded);
  void onCancel(Goal gh);

  bool validate(Goal& gh, Result& res);
  bool validateState(Goal& gh, Result& res);
  bool validateJoints(Goal& gh, Result& res);
  bool validateTrajectory(Goal& gh, Result& res);
  bool try_execute(Goal& gh, Result& res);

  std::vector<size_t> reorderMap(std::vector<std::string> goal_joints);
  void trajectoryThread();
  bool updateState(RTShared& data);

  ros::NodeHandle nh_;
  std::mutex requests_mutex_;
  std::condition_variable requests_cv_;
  std::deque<Request> requests_;
  bool serving_ = true;
  std::thread request_thread_;
  actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction> as_;
  std::vector<std::string> joint_names_;
  std::set<std::string> joint_set_;
  double max_velocity_;
  Goal curr_gh_;
  std::atomic<bool> interrupt_traj_;
  std::atomic<bool> has_goal_;
  std::atomic<bool> running_;
  std::mutex tj_mutex_;
  // Guards curr_gh_ alone, for the callbacks that end the goal it names.
  std::mutex gh_mutex_;
  std::condition_variable tj_cv_;
  std::thread tj_thread_;
  ActionTrajectoryFollowerInterface& follower_;
  std::atomic<RobotState> state_;
  // The latest actual joint positions and velocities, always of one packet.
  std::mutex actual_mutex_;
  std::array<double, 6> q_actual_{};
  std::array<double, 6> qd_actual_{};
};
