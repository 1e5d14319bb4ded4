#include "tessera/node_args.h"

#include <ros/ros.h>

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

const std::vector<std::string> DEFAULT_JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                  "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

bool parse_args(ProgArgs& args)
{
  if (!ros::param::get(IP_ADDR_ARG, args.host))
  {
    ROS_ERROR("robot_ip_address parameter must be set!");
    return false;
  }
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

std::string getLocalIPAccessibleFromHost(std::string& host)
{
  URStream stream(host, UR_RT_PORT);
  return stream.connect() ? stream.getIP() : std::string();
}
