#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "goal_monitor.h"
#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/trajectory_handover.h"

// Runs the follower for one goal at a time on a thread of its own, so that
// the action server's trajectory thread can watch the goal, publish its
// feedback and end it meanwhile: start (the program's upload and its
// connection back), execute the goal's trajectory, stop (the robot
// connection dropped), then tell `on_done`.
//
// The trajectory thread hands goals over (run) and reads the outcome; the
// runner's thread calls the follower. Both meet under the runner's own lock,
// which is never held while the follower runs or `on_done` is called.
class FollowerRunner
{
public:
  // What came of a run.
  struct Outcome
  {
    bool started = false;   // start succeeded
    bool executed = false;  // and execute did not fail
    std::string failure;    // when it did, the follower's words for why (failure()), or none
    std::string loss;       // and how the connection was lost (connectionLoss()), or none
  };

  // `on_done` is called on the runner's thread after every run, without a
  // lock held: where the trajectory thread is woken.
  FollowerRunner(ActionTrajectoryFollowerInterface& follower, std::function<void()> on_done);
  // Ends the thread, after the run in progress (see exit).
  ~FollowerRunner();

  FollowerRunner(const FollowerRunner&) = delete;
  FollowerRunner& operator=(const FollowerRunner&) = delete;

  // Main thread, once: starts the runner's thread.
  void start();

  // Trajectory thread. Runs the goal of `monitor`, its trajectory's time 0
  // once the follower has the robot and not before `not_before`: the
  // follower answers `interrupt` (which the trajectory thread sets to end
  // the goal). False, and nothing done, while a run is in progress.
  bool run(std::shared_ptr<GoalMonitor> monitor, std::atomic<bool>& interrupt,
           GoalMonitor::Clock::time_point not_before = GoalMonitor::Clock::time_point{});
  // Trajectory thread. The trajectory of `monitor` takes over from the one
  // that runs at `at`, without the robot stopping: the run goes on, under
  // the same `interrupt`, and its outcome is the new goal's. False, and
  // nothing done, when no run is in progress or the follower cannot.
  bool splice(std::shared_ptr<GoalMonitor> monitor, GoalMonitor::Clock::time_point at);
  // Trajectory thread. Whether a run is in progress; when not, `outcome` is
  // that of the last run.
  bool busy(Outcome& outcome) const;
  bool busy() const;

  // Any thread: the runner's thread ends once a run in progress has ended
  // (the trajectory thread asks the follower to end it first), and takes no
  // run after. Joins it.
  void exit();

private:
  void loop();

  ActionTrajectoryFollowerInterface& follower_;
  const std::function<void()> on_done_;

  // Guards the members below it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<GoalMonitor> job_;  // handed over, not yet taken
  std::atomic<bool>* interrupt_ = nullptr;
  GoalMonitor::Clock::time_point not_before_{};
  bool busy_ = false;  // from run until the run has ended
  bool exit_ = false;
  Outcome outcome_;
  // What takes over from the running trajectory; the follower's thread
  // takes it, the lock above is not held for it.
  TrajectoryHandover handover_;

  std::thread thread_;
};
