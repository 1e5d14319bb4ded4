/*
 * Holds at most one waiting item under a mutex: a later offer replaces one not yet taken, and take
 * hands it out once, not before its `at`.
 */
#include "tessera/ros/trajectory_handover.h"

#include <utility>

void TrajectoryHandover::offer(Next next)
{
  std::lock_guard<std::mutex> lock(mutex_);
  next_ = std::move(next);
  waiting_ = true;
}

bool TrajectoryHandover::take(Clock::time_point now, Next& next)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiting_ || now < next_.at)
    return false;
  next = std::move(next_);
  next_ = Next();
  waiting_ = false;
  return true;
}

void TrajectoryHandover::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  next_ = Next();
  waiting_ = false;
}
