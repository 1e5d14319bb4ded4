#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tessera/ur/stream.h"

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
  LinkTimeouts link;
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
extern const std::string CONNECT_TIMEOUT_ARG;
extern const std::string RECEIVE_TIMEOUT_ARG;

// The controller's joint order.
extern const std::vector<std::string> DEFAULT_JOINTS;

// Controller ports of the two long-lived streams.
constexpr int UR_SECONDARY_PORT = 30002;
constexpr int UR_RT_PORT = 30003;

// Main thread, after ros::init. False, after one error line naming the
// parameter and its value, when "~robot_ip_address" is missing or
// malformed, or a link time-out is not a usable number of seconds.
bool parse_args(ProgArgs& args);

// "~connect_timeout" (s, default 3) and "~receive_timeout" (s, default 1):
// each a number of seconds above 0 and at most a day. False after one error
// line naming the parameter, its value and what is allowed; `timeouts`
// keeps its defaults for a parameter that is not set. Main thread.
bool readLinkTimeouts(LinkTimeouts& timeouts);

enum class RobotAddress
{
  Usable,    // an IPv4 address, or a name that resolves to one
  Refused,   // resolves to IPv6 only: logged as an error
  Stopped,   // ROS shut down (Ctrl-C) while the name did not resolve
};

// Main thread, at start-up. A host name that does not resolve is tried again
// with the back-off of the controller connections, each failure logged
// with its reason and the pause.
RobotAddress awaitRobotAddress(const std::string& host);

// Puts the prefix in front of every joint name, in place.
void prefixJointNames(ProgArgs& args);

// The host's own IPv4 address on a connection to the robot's realtime port,
// or "" when the robot cannot be reached (within the connect time-out).
std::string getLocalIPAccessibleFromHost(std::string& host, LinkTimeouts timeouts = LinkTimeouts());
