/*
 * Condenses joint velocities and robot state changes into what a status message needs: whether the
 * arm moves, and whether goals are taken. A verdict expires once its packet is older than
 * fresh_for_.
 */
#include "tessera/ros/motion_status.h"

#include <cmath>

MotionStatus::MotionStatus(double at_rest_below, Clock::duration fresh_for)
  : at_rest_below_(at_rest_below), fresh_for_(fresh_for)
{
}

void MotionStatus::onRobotStateChange(RobotState state)
{
  goals_taken_ = state == RobotState::Running;
}

MotionStatus::Motion MotionStatus::motion(Clock::time_point now) const
{
  const int64_t latest = latest_packet_ns_;
  // A zero time means no packet yet.
  if (latest == 0 || now - Clock::time_point(std::chrono::nanoseconds(latest)) > fresh_for_)
    return Motion::Unknown;
  return moving_ ? Motion::Moving : Motion::AtRest;
}

bool MotionStatus::consumeShared(RTShared& shared)
{
  bool moving = false;
  // One joint above the limit suffices, in either direction; the negated comparison makes a NaN
  // velocity count as moving too.
  for (double v : shared.qd_actual)
    moving = moving || !(std::fabs(v) <= at_rest_below_);
  moving_ = moving;
  latest_packet_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return true;
}
