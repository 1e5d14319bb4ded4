#pragma once

#include <string>
#include <vector>

// The node's whole configuration, read once from the parameter server.
struct ProgArgs
{
  std::string host;
  std::string prefix;
  std::string base_frame;
  std::string tool_frame;
  std::string tcp_link;
  std::vector<std::string> joint_names;
  double max_velocity;
  double max_vel_change;
  int reverse_port;
  bool use_ros_control;
  bool use_lowbandwidth_trajectory_follower;
  bool shutdown_on_disconnect;
};

extern const std::string IP_ADDR_ARG;
extern const std::string REVERSE_PORT_ARG;
extern const std::string MAX_VEL_CHANGE_ARG;
extern const std::string MAX_VELOCITY_ARG;
extern const std::string ROS_CONTROL_ARG;
extern const std::string LOW_BANDWIDTH_TRAJECTORY_FOLLOWER;
extern const std::string PREFIX_ARG;
extern const std::string BASE_FRAME_ARG;
extern const std::string TOOL_FRAME_ARG;
extern const std::string TCP_LINK_ARG;
extern const std::string JOINT_NAMES_PARAM;
extern const std::string SHUTDOWN_ON_DISCONNECT_ARG;

// The controller's joint order.
extern const std::vector<std::string> DEFAULT_JOINTS;

// Controller ports of the two long-lived streams.
constexpr int UR_SECONDARY_PORT = 30002;
constexpr int UR_RT_PORT = 30003;

// Main thread, after ros::init. False only when "~robot_ip_address" is missing.
bool parse_args(ProgArgs& args);

// Puts the prefix in front of every joint name, in place.
void prefixJointNames(ProgArgs& args);

// The host's own IPv4 address on a connection to the robot's realtime port,
// or "" when the robot cannot be reached.
std::string getLocalIPAccessibleFromHost(std::string& host);
