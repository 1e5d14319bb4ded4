#pragma once

#include <array>
#include <string>
#include <vector>

#include "tessera/node_args.h"

// Every parameter of the node, each with its name, default, the values it
// allows and what it means, written here once. The settings values the
// components are built with take their defaults from this table, start-up
// reads each parameter once through it (readNodeSettings), and the README's
// parameter table is checked against it (parameterDocs).

// One parameter.
template <typename T>
struct Parameter
{
  // As ros::param names it: "~servoj_time" (private), "hardware_interface/joints"
  // (the node's namespace). "<joint>" stands for each configured joint name.
  std::string name;
  T fallback;  // the default
  Allowed<T> allowed;
  std::string type;     // "double, s": the type and the unit
  std::string meaning;  // one line, for the README
  // The README's default, where it is not `fallback` itself: one that
  // depends on another parameter, or on the joint.
  std::string default_text = std::string();

  // The parameter of the joint `joint`.
  Parameter forJoint(const std::string& joint) const
  {
    Parameter p = *this;
    const auto at = p.name.find("<joint>");
    if (at != std::string::npos)
      p.name.replace(at, 7, joint);
    return p;
  }
};

// The table.
// The longest a goal may take past its last point's time: the limit of the
// goal time parameter, and the wait of a goal time of 0 (no limit).
constexpr double GOAL_TIME_LIMIT = 60.0;  // s

struct NodeParameters
{
  Parameter<std::string> robot_ip_address;
  Parameter<int> reverse_port;
  Parameter<double> reverse_connection_timeout;
  Parameter<double> connect_timeout;
  Parameter<double> receive_timeout;
  Parameter<std::vector<std::string>> reverse_connection_peers;
  Parameter<std::string> prefix;
  // The three frame defaults are what follows the prefix.
  Parameter<std::string> base_frame;
  Parameter<std::string> tool_frame;
  Parameter<std::string> tcp_link;
  Parameter<std::vector<std::string>> joint_names;
  // Its default is max_vel_change's value when that is set.
  Parameter<double> max_velocity;
  Parameter<double> start_tolerance;
  Parameter<double> realtime_max_age;
  Parameter<double> state_publish_rate;
  // Per joint, in MoveIt's joint_limits layout. Each joint's default is the
  // arm's own figure (arm_defaults); `fallback` is the first joint's.
  Parameter<double> min_position;
  Parameter<double> max_position;
  Parameter<bool> has_velocity_limits;
  Parameter<double> joint_max_velocity;
  Parameter<bool> has_acceleration_limits;
  Parameter<double> joint_max_acceleration;
  Parameter<double> goal_position_tolerance;
  Parameter<double> path_position_tolerance;
  Parameter<double> stopped_velocity_tolerance;
  Parameter<double> goal_time;
  Parameter<double> max_vel_change;
  Parameter<bool> use_lowbandwidth_trajectory_follower;
  Parameter<bool> use_ros_control;
  Parameter<std::string> require_activation;
  Parameter<bool> shutdown_on_disconnect;
  Parameter<double> servoj_time;
  Parameter<double> servoj_lookahead_time;
  Parameter<double> servoj_gain;
  Parameter<double> stop_acceleration;
  Parameter<double> time_interval;
  Parameter<double> servoj_time_waiting;
  Parameter<double> max_waiting_time;
  Parameter<double> max_joint_difference;
  Parameter<double> dashboard_timeout;
  Parameter<bool> dashboard_bring_up;
  Parameter<double> dashboard_bring_up_timeout;
};

// Any thread; built on the first call.
const NodeParameters& nodeParameters();

// The arm's limits per joint, in the controller's order, in rad, rad/s and
// rad/s^2: from the table that the arm's URDF is made from (urdf/arm.dh).
struct ArmJointLimits
{
  std::array<double, 6> min_position;
  std::array<double, 6> max_position;
  std::array<double, 6> max_velocity;
  std::array<double, 6> max_acceleration;
};
const ArmJointLimits& armJointLimits();

// One row of the README's parameter table: the name without "~", and each
// column's text.
struct ParameterDoc
{
  std::string name;
  std::string type;
  std::string default_value;
  std::string allowed;
  std::string meaning;
  std::string fallback;  // the value the default starts from, as text: "base_link" for prefix + "base_link"
};
// Every parameter, in the README's order.
std::vector<ParameterDoc> parameterDocs();
// The same as the README's markdown rows, one a line.
std::string parameterTableMarkdown();

// What ParamReader takes for a parameter of the table.
template <typename T>
bool readParameter(ParamReader& params, const Parameter<T>& parameter, T& value)
{
  return params.get(parameter.name, value, parameter.allowed);
}
inline bool readParameter(ParamReader& params, const Parameter<bool>& parameter, bool& value)
{
  return params.get(parameter.name, value);
}
