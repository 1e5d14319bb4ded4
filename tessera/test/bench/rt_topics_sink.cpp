// Subscribes to everything the realtime publisher sends, in a process of its
// own, so that publishing pays for serialising and sending as it does when
// other nodes listen.
#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <tf2_msgs/TFMessage.h>

namespace
{
template <typename M>
void ignore(const typename M::ConstPtr&)
{
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "rt_topics_sink", ros::init_options::AnonymousName);
  ros::NodeHandle nh;
  auto joints = nh.subscribe("joint_states", 100, ignore<sensor_msgs::JointState>);
  auto wrench = nh.subscribe("wrench", 100, ignore<geometry_msgs::WrenchStamped>);
  auto tool = nh.subscribe("tool_velocity", 100, ignore<geometry_msgs::TwistStamped>);
  auto temps = nh.subscribe("joint_temperature", 600, ignore<sensor_msgs::Temperature>);
  auto tf = nh.subscribe("/tf", 100, ignore<tf2_msgs::TFMessage>);
  ros::spin();
  return 0;
}
