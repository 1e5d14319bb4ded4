// Parameters as the node reads them, against a real parameter server.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include "log_capture.h"
#include "loopback.h"
#include "peer.h"
#include "tessera/node_args.h"

namespace
{
class NodeArgsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    for (const auto& name : { IP_ADDR_ARG, REVERSE_PORT_ARG, MAX_VEL_CHANGE_ARG, MAX_VELOCITY_ARG, ROS_CONTROL_ARG,
                              LOW_BANDWIDTH_TRAJECTORY_FOLLOWER, PREFIX_ARG, BASE_FRAME_ARG, TOOL_FRAME_ARG,
                              TCP_LINK_ARG, JOINT_NAMES_PARAM, SHUTDOWN_ON_DISCONNECT_ARG })
      ros::param::del(name);
    ros::param::set(IP_ADDR_ARG, std::string("192.0.2.1"));
  }

  ProgArgs read()
  {
    ProgArgs args;
    EXPECT_TRUE(parse_args(args));
    prefixJointNames(args);
    return args;
  }
};
}  // namespace

TEST_F(NodeArgsTest, Defaults)
{
  ProgArgs args = read();
  EXPECT_EQ(args.host, "192.0.2.1");
  EXPECT_EQ(args.reverse_port, 50001);
  EXPECT_EQ(args.max_vel_change, 15.0);
  EXPECT_EQ(args.max_velocity, 10.0);
  EXPECT_FALSE(args.use_ros_control);
  EXPECT_FALSE(args.use_lowbandwidth_trajectory_follower);
  EXPECT_TRUE(args.shutdown_on_disconnect);
  EXPECT_EQ(args.base_frame, "base_link");
  EXPECT_EQ(args.tool_frame, "tool0_controller");
  EXPECT_EQ(args.tcp_link, "tool0");
  EXPECT_EQ(args.joint_names, DEFAULT_JOINTS);
}

TEST_F(NodeArgsTest, PrefixGoesInFrontOfDefaultFramesAndJoints)
{
  ros::param::set(PREFIX_ARG, std::string("left_"));
  ProgArgs args = read();
  EXPECT_EQ(args.base_frame, "left_base_link");
  EXPECT_EQ(args.tool_frame, "left_tool0_controller");
  EXPECT_EQ(args.tcp_link, "left_tool0");
  ASSERT_EQ(args.joint_names.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(args.joint_names[i], "left_" + DEFAULT_JOINTS[i]);
}

TEST_F(NodeArgsTest, FramesThatAreSetAreNotPrefixedButJointsAre)
{
  ros::param::set(PREFIX_ARG, std::string("p_"));
  ros::param::set(BASE_FRAME_ARG, std::string("world"));
  ros::param::set(JOINT_NAMES_PARAM, std::vector<std::string>{ "a", "b" });
  ProgArgs args = read();
  EXPECT_EQ(args.base_frame, "world");
  EXPECT_EQ(args.tool_frame, "p_tool0_controller");
  EXPECT_EQ(args.joint_names, (std::vector<std::string>{ "p_a", "p_b" }));
}

TEST_F(NodeArgsTest, EmptyJointListStaysEmpty)
{
  ros::param::set(JOINT_NAMES_PARAM, std::vector<std::string>{});
  EXPECT_TRUE(read().joint_names.empty());
}

TEST_F(NodeArgsTest, VelocityLimitFollowsMaxVelChangeUnlessSetOnItsOwn)
{
  ros::param::set(MAX_VEL_CHANGE_ARG, 3.5);
  ProgArgs args = read();
  EXPECT_EQ(args.max_vel_change, 3.5);
  EXPECT_EQ(args.max_velocity, 3.5);

  ros::param::set(MAX_VELOCITY_ARG, 2.0);
  args = read();
  EXPECT_EQ(args.max_vel_change, 3.5);
  EXPECT_EQ(args.max_velocity, 2.0);
}

TEST_F(NodeArgsTest, WrongTypesFallBackToDefaultsSilently)
{
  ros::param::set(REVERSE_PORT_ARG, std::string("not a number"));
  ros::param::set(SHUTDOWN_ON_DISCONNECT_ARG, std::string("nope"));
  ProgArgs args = read();
  EXPECT_EQ(args.reverse_port, 50001);
  EXPECT_TRUE(args.shutdown_on_disconnect);
}

TEST_F(NodeArgsTest, MissingRobotAddress)
{
  tessera_test::LogCapture log;
  ros::param::del(IP_ADDR_ARG);
  ProgArgs args;
  EXPECT_FALSE(parse_args(args));
  EXPECT_EQ(log.count(ros::console::levels::Error, "robot_ip_address parameter must be set!"), 1u);
}

TEST(LocalAddress, IsTheHostsAddressOnTheConnectionToTheRobot)
{
  std::string host = tessera_test::freeLoopbackAddress();
  tessera_test::Peer robot(host, UR_RT_PORT);
  EXPECT_EQ(getLocalIPAccessibleFromHost(host), "127.0.0.1");
}

TEST(LocalAddress, EmptyWhenTheRobotIsUnreachable)
{
  std::string host = tessera_test::freeLoopbackAddress();  // nothing listens on its realtime port
  EXPECT_EQ(getLocalIPAccessibleFromHost(host), "");
}
