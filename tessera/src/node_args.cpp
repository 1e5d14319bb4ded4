#include "tessera/node_args.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include <ros/ros.h>

#include "tessera/ur/address.h"
#include "tessera/ur/backoff.h"
#include "tessera/ur/stream.h"

const std::string IP_ADDR_ARG("~robot_ip_address");
const std::string REVERSE_PORT_ARG("~reverse_port");
const std::string MAX_VEL_CHANGE_ARG("~max_vel_change");
const std::string MAX_VELOCITY_ARG("~max_velocity");
const std::string ROS_CONTROL_ARG("~use_ros_control");
const std::string LOW_BANDWIDTH_TRAJECTORY_FOLLOWER("~use_lowbandwidth_trajectory_follower");
const std::string PREFIX_ARG("~prefix");
const std::string BASE_FRAME_ARG("~base_frame");
const std::string TOOL_FRAME_ARG("~tool_frame");
const std::string TCP_LINK_ARG("~tcp_link");
const std::string JOINT_NAMES_PARAM("hardware_interface/joints");
const std::string SHUTDOWN_ON_DISCONNECT_ARG("~shutdown_on_disconnect");
const std::string CONNECT_TIMEOUT_ARG("~connect_timeout");
const std::string RECEIVE_TIMEOUT_ARG("~receive_timeout");

namespace
{
constexpr double DAY_S = 24 * 3600;

// A time-out parameter in seconds into `limit`; false after one error line.
bool readSeconds(const std::string& name, std::chrono::milliseconds& limit)
{
  XmlRpc::XmlRpcValue value;
  if (!ros::param::get(name, value))
    return true;
  double seconds = 0.0;
  if (value.getType() == XmlRpc::XmlRpcValue::TypeDouble)
    seconds = static_cast<double>(value);
  else if (value.getType() == XmlRpc::XmlRpcValue::TypeInt)
    seconds = static_cast<int>(value);
  else
  {
    ROS_ERROR("Parameter %s is %s, not a number; allowed: seconds above 0 and at most %.0f", name.c_str(),
              value.toXml().c_str(), DAY_S);
    return false;
  }
  if (!(std::isfinite(seconds) && seconds > 0.0 && seconds <= DAY_S))
  {
    ROS_ERROR("Parameter %s is %g; allowed: seconds above 0 and at most %.0f", name.c_str(), seconds, DAY_S);
    return false;
  }
  // At least a millisecond: what the socket calls can wait for.
  limit = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000.0)));
  return true;
}
}  // namespace

const std::vector<std::string> DEFAULT_JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                  "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

bool parse_args(ProgArgs& args)
{
  if (!ros::param::get(IP_ADDR_ARG, args.host))
  {
    ROS_ERROR("robot_ip_address parameter must be set!");
    return false;
  }
  std::string why;
  // (An empty address is the parameter check's to refuse.)
  if (!args.host.empty() && !wellFormedControllerHost(args.host, why))
  {
    ROS_ERROR("robot_ip_address '%s' is not usable: %s", args.host.c_str(), why.c_str());
    return false;
  }
  if (!readLinkTimeouts(args.link))
    return false;
  ros::param::param(REVERSE_PORT_ARG, args.reverse_port, int32_t(50001));
  ros::param::param(MAX_VEL_CHANGE_ARG, args.max_vel_change, 15.0);
  // The goal velocity limit follows "~max_vel_change" (default 10 rad/s when
  // that is unset); "~max_velocity" sets it on its own.
  ros::param::param(MAX_VEL_CHANGE_ARG, args.max_velocity, 10.0);
  ros::param::get(MAX_VELOCITY_ARG, args.max_velocity);
  ros::param::param(ROS_CONTROL_ARG, args.use_ros_control, false);
  ros::param::param(LOW_BANDWIDTH_TRAJECTORY_FOLLOWER, args.use_lowbandwidth_trajectory_follower, false);
  ros::param::param(PREFIX_ARG, args.prefix, std::string());
  ros::param::param(BASE_FRAME_ARG, args.base_frame, args.prefix + "base_link");
  ros::param::param(TOOL_FRAME_ARG, args.tool_frame, args.prefix + "tool0_controller");
  ros::param::param(TCP_LINK_ARG, args.tcp_link, args.prefix + "tool0");
  ros::param::param(JOINT_NAMES_PARAM, args.joint_names, DEFAULT_JOINTS);
  ros::param::param(SHUTDOWN_ON_DISCONNECT_ARG, args.shutdown_on_disconnect, true);
  return true;
}

void prefixJointNames(ProgArgs& args)
{
  for (auto& name : args.joint_names)
    name = args.prefix + name;
}

bool readLinkTimeouts(LinkTimeouts& timeouts)
{
  return readSeconds(CONNECT_TIMEOUT_ARG, timeouts.connect) && readSeconds(RECEIVE_TIMEOUT_ARG, timeouts.receive);
}

RobotAddress awaitRobotAddress(const std::string& host)
{
  // ROS's shutdown ends every wait below; nothing else does.
  const std::atomic<bool> never{ false };
  Backoff backoff;
  for (;;)
  {
    std::string detail;
    switch (lookUpControllerHost(host, never, detail))
    {
      case HostLookup::IPv4:
        return RobotAddress::Usable;
      case HostLookup::GaveUp:
        return RobotAddress::Stopped;
      case HostLookup::IPv6Only:
        ROS_ERROR("robot_ip_address '%s' resolves to IPv6 addresses only (%s); the robot programs connect back to "
                  "this host over IPv4, so give the controller's IPv4 address or a name with one",
                  host.c_str(), detail.c_str());
        return RobotAddress::Refused;
      case HostLookup::Failed:
        break;
    }
    ROS_WARN("Cannot resolve robot_ip_address '%s' (%s), trying again in %ld seconds...", host.c_str(),
             detail.c_str(), static_cast<long>(backoff.pause().count()));
    const auto until = std::chrono::steady_clock::now() + backoff.pause();
    while (std::chrono::steady_clock::now() < until)
    {
      if (!ros::ok())
        return RobotAddress::Stopped;
      ros::WallDuration(0.05).sleep();
    }
    backoff.failed();
  }
}

std::string getLocalIPAccessibleFromHost(std::string& host, LinkTimeouts timeouts)
{
  URStream stream(host, UR_RT_PORT, timeouts);
  return stream.connect() ? stream.getIP() : std::string();
}
