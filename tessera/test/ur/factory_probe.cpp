// A node that only builds the version factory, so tests can watch a real ROS
// process wait for, learn, or fail to learn the controller's version.
//   factory_probe <controller address>
#include <ros/ros.h>

#include "tessera/ur/factory.h"

int main(int argc, char** argv)
{
  ros::init(argc, argv, "factory_probe");
  ros::NodeHandle nh;
  if (argc < 2)
    return 2;
  URFactory factory(argv[1]);
  ROS_INFO("Version known, major 3: %s", factory.isVersion3() ? "yes" : "no");
  return 0;
}
