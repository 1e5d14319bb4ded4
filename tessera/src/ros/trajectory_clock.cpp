#include "tessera/ros/trajectory_clock.h"

#include <algorithm>
#include <cmath>

TrajectoryClock::TrajectoryClock(const ControllerPace* pace, double time_scale)
  : pace_(pace), time_scale_(std::isfinite(time_scale) && time_scale > 0.0 ? time_scale : 1.0)
{
}

void TrajectoryClock::start(Clock::time_point t0)
{
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  last_ = t0;
  time_s_ = 0.0;
}

bool TrajectoryClock::started() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

double TrajectoryClock::scaledRate() const
{
  return (pace_ ? pace_->scaling() : 1.0) * time_scale_;
}

void TrajectoryClock::advanceLocked(Clock::time_point now)
{
  // The rate of this moment stands for the whole interval since the last
  // look: the looks come every few milliseconds (each setpoint, each
  // realtime packet), and the scaling changes far more slowly.
  if (!started_ || now <= last_)
    return;
  time_s_ += std::chrono::duration<double>(now - last_).count() * scaledRate() * brake_;
  last_ = now;
}

std::chrono::nanoseconds TrajectoryClock::at(Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked(now);
  return std::chrono::nanoseconds(std::llround(time_s_ * 1e9));
}

std::chrono::nanoseconds TrajectoryClock::latest() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::nanoseconds(std::llround(time_s_ * 1e9));
}

void TrajectoryClock::setBrake(double share, Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked(now);
  brake_ = std::min(1.0, std::max(0.0, std::isnan(share) ? 0.0 : share));
}

double TrajectoryClock::brake() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return brake_;
}
