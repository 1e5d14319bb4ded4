#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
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
#include "tessera/ros/stream_freshness.h"
#include "tessera/ros/trajectory_limits.h"
#include "tessera/ur/rt_state.h"

class GoalMonitor;

// Microseconds of a ROS duration, truncated toward zero.
std::chrono::microseconds convert(const ros::Duration& dur);

// The "follow_joint_trajectory" action (control_msgs/FollowJointTrajectory),
// with the execution semantics of joint_trajectory_controller: goals are
// checked before the arm moves, a running goal reports feedback, keeps to its
// path tolerance, and succeeds only once the realtime stream shows the arm at
// its last point, within the goal tolerance and at rest.
//
// Goal checks, in order, each refusal with its code and a text that names
// what was refused:
// - the robot state is Running (code OTHER_FAILURE);
// - the joint names are the configured ones, each once (INVALID_JOINTS);
// - points, as many velocities and positions as joints, all finite, no
//   declared velocity above the limit (INVALID_GOAL, as are all below);
// - accelerations finite, times from start not negative and strictly
//   increasing, every position within its joint's range;
// - the goal's tolerances name configured joints, are finite, check no
//   acceleration, and its goal_time_tolerance is not negative;
// - then, when the goal is about to begin: the robot state again, both data
//   streams fresh (OTHER_FAILURE otherwise), a first point at time 0 within
//   the start tolerance of where the arm is, and the peak speed of the path
//   the follower will command, the segment from the arm's position included,
//   within the velocity limit.
//
// Tolerances: the node's (TrajectoryLimits), overridden per joint by the
// goal's: a value of 0 keeps the node's, a negative one removes the check.
//
// One owner ends every goal: the trajectory thread. actionlib's callbacks
// only queue goals and cancels; whoever else must end a running goal (the
// robot state watch on a stop, the realtime consumer on a path violation,
// shutdown) gives the reason and the trajectory thread stops the robot and
// reports it. The follower runs on a thread of its own, so that the
// trajectory thread can publish feedback and watch the goal meanwhile.
//
// A new valid goal ends the running one ("Received another trajectory",
// INVALID_GOAL) and begins 250 ms after that one stopped; of several goals
// that arrive meanwhile only the newest waits, the others are refused with
// the same text. A goal refused for itself leaves the running goal alone.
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

  // How old the latest robot mode data of the state stream may be for its
  // data to count: 10 periods of the secondary port's 10 Hz. The realtime
  // stream's limit is a setting (TrajectoryLimits::realtime_max_age; by
  // default about 12 periods at 125 Hz, 50 at 500 Hz).
  static constexpr std::chrono::milliseconds STATE_STALE_AFTER{ 1000 };
  // Feedback is published at most this often, and only for a new packet.
  static constexpr std::chrono::milliseconds FEEDBACK_PERIOD{ 20 };

  // `joint_names`: the controller's six joints, in its order. Any other list
  // (another length, a repeated name) ends the process with status 1 and a
  // fatal line saying what was found, before anything is set up. `freshness`
  // is fed by the node's pipelines and outlives the server.
  ActionServer(ActionTrajectoryFollowerInterface& follower, const std::vector<std::string>& joint_names,
               const TrajectoryLimits& limits, const StreamFreshness& freshness);
  // Shuts down (below) if that has not happened.
  ~ActionServer();

  ActionServer(const ActionServer&) = delete;
  ActionServer& operator=(const ActionServer&) = delete;

  // Main thread, once the pipelines run: starts the threads and then the
  // action server.
  void start();
  // Main thread, once the ROS event loop has ended and while the pipelines
  // and streams still run: every goal that runs or waits ends (OTHER_FAILURE,
  // "The node is shutting down"), the robot is stopped, and the threads end.
  // Returns once the results are on their way to the clients.
  void shutdown();

  // State pipeline's consumer thread, or the ROS callback thread. A stop
  // ends the running goal; returns once it has ended (at most a few seconds).
  void onRobotStateChange(RobotState state) override;

  // True when `joint_names` are six distinct names; otherwise `error` says
  // what was found.
  static bool checkJointNames(const std::vector<std::string>& joint_names, std::string& error);

