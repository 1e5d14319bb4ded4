#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <ur_msgs/Analog.h>
#include <ur_msgs/Digital.h>
#include <ur_msgs/IOStates.h>

#include "tessera/ros/motion_status.h"
#include "tessera/ur/master_board.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"

// Publishes every masterboard sub-package as one ur_msgs/IOStates message on
// "corvid/io_states" and every robot mode sub-package as one
// industrial_msgs/RobotStatus message on "corvid/robot_status".
//
// The status's motion_possible is 1 only while the robot mode is running
// with no emergency or protective stop, and, given a MotionStatus, while
// goals would be taken; in_motion comes from that MotionStatus (unknown
// without one); the header is stamped with the time of publishing.
//
// Constructed on the main thread; every consume runs on the state pipeline's
// consumer thread. Nothing is kept between packets.
class MBPublisher : public URStatePacketConsumer
{
public:
  // `motion`, when given, outlives the publisher.
  explicit MBPublisher(const MotionStatus* motion = nullptr);

  using URStatePacketConsumer::consume;
  // Each publishes one message and returns true.
  bool consume(MasterBoardData_V1_X& data) override;
  bool consume(MasterBoardData_V3_0__1& data) override;
  bool consume(MasterBoardData_V3_2& data) override;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1& data) override;
  bool consume(RobotModeData_V3_2& data) override;

private:
  // One entry per bit, pins 0 to N - 1 in order.
  template <size_t N>
  void appendDigital(std::vector<ur_msgs::Digital>& vec, std::bitset<N> bits)
  {
    for (size_t i = 0; i < N; i++)
    {
      ur_msgs::Digital digi;
      digi.pin = static_cast<uint8_t>(i);
      digi.state = bits.test(i);
      vec.push_back(digi);
    }
  }

  // Adds the analog entries to a message whose digital lists are filled, and publishes it.
  void publish(ur_msgs::IOStates& msg, SharedMasterBoardData& data);

  void publishRobotStatus(industrial_msgs::RobotStatus& status, const SharedRobotModeData& data) const;
  void publishRobotStatus(const RobotModeData_V1_X& data) const;
  void publishRobotStatus(const RobotModeData_V3_0__1& data) const;

  const MotionStatus* motion_;
  ros::NodeHandle nh_;
  ros::Publisher io_pub_;
  ros::Publisher status_pub_;
};

void appendAnalog(std::vector<ur_msgs::Analog>& vec, double val, uint8_t pin);
