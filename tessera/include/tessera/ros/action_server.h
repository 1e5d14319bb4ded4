#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <ros/ros.h>

#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/controller_pace.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/stream_freshness.h"
#include "tessera/ros/trajectory_limits.h"
#include "tessera/ur/rt_state.h"

class FollowerRunner;
class GoalEnding;
class ProgramStopDebt;
class GoalMonitor;
class TrajectoryInbox;
class TrajectoryTopics;
struct TrackingState;
struct GoalEnd;
struct RobotReadiness;

// Microseconds of a ROS duration, truncated toward zero.
std::chrono::microseconds convert(const ros::Duration& dur);

// What the action server has done, as its status on /diagnostics shows it.
struct TrajectoryStatus
{
  uint64_t goals_received = 0;
  bool running = false;  // a goal was accepted and has not ended
  std::string running_id;
  double running_duration_s = 0.0;  // its trajectory's
  std::chrono::steady_clock::time_point running_since{};
  bool has_result = false;  // some goal has ended (refused ones too)
  std::string last_id;
  std::string last_state;  // as actionlib names it: SUCCEEDED, ABORTED, REJECTED, PREEMPTED, RECALLED
  int32_t last_code = 0;
  std::string last_text;
  bool last_aborted = false;  // the last goal to end was aborted, and none has begun since
};

