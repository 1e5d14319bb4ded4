/*
 * Turns the steady flow of robot mode packets into log lines, one for each change of a stop flag.
 * The consume overloads, one per packet layout, pass the packet to seen, which compares its two
 * flags with those remembered from the packet before.
 */
#include "tessera/ros/robot_stop_log.h"

#include <ros/console.h>

void RobotStopLog::seen(const SharedRobotModeData& data)
{
  // Each flag is compared on its own: a packet that raises both logs two errors.
  if (data.emergency_stopped != emergency_stopped_)
  {
    if (data.emergency_stopped)
      ROS_ERROR("Robot emergency stopped: the arm does not move, goals and URScript are refused until the "
                "emergency stop is released");
    else
      ROS_WARN("Robot emergency stop released");
    emergency_stopped_ = data.emergency_stopped;
  }
  if (data.protective_stopped != protective_stopped_)
  {
    if (data.protective_stopped)
      ROS_ERROR("Robot protective stopped: the arm does not move, goals and URScript are refused until the "
                "protective stop is unlocked (pendant, or corvid/dashboard/unlock_protective_stop)");
    else
      ROS_WARN("Robot protective stop cleared");
    protective_stopped_ = data.protective_stopped;
  }
}

bool RobotStopLog::consume(RobotModeData_V1_X& data)
{
  seen(data);
  return true;
}
bool RobotStopLog::consume(RobotModeData_V3_0__1& data)
{
  seen(data);
  return true;
}
bool RobotStopLog::consume(RobotModeData_V3_2& data)
{
  seen(data);
  return true;
}
