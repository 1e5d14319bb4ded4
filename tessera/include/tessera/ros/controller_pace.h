#pragma once

#include <atomic>

#include <ros/ros.h>

#include "tessera/ur/robot_mode.h"
#include "tessera/ur/rt_state.h"
#include "tessera/ur/state.h"

// The pace the controller lets the arm move at: its speed scaling (the
// operator's speed slider, times what a reduced mode or a stop leaves of it;
// 0 while the arm is paused or stopped), as the latest packet showed it. On
// 3.x and later it comes from the realtime stream's `speed_scaling`, at the
// realtime rate; 1.x has only the robot mode data's `speed_fraction`, ten
// times a second. Before the first packet it is 1.
//
// It also keeps the realtime stream's safety and robot mode (3.x and later),
// which tell why a robot program ended a state period before the state
// stream's stop flags do.
//
// Threads: written by the realtime or the state pipeline's consumer thread,
// read by any thread (atomics, nothing allocated).
class ControllerPace
{
public:
  // Values outside 0..1 are the nearest end; one that is not a number is ignored.
  void setScaling(double scaling);
  double scaling() const
  {
    return scaling_.load(std::memory_order_relaxed);
  }
  // Whether any packet has carried a scaling yet.
  bool known() const
  {
    return known_.load(std::memory_order_relaxed);
  }

  // The realtime packet's safety_mode and robot_mode (3.x and later).
  void setModes(double safety_mode, double robot_mode);
  enum class Stop
  {
    None,
    Protective,  // protective or safeguard stop
    Emergency,   // robot or system emergency stop, or a safety fault
    NotRunning,  // no stop, but the robot is not in its running mode
    Unknown,     // no safety mode seen (1.x has none in its realtime data)
  };
  // What the latest realtime packet says of a safety stop.
  Stop safetyStop() const;

private:
  std::atomic<double> scaling_{ 1.0 };
  std::atomic<bool> known_{ false };
  std::atomic<int> safety_mode_{ -1 };
  std::atomic<bool> running_mode_{ true };
};

// The topic "corvid/speed_scaling" (std_msgs/Float64): the pace's scaling,
// ten times a second once a packet has carried one. Published by a timer of
// the ROS callback thread, so that the scaling costs the pipelines' consumer
// threads nothing but a store per packet.
class SpeedScalingTopic
{
public:
  // Main thread.
  explicit SpeedScalingTopic(const ControllerPace& pace);

private:
  const ControllerPace& pace_;
  ros::NodeHandle nh_;
  ros::Publisher pub_;
  ros::WallTimer timer_;
};

// Feeds the pace from the realtime stream's 3.x packets (1.x packets carry
// neither field).
//
// Thread: the realtime pipeline's consumer thread.
class RTPaceReader final : public URRTPacketConsumer
{
public:
  explicit RTPaceReader(ControllerPace& pace) : pace_(pace)
  {
  }

  using URRTPacketConsumer::consume;
  bool consume(RTState_V1_6__7&) override
  {
    return true;
  }
  bool consume(RTState_V1_8&) override
  {
    return true;
  }
  bool consume(RTState_V3_0__1& state) override
  {
    return took(state);
  }
  bool consume(RTState_V3_2__3& state) override
  {
    return took(state);
  }
  bool consume(RTState_V3_5__5_1& state) override
  {
    return took(state);
  }

private:
  bool took(const RTState_V3_0__1& state);

  ControllerPace& pace_;
};

// The same from the state stream for 1.x controllers: the robot mode data's
// speed_fraction. Later robot mode data is left to the realtime stream,
// which carries the same scaling more often.
//
// Thread: the state pipeline's consumer thread.
class StatePaceReader final : public URRobotModeConsumer
{
public:
  explicit StatePaceReader(ControllerPace& pace) : pace_(pace)
  {
  }

  using URRobotModeConsumer::consume;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1&) override
  {
    return true;
  }
  bool consume(RobotModeData_V3_2&) override
  {
    return true;
  }

private:
  ControllerPace& pace_;
};
