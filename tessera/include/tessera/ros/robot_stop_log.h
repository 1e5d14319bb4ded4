#pragma once

#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"

// Says in the log when the controller reports an emergency stop or a
// protective stop, and when it ends: one line each, a stop at error level,
// its end at warn level, however many state messages repeat it. A robot
// that is already stopped when the first robot mode data arrives counts as
// a stop that begins.
//
// A consumer of the state pipeline; every call runs on its consumer thread.
class RobotStopLog : public URRobotModeConsumer
{
public:
  using URRobotModeConsumer::consume;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1& data) override;
  bool consume(RobotModeData_V3_2& data) override;

private:
  void seen(const SharedRobotModeData& data);

  bool emergency_stopped_ = false;
  bool protective_stopped_ = false;
};
