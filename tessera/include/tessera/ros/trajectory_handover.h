#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/trajectory_clock.h"

// A trajectory that takes over from the one a follower streams, without the
// arm stopping between them: the follower, at each setpoint, looks whether
// one waits whose start has come, and from then on streams it on its own
// clock. What the trajectory is replaced with begins where the old one put
// the arm at that moment (the caller checked that), so the stream goes on
// without a jump.
//
// Threads: the caller offers, the follower's streaming thread takes; each
// call takes a short lock.
class TrajectoryHandover
{
public:
  using Clock = std::chrono::steady_clock;

  struct Next
  {
    // Keeps the points and the clock alive while the follower streams them.
    std::shared_ptr<void> owner;
    std::vector<TrajectoryPoint>* points = nullptr;
    TrajectoryClock* clock = nullptr;
    // The trajectory's time 0; told when the follower takes it over.
    Clock::time_point at{};
    std::function<void(Clock::time_point)> begin;
  };

  // Replaces whatever waited.
  void offer(Next next);
  // The one that waits, once its start has come by `now`.
  bool take(Clock::time_point now, Next& next);
  // Drops what waits: the run it was meant for has ended.
  void clear();

private:
  std::mutex mutex_;
  bool waiting_ = false;
  Next next_;
};
