/*
 * Keeps the controller's latest speed scaling, safety mode and robot mode in atomics, so that
 * other threads can read them without a lock. RTPaceReader fills in the scaling and both modes
 * from realtime data, while StatePaceReader has just the scaling to give, from V1 robot mode data.
 * safetyStop() turns the stored modes into one answer, and SpeedScalingTopic publishes the scaling
 * from the time one is known.
 */
#include "tessera/ros/controller_pace.h"

#include <algorithm>
#include <cmath>

#include <std_msgs/Float64.h>

namespace
{
// The safety modes of the 3.x realtime data.
enum SafetyMode : int
{
  NORMAL = 1,
  REDUCED = 2,
  PROTECTIVE_STOP = 3,
  RECOVERY = 4,
  SAFEGUARD_STOP = 5,
  SYSTEM_EMERGENCY_STOP = 6,
  ROBOT_EMERGENCY_STOP = 7,
  VIOLATION = 8,
  FAULT = 9,
};

constexpr double TOPIC_PERIOD_S = 0.1;
}  // namespace

void ControllerPace::setScaling(double scaling)
{
  // Without this check NaN would be stored as 0, as if the robot stood still, because
  // std::max(0.0, NaN) returns its first argument.
  if (std::isnan(scaling))
    return;
  scaling_.store(std::min(1.0, std::max(0.0, scaling)), std::memory_order_relaxed);
  known_.store(true, std::memory_order_relaxed);
}

void ControllerPace::setModes(double safety_mode, double robot_mode)
{
  if (!std::isfinite(safety_mode) || !std::isfinite(robot_mode))
    return;
  // The realtime data carries the robot mode byte as a double.
  const bool mode_byte = robot_mode >= 0.0 && robot_mode <= 255.0 && robot_mode == std::floor(robot_mode);
  // The byte test comes before the cast, which is undefined for a double outside uint8_t's range:
  // 7.5, -1 or 256 count as not running.
  running_mode_.store(mode_byte && isRunningMode(static_cast<robot_mode_V3_X>(static_cast<uint8_t>(robot_mode))),
                      std::memory_order_relaxed);
  safety_mode_.store(static_cast<int>(safety_mode), std::memory_order_relaxed);
}

ControllerPace::Stop ControllerPace::safetyStop() const
{
  switch (safety_mode_.load(std::memory_order_relaxed))
  {
    case -1:
      return Stop::Unknown;
    case PROTECTIVE_STOP:
    case SAFEGUARD_STOP:
      return Stop::Protective;
    case SYSTEM_EMERGENCY_STOP:
    case ROBOT_EMERGENCY_STOP:
    case VIOLATION:
    case FAULT:
      return Stop::Emergency;
    // NORMAL, REDUCED, RECOVERY and unlisted numbers name no stop, so here the robot mode decides.
    default:
      return running_mode_.load(std::memory_order_relaxed) ? Stop::None : Stop::NotRunning;
  }
}

SpeedScalingTopic::SpeedScalingTopic(const ControllerPace& pace)
  : pace_(pace), pub_(nh_.advertise<std_msgs::Float64>("corvid/speed_scaling", 1))
{
  timer_ = nh_.createWallTimer(ros::WallDuration(TOPIC_PERIOD_S), [this](const ros::WallTimerEvent&) {
    if (!pace_.known())
      return;
    std_msgs::Float64 msg;
    msg.data = pace_.scaling();
    pub_.publish(msg);
  });
}

bool RTPaceReader::took(const RTState_V3_0__1& state)
{
  pace_.setModes(state.safety_mode, state.robot_mode);
  pace_.setScaling(state.speed_scaling);
  return true;
}

bool StatePaceReader::consume(RobotModeData_V1_X& data)
{
  pace_.setScaling(data.speed_fraction);
  return true;
}
