#pragma once

#include <array>
#include <string>
#include <vector>

#include <geometry_msgs/TransformStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <tf/transform_broadcaster.h>

#include "tessera/ur/rt_state.h"

// Publishes every realtime packet on ROS: the joint states, the wrench and the
// velocity at the tool centre point (both in the base frame: the controller
// gives them along its base axes), the tool pose on tf and one temperature
// message per joint. Only the fields every controller version shares are
// used, so all versions publish alike.
//
// Constructed on the main thread; every consume runs on the realtime
// pipeline's consumer thread, the only thread that touches the publishers
// and the messages.
//
// The messages are built once, names and frames included, and each packet
// only refills their values: a packet at 500 Hz allocates nothing of its own
// (what roscpp and tf allocate within a publish remains).
class RTPublisher : public URRTSharedConsumer
{
public:
  // The controller's joint order; the default names are the joint prefix
  // followed by one of these.
  static const std::array<std::string, 6> JOINTS;

  // With `temp_only` (ros_control mode) only the joint temperatures are
  // published. `joint_names`, when six, are the names published (the
  // configured ones, prefix included), in the controller's order.
  RTPublisher(const std::string& joint_prefix, const std::string& base_frame, const std::string& tool_frame,
              bool temp_only = false, const std::vector<std::string>& joint_names = {});

private:
  // Every layout: publishes the packet and returns true.
  bool consumeShared(RTShared& packet) override;
  bool publishJoints(RTShared& packet, ros::Time& t);
  bool publishWrench(RTShared& packet, ros::Time& t);
  bool publishTool(RTShared& packet, ros::Time& t);
  bool publishTransform(RTShared& packet, ros::Time& t);
  bool publishTemperature(RTShared& packet, ros::Time& t);

  ros::NodeHandle nh_;
  ros::Publisher joint_pub_;
  ros::Publisher wrench_pub_;
  ros::Publisher tool_vel_pub_;
  ros::Publisher joint_temperature_pub_;
  tf::TransformBroadcaster transform_broadcaster_;
  std::vector<std::string> joint_names_;
  std::string base_frame_;
  std::string tool_frame_;
  bool temp_only_;

  // Preallocated messages, refilled for every packet.
  sensor_msgs::JointState joint_msg_;
  geometry_msgs::WrenchStamped wrench_msg_;
  geometry_msgs::TwistStamped tool_msg_;
  // One transform, the tool's; the broadcaster takes a list.
  std::vector<geometry_msgs::TransformStamped> transforms_;
  std::array<sensor_msgs::Temperature, 6> temperature_msgs_;
};