private:
  struct CheckedJointNames
  {
    std::vector<std::string> names;
  };
  static CheckedJointNames checkedOrExit(const std::vector<std::string>& joint_names);
  ActionServer(ActionTrajectoryFollowerInterface& follower, CheckedJointNames joint_names,
               const TrajectoryLimits& limits, const StreamFreshness& freshness);

  // Why a running goal ends, as whoever ends it says.
  enum class Ending
  {
    None,
    Succeeded,
    Preempted,
    Cancelled,
    SafetyStop,
    Stale,
    PathTolerance,
    GoalTolerance,
    NotStarted,
    ConnectionLost,
    ShuttingDown,
  };

  // A goal or a cancel, as actionlib delivered it.
  struct Request
  {
    bool cancel;
    Goal gh;
  };
  // actionlib's callbacks, on the ROS callback thread: they only queue.
  void queue(Request request);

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
  void watch(Goal& gh, const std::shared_ptr<GoalMonitor>& monitor, const std::vector<size_t>& mapping);
  // Asks the running goal to end, unless another reason came first.
  void endRunning(Ending why, const std::string& text = std::string());
  void finish(Goal& gh, Ending why, const std::string& text);
  void refuse(Goal& gh, Result& res);
  // Waits until `until`, or for requests, news or shutdown.
  void waitForNews(std::chrono::steady_clock::time_point until);

  // --- The follower thread. ---
  void followerThread();

  // Goal checks (trajectory thread). Each writes `res` and returns false on
  // refusal.
  bool validate(Goal& gh, Result& res);
  bool validateState(Result& res);
  bool validateJoints(Goal& gh, Result& res);
  bool validateTrajectory(Goal& gh, Result& res);
  bool validateTimesAndRanges(Goal& gh, Result& res);
  bool validateTolerances(Goal& gh, Result& res);
  bool validateFreshness(Result& res);
  bool validateStart(Goal& gh, const std::vector<TrajectoryPoint>& trajectory, const std::array<double, 6>& arm,
                     Result& res);
  // False with `text` when a stream is stale.
  bool fresh(std::string& text);

  std::vector<size_t> reorderMap(std::vector<std::string> goal_joints);
  // The goal's points in controller order, from a point at time 0 where the
  // arm is (`arm`: its positions then) when the goal has none.
  std::vector<TrajectoryPoint> translate(Goal& gh, const std::vector<size_t>& mapping, std::array<double, 6>& arm);
  // Realtime consumer thread: the latest joint positions and velocities, and
  // the running goal's comparison of them with its trajectory.
  bool consumeShared(RTShared& data) override;

  ros::NodeHandle nh_;

  // What the trajectory thread waits on: requests, news from the follower
  // thread and the realtime consumer, and the reasons others give. Declared
  // before the action server, whose callbacks use them until it is gone.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> requests_;
  bool news_ = false;
  bool started_ = false;
  bool shutting_down_ = false;
  bool threads_done_ = false;
  // The reason the running goal ends; the first one given counts.
  Ending ending_ = Ending::None;
  std::string ending_text_;
  uint64_t running_serial_ = 0;  // of the running goal; 0 while none runs
  uint64_t ended_serial_ = 0;    // of the last goal that ended
  // The follower thread's work and what came of it.
  bool follower_job_ = false;
  bool follower_busy_ = false;
  bool follower_exit_ = false;
  bool follower_started_ = false;
  bool follower_executed_ = false;
  std::shared_ptr<GoalMonitor> follower_monitor_;

  actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction> as_;
  std::vector<std::string> joint_names_;
  std::set<std::string> joint_set_;
  const TrajectoryLimits limits_;
  const StreamFreshness& freshness_;
  ActionTrajectoryFollowerInterface& follower_;
  std::atomic<RobotState> state_;

  // The latest actual joint positions and velocities, always of one packet.
  std::mutex actual_mutex_;
  std::array<double, 6> q_actual_{};
  std::array<double, 6> qd_actual_{};

  // The running goal's monitor, for the realtime consumer thread; the
  // pointer is copied out under the lock, never used under it.
  std::mutex monitor_mutex_;
  std::shared_ptr<GoalMonitor> monitor_;

  // Trajectory thread only.
  Goal running_gh_;
  Goal next_;
  bool has_next_ = false;
  std::chrono::steady_clock::time_point not_before_{};
  uint64_t serials_ = 0;
  size_t ended_at_shutdown_ = 0;

  // Read by the follower, set by the trajectory thread to end its work.
  std::atomic<bool> interrupt_traj_{ false };

  std::thread tj_thread_;
  std::thread follower_thread_;
};
