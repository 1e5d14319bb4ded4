#include "tessera/ros/rt_publisher.h"

#include <cmath>

#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>

const std::array<std::string, 6> RTPublisher::JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                         "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

namespace
{
// Outgoing queues hold one message, so a subscriber that falls behind loses
// old messages instead of slowing the pipeline down.
constexpr uint32_t QUEUE_SIZE = 1;
// Every packet publishes one temperature per joint back to back, faster than
// a connection can send them; a queue of one would keep only the first and
// the last of them. Room for one packet's worth loses nothing for a
// subscriber that keeps up.
constexpr uint32_t TEMPERATURE_QUEUE_SIZE = RTPublisher::JOINTS.size();
// Rotation vectors shorter than this are taken as no rotation.
constexpr double MIN_ANGLE = 1e-16;
}  // namespace

RTPublisher::RTPublisher(const std::string& joint_prefix, const std::string& base_frame,
                         const std::string& tool_frame, bool temp_only)
  : nh_()
  , joint_pub_(nh_.advertise<sensor_msgs::JointState>("joint_states", QUEUE_SIZE))
  , wrench_pub_(nh_.advertise<geometry_msgs::WrenchStamped>("wrench", QUEUE_SIZE))
  , tool_vel_pub_(nh_.advertise<geometry_msgs::TwistStamped>("tool_velocity", QUEUE_SIZE))
  , joint_temperature_pub_(nh_.advertise<sensor_msgs::Temperature>("joint_temperature", TEMPERATURE_QUEUE_SIZE))
  , transform_broadcaster_()
  , base_frame_(base_frame)
  , tool_frame_(tool_frame)
  , temp_only_(temp_only)
{
  joint_names_.reserve(JOINTS.size());
  for (const auto& joint : JOINTS)
    joint_names_.push_back(joint_prefix + joint);
}

bool RTPublisher::consume(RTState_V1_6__7& state)
{
  return publish(state);
}
bool RTPublisher::consume(RTState_V1_8& state)
{
  return publish(state);
}
bool RTPublisher::consume(RTState_V3_0__1& state)
{
  return publish(state);
}
bool RTPublisher::consume(RTState_V3_2__3& state)
{
  return publish(state);
}
bool RTPublisher::consume(RTState_V3_5__5_1& state)
{
  return publish(state);
}

bool RTPublisher::publish(RTShared& packet)
{
  // The one clock reading of the packet: every message carries this stamp.
  ros::Time time = ros::Time::now();
  bool res = true;
  if (!temp_only_)
  {
    res = publishJoints(packet, time) && publishWrench(packet, time) && publishTool(packet, time) &&
          publishTransform(packet, time);
  }

  return res && publishTemperature(packet, time);
}

bool RTPublisher::publishJoints(RTShared& packet, ros::Time& t)
{
  sensor_msgs::JointState joint_msg;
  joint_msg.header.stamp = t;
  joint_msg.name = joint_names_;
  joint_msg.position.assign(packet.q_actual.begin(), packet.q_actual.end());
  joint_msg.velocity.assign(packet.qd_actual.begin(), packet.qd_actual.end());
  // The controller reports currents, not torques.
  joint_msg.effort.assign(packet.i_actual.begin(), packet.i_actual.end());
  joint_pub_.publish(joint_msg);
  return true;
}

bool RTPublisher::publishWrench(RTShared& packet, ros::Time& t)
{
  geometry_msgs::WrenchStamped wrench_msg;
  wrench_msg.header.stamp = t;
  wrench_msg.wrench.force.x = packet.tcp_force[0];
  wrench_msg.wrench.force.y = packet.tcp_force[1];
  wrench_msg.wrench.force.z = packet.tcp_force[2];
  wrench_msg.wrench.torque.x = packet.tcp_force[3];
  wrench_msg.wrench.torque.y = packet.tcp_force[4];
  wrench_msg.wrench.torque.z = packet.tcp_force[5];
  wrench_pub_.publish(wrench_msg);
  return true;
}

bool RTPublisher::publishTool(RTShared& packet, ros::Time& t)
{
  geometry_msgs::TwistStamped tool_twist;
  tool_twist.header.stamp = t;
  tool_twist.header.frame_id = base_frame_;
  tool_twist.twist.linear.x = packet.tcp_speed_actual.position.x;
  tool_twist.twist.linear.y = packet.tcp_speed_actual.position.y;
  tool_twist.twist.linear.z = packet.tcp_speed_actual.position.z;
  tool_twist.twist.angular.x = packet.tcp_speed_actual.rotation.x;
  tool_twist.twist.angular.y = packet.tcp_speed_actual.rotation.y;
  tool_twist.twist.angular.z = packet.tcp_speed_actual.rotation.z;
  tool_vel_pub_.publish(tool_twist);
  return true;
}

bool RTPublisher::publishTransform(RTShared& packet, ros::Time& t)
{
  const auto& pose = packet.tool_vector_actual;
  // The controller gives the orientation as a rotation vector: the axis
  // scaled by the angle.
  double rx = pose.rotation.x;
  double ry = pose.rotation.y;
  double rz = pose.rotation.z;
  double angle = std::sqrt(rx * rx + ry * ry + rz * rz);

  tf::Quaternion quat;
  if (angle < MIN_ANGLE)
    quat.setValue(0.0, 0.0, 0.0, 1.0);
  else
    quat.setRotation(tf::Vector3(rx / angle, ry / angle, rz / angle), angle);

  tf::Transform transform(quat, tf::Vector3(pose.position.x, pose.position.y, pose.position.z));
  transform_broadcaster_.sendTransform(tf::StampedTransform(transform, t, base_frame_, tool_frame_));
  return true;
}

bool RTPublisher::publishTemperature(RTShared& packet, ros::Time& t)
{
  for (size_t i = 0; i < joint_names_.size(); i++)
  {
    sensor_msgs::Temperature msg;
    msg.header.stamp = t;
    msg.header.frame_id = joint_names_[i];
    msg.temperature = packet.motor_temperatures[i];
    msg.variance = 0;
    joint_temperature_pub_.publish(msg);
  }
  return true;
}
