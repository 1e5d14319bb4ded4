#include <ros/ros.h>

#include "tessera/node_args.h"

int main(int argc, char** argv)
{
  ros::init(argc, argv, "corvid");

  ProgArgs args;
  if (!parse_args(args))
    return 1;

  prefixJointNames(args);

  std::string local_ip(getLocalIPAccessibleFromHost(args.host));
  ROS_INFO("Local address as seen by the robot: '%s'", local_ip.c_str());

  return 0;
}
