#pragma once

#include <chrono>

#include "tessera/ros/setpoint_lateness.h"

// When the next setpoint of a stream that sends once per period is due.
//
// Each send is due one period after the previous one was due, not one period
// after it happened: the time spent interpolating and writing a setpoint and
// the lateness of each wake-up would otherwise add up, and the stream would
// fall behind its pace (the robot program brakes after one servoj period
// without a setpoint). A send that came late by less than a period is
// followed by the next one on the original schedule, after a shorter sleep.
// One that came late by a whole period or more starts the schedule again from
// itself, so the stream never makes up for a stall with a burst of setpoints.
// How late each send came is recorded in `lateness`, when given.
//
// Thread: the one thread that streams the setpoints.
class SetpointPacer
{
public:
  using Clock = std::chrono::steady_clock;

  // `first_due`: when the first setpoint was due (it is sent at once).
  SetpointPacer(Clock::duration period, Clock::time_point first_due, LatenessHistogram* lateness = nullptr)
    : period_(period), due_(first_due), lateness_(lateness)
  {
  }

  // Called right after a send made at `now`: when the next one is due,
  // always later than `now` for a period above zero.
  Clock::time_point next(Clock::time_point now)
  {
    if (lateness_)
      lateness_->record(now - due_);
    if (now - due_ >= period_)
      due_ = now;
    due_ += period_;
    return due_;
  }

private:
  Clock::duration period_;
  Clock::time_point due_;
  LatenessHistogram* lateness_;
};
