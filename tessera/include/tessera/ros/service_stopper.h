#pragma once

// The robot's coarse state as every robot-state listener sees it.
enum class RobotState
{
  Running = 0,
  Error = 1,
  EmergencyStopped = 2,
  ProtectiveStopped = 3
};

// A robot-state listener. Called on the state pipeline's consumer thread and,
// through the enable service, on the ROS callback thread; implementations must
// accept calls from both. Never deleted through this interface.
class Service
{
public:
  virtual void onRobotStateChange(RobotState state) = 0;

protected:
  ~Service() = default;
};
