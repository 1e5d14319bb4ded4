// main() of test binaries that talk to ROS: a private rosmaster for the whole
// binary, ros::init as the node "tessera_test", and a spinner for callbacks;
// built with TESSERA_TEST_PRIVATE_NETWORK, all of it in a network namespace
// of the binary's own.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <iostream>
#include <string>

#include "private_network.h"
#include "ros_master.h"

int main(int argc, char** argv)
{
#ifdef TESSERA_TEST_PRIVATE_NETWORK
  // Before any thread: a namespace is entered by the calling thread alone.
  std::string why;
  if (!tessera_test::enterPrivateNetwork(why))
    std::cerr << "Not in a network namespace of its own (" << why << "): the tests that fault the network skip"
              << std::endl;
#endif
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no master (scripts/run-sanitized lists them).
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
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
