#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <ros/ros.h>
#include <std_srvs/Empty.h>

#include "tessera/node_args.h"
#include "tessera/ur/master_board.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"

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

// When running has to be confirmed through "corvid/robot_enable"
// (parameter "~require_activation").
enum class ActivationMode
{
  Never = 0,
  Always = 1,
  OnStartup = 2
};

// Watches the robot mode data of the state stream and tells every listener,
// in list order, when the robot's coarse state changes. Offers the service
// "corvid/robot_enable" (std_srvs/Empty), through which an operator confirms
// that the robot may run again.
//
// Robot mode data arrives on the state pipeline's consumer thread, enable
// calls on the ROS callback thread; notifications from the two are
// serialised, so every listener sees the changes one at a time and in the
// same order.
class ServiceStopper : public URRobotModeConsumer
{
public:
  // Main thread. With the mode Never every listener receives Running before
  // this returns.
  explicit ServiceStopper(std::vector<Service*> services);

  // "~require_activation": "Never" (the default), "OnStartup" or "Always".
  // Any other value is refused (logged and recorded in `params`) and gives
  // Always: a misspelt mode must not let the arm move unconfirmed.
  static ActivationMode readActivationMode(ParamReader& params);

  // Masterboard data never changes the state (URRobotModeConsumer).
  using URRobotModeConsumer::consume;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1& data) override;
  bool consume(RobotModeData_V3_2& data) override;

  // Any thread. OnStartup turns into Never with the first enable call.
  ActivationMode activationMode() const
  {
    return activation_mode_;
  }

private:
  bool handle(SharedRobotModeData& data, bool error);
  bool enableCallback(std_srvs::EmptyRequest& req, std_srvs::EmptyResponse& resp);
  // Delivers `state` to every listener if it differs from the last one delivered.
  void notify_all(RobotState state);

  ros::NodeHandle nh_;
  ros::ServiceServer enable_service_;
  std::vector<Service*> services_;
  // Guarded by notify_mutex_.
  RobotState last_state_;
  // Written by enable calls, read by the consumer thread.
  std::atomic<ActivationMode> activation_mode_;
  // Held across the comparison with last_state_, the notifications and the
  // update of last_state_.
  std::mutex notify_mutex_;
};