// The "follow_joint_trajectory" action (control_msgs/FollowJointTrajectory),
// offered also as "corvid/trajectory/follow_joint_trajectory", beside the
// trajectory topics, where joint_trajectory_controller keeps its action
// (both names lead to the same goals: a goal on one replaces a goal on the
// other), with the execution semantics of joint_trajectory_controller: goals are
// checked before the arm moves, a running goal reports feedback, keeps to its
// path tolerance, and succeeds only once the realtime stream shows the arm at
// its last point, within the goal tolerance and at rest.
//
// Its parts (src/ros): the goal checks (goal_checks.h), what a checked goal
// becomes (goal_translation.h), the table of the ways a goal ends with their
// codes, texts and log lines (goal_end.h), the comparison of the arm with the
// running trajectory (goal_monitor.h), the follower's own thread
// (follower_runner.h), and what the trajectory thread is told
// (trajectory_inbox.h).
//
// Tolerances: the node's (TrajectoryLimits), overridden per joint by the
// goal's: a value of 0 keeps the node's, a negative one removes the check.
//
// One owner ends every goal: the trajectory thread. actionlib's callbacks
// only queue goals and cancels; whoever else must end a running goal (the
// robot state watch on a stop, the realtime consumer on a path violation,
// shutdown) gives the reason and returns, and the trajectory thread stops the
// robot and reports it. The follower runs on a thread of its own, so that
// the trajectory thread can publish feedback and watch the goal meanwhile.
//
// A new valid goal replaces the running one from its start (its stamp, or
// now when zero), as joint_trajectory_controller does: with the servo
// follower on the fly, the stream going on across the switch, when it begins
// within the start tolerance of where the running trajectory puts the arm
// then (otherwise it is refused and the running goal goes on); with a
// follower that cannot, the running goal is stopped and the new one begins
// 250 ms after that. The replaced goal ends PREEMPTED ("Received another
// trajectory"); of several goals that arrive while one stops only the newest
// waits, the others are refused with the same text. A goal refused for
// itself leaves the running goal alone. A stamp in the future starts the
// trajectory then; one in the past drops the part already over. An empty
// trajectory stops the arm where it is, and succeeds.
class ActionServer final
  : public Service
  , public URRTSharedConsumer
{
public:
  using Goal = actionlib::ServerGoalHandle<control_msgs::FollowJointTrajectoryAction>;
  using Result = control_msgs::FollowJointTrajectoryResult;

  // The code of every failure the message definition has no code for: the
  // robot state, stale data, a cancel, a lost or missing robot connection,
  // the node shutting down.
  static constexpr int32_t OTHER_FAILURE = -100;
  // Feedback is published at most this often, and only for a new packet.
  static constexpr std::chrono::milliseconds FEEDBACK_PERIOD{ 20 };
  // The action's name, at the node's namespace and under the trajectory
  // topics' namespace.
  static constexpr const char* ACTION_NAME = "follow_joint_trajectory";

  // `joint_names`: the controller's six joints, in its order. Any other list
  // (another length, a repeated name) ends the process with status 1 and a
  // fatal line saying what was found, before anything is set up. `freshness`
  // is fed by the node's pipelines and outlives the server.
  // `pace`, fed by the node's pipelines, runs each trajectory's clock at
  // the controller's speed scaling and tells a safety stop that ended the
  // robot program; without it trajectories run at full speed.
  ActionServer(ActionTrajectoryFollowerInterface& follower, const std::vector<std::string>& joint_names,
               const TrajectoryLimits& limits, const StreamFreshness& freshness, const ControllerPace* pace = nullptr);
  // Shuts down (below) if that has not happened.
  ~ActionServer();

  ActionServer(const ActionServer&) = delete;
  ActionServer& operator=(const ActionServer&) = delete;

  // Main thread, before start: the robot state watch, which tells whether
  // only the operator's confirmation keeps the robot from running, so that a
  // refusal can say so. Without one a refusal names the state alone.
  void watchActivation(const ServiceStopper& watch);
  // Main thread, before start: where a goal that ends without its robot
  // program's own end leaves the stop it owes the controller, and where that
  // stop is settled while no goal runs. Without one nothing is owed.
  void watchProgramStops(ProgramStopDebt& debt);

  // Main thread, once the pipelines run: starts the threads and then the
  // action server.
  void start();
  // Main thread, once the ROS event loop has ended and while the pipelines
  // and streams still run: every goal that runs or waits ends (OTHER_FAILURE,
  // "The node is shutting down"), the robot is stopped, and the threads end.
  // Returns once the results are on their way to the clients.
  void shutdown();

  // State pipeline's consumer thread, or the ROS callback thread. A state
  // other than Running ends the running goal ("Robot safety stop"); returns
  // at once, the trajectory thread stops the robot and reports the end.
  void onRobotStateChange(RobotState state) override;

  // Any thread.
  TrajectoryStatus status() const;
  // Any thread: where the running trajectory puts the arm at `when` (between
  // goals, where the last one left it; before any, where the arm is), and
  // where the arm is.
  TrackingState tracking(std::chrono::steady_clock::time_point when);

  // True when `joint_names` are six distinct names; otherwise `error` says
  // what was found.
  static bool checkConfiguredJointNames(const std::vector<std::string>& joint_names, std::string& error);

private:
  struct CheckedJointNames
  {
    std::vector<std::string> names;
  };
  static CheckedJointNames checkedOrExit(const std::vector<std::string>& joint_names);
  ActionServer(ActionTrajectoryFollowerInterface& follower, CheckedJointNames joint_names,
               const TrajectoryLimits& limits, const StreamFreshness& freshness, const ControllerPace* pace);

  // actionlib's callbacks, on the ROS callback thread: they only queue.
  void queue(bool cancel, Goal gh);

  // --- The trajectory thread: it alone ends goals. ---
  void trajectoryThread();
  // Takes every queued request: refuses bad goals, keeps the newest valid one
  // as the next, cancels, and asks the running goal to end for either.
  void takeRequests();
  void takeGoal(Goal gh);
  void takeCancel(Goal gh);
  // Begins next_ (when it passes the checks that depend on the arm) and
  // watches it to its end.
  void runNext();
  // `start`: when its trajectory begins (its stamp, or now). A goal that
  // replaces it on the fly (trySplice) is watched on in the same loop.
  void watch(Goal gh, std::shared_ptr<GoalMonitor> monitor, std::chrono::steady_clock::time_point start);
  // A valid goal while one runs: where the follower can replace a running
  // trajectory on the fly, the goal takes over from the running one at its
  // start, when it begins within the start tolerance of where that one puts
  // the arm then, and the running goal ends replaced; a far start is refused
  // and the running goal goes on. True when the goal was handled so; false
  // when it takes its turn after the running goal has stopped.
  bool trySplice(Goal& gh);
  // The status the diagnostics read: `gh` runs now, as `goal` says.
  void markRunning(const Goal& gh, const control_msgs::FollowJointTrajectoryGoal& goal);
  // How the running goal must end now, judged by what the follower and the
  // realtime stream show; nothing while it goes on.
  std::optional<GoalEnd> judge(GoalMonitor& monitor, bool follower_done, bool started, bool executed,
                               const std::string& failure, const std::string& loss,
                               std::chrono::steady_clock::time_point now);
  // Ends `gh` (running: it was accepted) and records it for status().
  void end(Goal& gh, const GoalEnd& end, bool running);
  // Gives the heap back to the system a while after large goals ended
  // (actionlib keeps a finished goal for a few seconds).
  void releaseMemory(std::chrono::steady_clock::time_point now);

  // The goal checks' view of the robot, from the latest state and the watch.
  RobotReadiness robotReadiness() const;

  // Realtime consumer thread: the latest joint positions and velocities, and
  // the running goal's comparison of them with its trajectory.
  bool consumeShared(RTShared& data) override;

  ros::NodeHandle nh_;

  // Declared before the action server, whose callbacks use it until it is
  // gone: the requests of actionlib's callbacks and the news of the other
  // threads, for the trajectory thread.
  std::unique_ptr<TrajectoryInbox> inbox_;
  // The running goal's end, given by whoever ends it.
  std::unique_ptr<GoalEnding> ending_;

  actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction> as_;
  // The same action beside the trajectory topics: one queue, one running
  // goal for both names.
  actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction> topics_as_;
  const std::vector<std::string> joint_names_;
  const TrajectoryLimits limits_;
  const StreamFreshness& freshness_;
  const ControllerPace* const pace_;
  ActionTrajectoryFollowerInterface& follower_;
  const ServiceStopper* watch_ = nullptr;  // set before start
  ProgramStopDebt* stop_debt_ = nullptr;   // set before start

  // Written by the robot state watch's notifications.
  std::atomic<RobotState> state_{ RobotState::Error };
  // Main thread: start and shutdown.
  std::atomic<bool> started_{ false };
  std::atomic<bool> shutting_down_{ false };

  // The latest actual joint positions and velocities, always of one packet:
  // written by the realtime consumer thread, read by the trajectory thread.
  mutable std::mutex actual_mutex_;
  std::array<double, 6> q_actual_{};
  std::array<double, 6> qd_actual_{};

  // The running goal's monitor: set and cleared by the trajectory thread,
  // copied out by the realtime consumer thread, which uses its copy without
  // the lock.
  std::mutex monitor_mutex_;
  std::shared_ptr<GoalMonitor> monitor_;
  // Under the same lock: where the last goal left the arm's desired state.
  bool has_held_ = false;
  std::array<double, 6> held_{};

  // Written by the trajectory thread (and, for the goals received, by the
  // ROS callback thread), read by status().
  mutable std::mutex status_mutex_;
  TrajectoryStatus status_;

  // Trajectory thread only.
  Goal running_gh_;  // while a goal runs
  // The running goal's joints in the configured order (reorderMap).
  std::vector<size_t> running_mapping_;
  // When the running goal's follower was first seen to have lost the robot.
  std::chrono::steady_clock::time_point lost_seen_{};
  Goal next_;  // the goal to run next, while has_next_
  bool has_next_ = false;
  std::chrono::steady_clock::time_point not_before_{};  // when next_ may begin
  size_t ended_at_shutdown_ = 0;
  // A goal superseded while it waited has been logged: later ones are not
  // (a command-topic stream with the low-bandwidth follower supersedes one
  // for nearly every message).
  bool superseded_told_ = false;
  std::chrono::steady_clock::time_point release_memory_until_{};
  std::chrono::steady_clock::time_point release_memory_next_{};

  // Declared last: its thread calls the follower and rings the inbox.
  std::unique_ptr<FollowerRunner> runner_;
  // The command and state topics beside the action.
  std::unique_ptr<TrajectoryTopics> topics_;
  std::thread tj_thread_;
};
