#include "tessera/ros/rt_publisher.h"

#include <algorithm>
#include <cmath>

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

RTPublisher::RTPublisher(const std::string& joint_prefix, const std::string& base_frame, const std::string& tool_frame,
                         bool temp_only, const std::vector<std::string>& joint_names)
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
  // A goal built from joint_states names the joints as the action server
  // knows them.
  if (joint_names.size() == JOINTS.size())
    joint_names_ = joint_names;

  joint_msg_.name = joint_names_;
  joint_msg_.position.resize(JOINTS.size());
  joint_msg_.velocity.resize(JOINTS.size());
  joint_msg_.effort.resize(JOINTS.size());
  tool_msg_.header.frame_id = base_frame_;
  // The controller reports the force and torque at the tool centre point
  // along the axes of its base frame, as it does the tool velocity.
  wrench_msg_.header.frame_id = base_frame_;
  transforms_.resize(1);
  transforms_[0].header.frame_id = base_frame_;
  transforms_[0].child_frame_id = tool_frame_;
  for (size_t i = 0; i < temperature_msgs_.size(); i++)
  {
    temperature_msgs_[i].header.frame_id = joint_names_[i];
    temperature_msgs_[i].variance = 0;
  }
}

bool RTPublisher::consumeShared(RTShared& packet)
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
  joint_msg_.header.stamp = t;
  std::copy(packet.q_actual.begin(), packet.q_actual.end(), joint_msg_.position.begin());
  std::copy(packet.qd_actual.begin(), packet.qd_actual.end(), joint_msg_.velocity.begin());
  // The controller reports currents, not torques.
  std::copy(packet.i_actual.begin(), packet.i_actual.end(), joint_msg_.effort.begin());
  joint_pub_.publish(joint_msg_);
  return true;
}

bool RTPublisher::publishWrench(RTShared& packet, ros::Time& t)
{
  wrench_msg_.header.stamp = t;
  wrench_msg_.wrench.force.x = packet.tcp_force[0];
  wrench_msg_.wrench.force.y = packet.tcp_force[1];
  wrench_msg_.wrench.force.z = packet.tcp_force[2];
  wrench_msg_.wrench.torque.x = packet.tcp_force[3];
  wrench_msg_.wrench.torque.y = packet.tcp_force[4];
  wrench_msg_.wrench.torque.z = packet.tcp_force[5];
  wrench_pub_.publish(wrench_msg_);
  return true;
}

bool RTPublisher::publishTool(RTShared& packet, ros::Time& t)
{
  tool_msg_.header.stamp = t;
  tool_msg_.twist.linear.x = packet.tcp_speed_actual.position.x;
  tool_msg_.twist.linear.y = packet.tcp_speed_actual.position.y;
  tool_msg_.twist.linear.z = packet.tcp_speed_actual.position.z;
  tool_msg_.twist.angular.x = packet.tcp_speed_actual.rotation.x;
  tool_msg_.twist.angular.y = packet.tcp_speed_actual.rotation.y;
  tool_msg_.twist.angular.z = packet.tcp_speed_actual.rotation.z;
  tool_vel_pub_.publish(tool_msg_);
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

  // Through a tf::Transform, whose rotation is a matrix, as the broadcaster's
  // own conversion of a tf::StampedTransform goes: the same numbers.
  tf::Transform transform(quat, tf::Vector3(pose.position.x, pose.position.y, pose.position.z));
  tf::transformTFToMsg(transform, transforms_[0].transform);
  transforms_[0].header.stamp = t;
  transform_broadcaster_.sendTransform(transforms_);
  return true;
}

bool RTPublisher::publishTemperature(RTShared& packet, ros::Time& t)
{
  for (size_t i = 0; i < temperature_msgs_.size(); i++)
  {
    auto& msg = temperature_msgs_[i];
    msg.header.stamp = t;
    msg.temperature = packet.motor_temperatures[i];
    joint_temperature_pub_.publish(msg);
  }
  return true;
}
