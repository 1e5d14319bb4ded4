#pragma once

#include <string>
#include <vector>

#include "tessera/node_args.h"
#include "tessera/node_parameters.h"
#include "tessera/ros/dashboard_settings.h"
#include "tessera/ros/lowbandwidth_trajectory_follower.h"
#include "tessera/ros/reverse_follower.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/trajectory_limits.h"

// Every setting of the node, read from the parameter server once, at
// start-up, before anything connects. main hands each component its part;
// no component reads a parameter itself, so a value set on the parameter
// server later changes nothing.
struct NodeSettings
{
  ProgArgs args;  // joint names prefixed
  ActivationMode activation = ActivationMode::Never;
  ReverseFollowerSettings follower;
  WaypointSettings waypoints;
  TrajectoryLimits trajectory;  // read in action-server mode only
  DashboardSettings dashboard;
};

// Main thread, after ros::init. Reads every parameter of the table
// (node_parameters.h) once, through `params`: false when the robot address is
// missing ("robot_ip_address parameter must be set!", and nothing else is
// read), when any value was refused (one error line each, all of them said),
// or when a joint is left no range. Settings not set keep their defaults.
bool readNodeSettings(NodeSettings& settings, ParamReader& params);

// The parts of readNodeSettings, each reading only its own parameters. A
// refused value is recorded in `params` and leaves its default in place.

// "~require_activation". A refused value gives Always: a misspelt mode must
// not let the arm move unconfirmed (start-up then ends anyway).
ActivationMode readActivationMode(ParamReader& params);
ServojSettings readServojSettings(ParamReader& params);
// The reverse connection's own parameters; the robot's address and the
// link's receive time-out are the node's (`args`).
ReverseConnectionSettings readReverseConnectionSettings(ParamReader& params, const ProgArgs& args);
WaypointSettings readWaypointSettings(ParamReader& params);
DashboardSettings readDashboardSettings(ParamReader& params);
// The trajectory parameters for `joint_names` (six, controller order,
// prefix included), into `limits`. The velocity limit is `max_velocity`,
// which parse_args read. False when a value was refused or a joint's range is
// empty (a line of its own); the defaults stay where a value was refused.
bool readTrajectoryLimits(const std::vector<std::string>& joint_names, double max_velocity, ParamReader& params,
                          TrajectoryLimits& limits);
