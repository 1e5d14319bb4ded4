// main() of test binaries that talk to ROS: a private rosmaster for the whole
// binary, ros::init as the node "tessera_test", and a spinner for callbacks.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include "ros_master.h"

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  tessera_test::RosMaster master;
  ros::init(argc, argv, "tessera_test", ros::init_options::NoSigintHandler);
  int result;
  {
    ros::NodeHandle nh;
    ros::AsyncSpinner spinner(2);
    spinner.start();
    result = RUN_ALL_TESTS();
    spinner.stop();
  }
  ros::shutdown();
  return result;
}
