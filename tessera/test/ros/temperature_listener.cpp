// A subscriber of "joint_temperature" in a process of its own, so that its
// messages travel over TCP as they do to any other node: one line per
// message, "<frame id> <temperature>".
#include <cstdio>

#include <ros/ros.h>
#include <sensor_msgs/Temperature.h>

namespace
{
void print(const sensor_msgs::Temperature::ConstPtr& msg)
{
  std::printf("%s %.1f\n", msg->header.frame_id.c_str(), msg->temperature);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "temperature_listener", ros::init_options::AnonymousName);
  ros::NodeHandle nh;
  ros::Subscriber sub = nh.subscribe("joint_temperature", 1000, print);
  std::printf("listening\n");
  std::fflush(stdout);
  ros::spin();
  return 0;
}
