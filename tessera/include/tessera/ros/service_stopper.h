#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <ros/ros.h>
#include <std_srvs/Empty.h>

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

// A robot-state listener (not a ROS service): told by the robot state watch,
// ServiceStopper, each time the robot's coarse state changes. Called on the
// state pipeline's consumer thread and, through the enable service, on the
// ROS callback thread, one call at a time and without any lock of the watch
// held; implementations must accept calls from both threads, and return
// soon: the next listener, and the state pipeline, wait for the call. Never
// deleted through this interface.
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

// The names of the states and the modes, as the parameter and the
// diagnostics write them: "EmergencyStopped", "OnStartup".
const char* robotStateName(RobotState state);
const char* activationModeName(ActivationMode mode);

// The robot state watch (its name is older than its job): watches the robot
// mode data of the state stream, reduces it to the coarse RobotState and
// tells every robot-state listener (Service), in list order, when that state
// changes. Offers the ROS service "corvid/robot_enable" (std_srvs/Empty),
// through which an operator confirms that the robot may run again; whether
// that confirmation is needed is its ActivationMode ("~require_activation").
//
// Robot mode data arrives on the state pipeline's consumer thread, enable
// calls on the ROS callback thread. Their notifications are delivered one at
// a time, in the order they were asked for, so every listener sees the
// changes one at a time and in the same order; the listeners are called
// without the watch's lock held. A notification asked for while another is
// being delivered is delivered by the thread that delivers, and its caller
// waits (holding no lock) until it has been.
class ServiceStopper final : public URRobotModeConsumer
{
public:
  // Main thread. With the mode Never every listener receives Running before
  // this returns.
  ServiceStopper(std::vector<Service*> services, ActivationMode activation_mode);

  // Masterboard data never changes the state (URRobotModeConsumer).
  using URRobotModeConsumer::consume;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1& data) override;
  bool consume(RobotModeData_V3_2& data) override;

  // Any thread. OnStartup turns into Never with the first enable call that
  // releases the robot.
  ActivationMode activationMode() const
  {
    return activation_mode_;
  }

  // Any thread. True while the latest robot mode data shows the robot in its
  // running mode, out of any stop, and only the operator's confirmation
  // keeps the listeners from Running: what a refusal should name.
  bool awaitingEnable() const
  {
    return robot_ready_ && delivered_state_ != RobotState::Running;
  }

private:
  bool handle(SharedRobotModeData& data, bool error);
  bool enableCallback(std_srvs::EmptyRequest& req, std_srvs::EmptyResponse& resp);
  // Delivers `state` to every listener if it differs from the last one
  // delivered; returns once it has been delivered (or found equal). With
  // `if_ready`, only if the latest robot mode data, as of its turn, shows the
  // robot running and out of any stop.
  void notify_all(RobotState state, bool if_ready = false);

  ros::NodeHandle nh_;
  ros::ServiceServer enable_service_;
  std::vector<Service*> services_;
  // Written by enable calls, read by the consumer thread.
  std::atomic<ActivationMode> activation_mode_;
  // Consumer thread: the latest robot mode data lets the arm move.
  std::atomic<bool> robot_ready_{ false };
  // The state delivered last, for any thread to read.
  std::atomic<RobotState> delivered_state_{ RobotState::Error };

  // The deliveries. notify_mutex_ guards the members below it; it is never
  // held while a listener is called.
  std::mutex notify_mutex_;
  std::condition_variable delivered_cv_;
  RobotState last_state_ = RobotState::Error;  // the last state delivered
  struct Request
  {
    RobotState state;
    bool if_ready;
  };
  std::deque<Request> pending_;  // asked for, in order, not yet taken
  bool delivering_ = false;      // a thread delivers
  uint64_t asked_ = 0;           // notifications asked for so far
  uint64_t delivered_ = 0;       // of those, how many are delivered
};
