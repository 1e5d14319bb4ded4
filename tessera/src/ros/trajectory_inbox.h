#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>

#include "goal_end.h"

// What the action server's trajectory thread is asked and told by the
// threads around it. Each class owns what it holds, under a lock of its own
// that is held only to read or change it, never around a wait for another
// thread or a call out.

// The goals and cancels actionlib delivers, in the order it delivers them,
// and news: a follower that has let go of the robot, a packet that showed an
// arrival or a path violation, a reason given to end the running goal,
// shutdown. The trajectory thread alone takes from it and waits on it.
class TrajectoryInbox
{
public:
  using Clock = std::chrono::steady_clock;
  using Goal = actionlib::ServerGoalHandle<control_msgs::FollowJointTrajectoryAction>;

  struct Request
  {
    bool cancel = false;
    Goal gh;
  };

  // ROS callback thread. False once closed: the trajectory thread has taken
  // its last look, and nobody would answer the request.
  bool push(const Request& request);
  // Any thread: the trajectory thread looks again.
  void ring();

  // Trajectory thread. The oldest request; false when none waits.
  bool take(Request& request);
  // Trajectory thread. Returns on a request, news, or at `until`.
  void waitUntil(Clock::time_point until);
  // Trajectory thread, at its end: later pushes are refused.
  void close();

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> requests_;
  bool news_ = false;
  bool closed_ = false;
};

// The end of the goal that runs. Whoever must end it (the robot state watch
// on a stop, shutdown, the trajectory thread itself on a newer goal, a cancel
// or what the realtime stream showed) gives the reason; the first reason
// given counts, and the trajectory thread, which alone ends goals, stops the
// robot and reports it.
class GoalEnding
{
public:
  // Trajectory thread: a goal begins to run (before it is checked against
  // the robot state once more: a stop given meanwhile is then seen by one of
  // the two), or has ended.
  void begin();
  void finished();

  // Any thread. When a goal runs and no reason was given yet, takes `end`,
  // interrupts the follower and returns true.
  bool request(const GoalEnd& end);

  // Trajectory thread: the reason given, if any.
  std::optional<GoalEnd> reason() const;

  // What the follower answers. Set with the first reason, cleared when a
  // goal begins.
  std::atomic<bool>& interrupt()
  {
    return interrupt_;
  }

private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<GoalEnd> reason_;
  std::atomic<bool> interrupt_{ false };
};
