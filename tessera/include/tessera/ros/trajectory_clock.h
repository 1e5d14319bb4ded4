#pragma once

#include <chrono>
#include <mutex>

#include "tessera/ros/controller_pace.h"

// A running trajectory's own time: it advances at the controller's speed
// scaling (ControllerPace), so that the arm plays the planned path at the
// pace the operator allows, stands while the scaling is 0 and goes on when
// it returns. The follower that commands the arm reads it for the setpoint
// it sends; the action server reads the same clock for the feedback's
// desired point and for the goal's time tolerance.
//
// A stop along the path slows this clock, not the arm: the follower sets the
// share of the scaled rate the trajectory still runs at (brake), down to 0,
// and the arm comes to rest on the planned path. The clock belongs to the
// run, not to its points, so that another trajectory could take over from
// the time it shows.
//
// Threads: any; each call takes a short lock and allocates nothing.
class TrajectoryClock
{
public:
  using Clock = std::chrono::steady_clock;

  // `pace`: the controller's; none, a scaling of 1. `time_scale`: seconds of
  // trajectory time per second at full speed (a follower's timeScale()).
  explicit TrajectoryClock(const ControllerPace* pace = nullptr, double time_scale = 1.0);

  // The trajectory's time 0 is `t0`.
  void start(Clock::time_point t0);
  bool started() const;

  // The trajectory time at `now`; never earlier than a time it gave before.
  std::chrono::nanoseconds at(Clock::time_point now);
  // The time it gave last (0 before the start).
  std::chrono::nanoseconds latest() const;

  // The controller's scaling now, times the time scale: seconds of
  // trajectory time per second before any brake.
  double scaledRate() const;

  // From `now` on the trajectory runs at `share` (0 to 1) of the scaled rate.
  void setBrake(double share, Clock::time_point now);
  double brake() const;

private:
  void advanceLocked(Clock::time_point now);

  const ControllerPace* const pace_;
  const double time_scale_;
  mutable std::mutex mutex_;
  bool started_ = false;
  Clock::time_point last_{};
  double time_s_ = 0.0;  // trajectory time at last_
  double brake_ = 1.0;
};
