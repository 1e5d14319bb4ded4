/*
 * Fills a NodeSettings from the parameters a ParamReader gives, one group of settings per
 * function. readNodeSettings drives the order: parse_args first, because the joint names, host,
 * receive timeout and maximum velocity it yields feed the later groups. Groups start from defaults
 * that readParameter may overwrite, and a refused value does not stop the reading: refusals gather
 * in the shared ParamReader and are asked for at the end. A false result means the settings must
 * not be used, though they may be partly filled.
 */
#include "tessera/node_settings.h"

#include <initializer_list>
#include <sstream>

#include <ros/console.h>

bool readNodeSettings(NodeSettings& settings, ParamReader& params)
{
  if (!parse_args(settings.args, params))
    return false;
  // Must come before the trajectory limits are read: their per-joint parameters are looked up by
  // these names.
  prefixJointNames(settings.args);
  settings.activation = readActivationMode(params);
  settings.follower.servoj = readServojSettings(params);
  settings.follower.reverse_connection = readReverseConnectionSettings(params, settings.args);
  settings.waypoints = readWaypointSettings(params);
  settings.dashboard = readDashboardSettings(params);
  // The trajectory limits name the joints as configured, prefix included.
  const bool limits_usable = settings.args.use_ros_control ||
                             readTrajectoryLimits(settings.args.joint_names, settings.args.max_velocity, params,
                                                  settings.trajectory);
  // With use_ros_control the limits are never read, so settings.trajectory stays as it was and
  // this is the only place where refusals from the other groups are noticed.
  return limits_usable && !params.refused();
}

ActivationMode readActivationMode(ParamReader& params)
{
  const Parameter<std::string>& parameter = nodeParameters().require_activation;
  std::string mode = parameter.fallback;
  // The fallback is already in mode, so it decides when the read leaves mode alone.
  readParameter(params, parameter, mode);
  // A value that was refused asked for some confirmation, or for none by
  // mistake: the mode that lets the arm move without one is never guessed.
  if (params.refused(parameter.name) || mode == "Always")
    return ActivationMode::Always;
  if (mode == "OnStartup")
    return ActivationMode::OnStartup;
  return ActivationMode::Never;
}

namespace
{
// A setting of `Settings` and its parameter.
template <typename Settings>
struct Field
{
  // A reference, so a Field must not outlive its parameter; the lists here last only for the call
  // to read.
  const Parameter<double>& parameter;
  // Only double members fit, which is why settings of other types are read separately after read
  // returns.
  double Settings::*member;
};

// Settings with their defaults, and each field read from its parameter.
template <typename Settings>
Settings read(ParamReader& params, std::initializer_list<Field<Settings>> fields)
{
  // The defaults are the type's own member initializers; a double without one would be
  // indeterminate if its parameter were not read.
  Settings settings;
  for (const Field<Settings>& f : fields)
    readParameter(params, f.parameter, settings.*f.member);
  return settings;
}
}  // namespace

ServojSettings readServojSettings(ParamReader& params)
{
  const NodeParameters& p = nodeParameters();
  return read<ServojSettings>(params, { { p.servoj_time, &ServojSettings::time },
                                        { p.servoj_lookahead_time, &ServojSettings::lookahead_time },
                                        { p.servoj_gain, &ServojSettings::gain },
                                        { p.stop_acceleration, &ServojSettings::stop_acceleration } });
}

ReverseConnectionSettings readReverseConnectionSettings(ParamReader& params, const ProgArgs& args)
{
  const NodeParameters& p = nodeParameters();
  auto settings = read<ReverseConnectionSettings>(params, { { p.reverse_connection_timeout,
                                                              &ReverseConnectionSettings::timeout } });
  readParameter(params, p.reverse_connection_peers, settings.peers);
  // These two come from the parsed arguments, not from parameters of their own, so args must be
  // filled before this call.
  settings.robot_host = args.host;
  settings.link_timeout = args.link.receive;
  return settings;
}

WaypointSettings readWaypointSettings(ParamReader& params)
{
  const NodeParameters& p = nodeParameters();
  return read<WaypointSettings>(params, { { p.time_interval, &WaypointSettings::time_interval },
                                          { p.servoj_time_waiting, &WaypointSettings::servoj_time_waiting },
                                          { p.max_waiting_time, &WaypointSettings::max_waiting_time },
                                          { p.max_joint_difference, &WaypointSettings::max_joint_difference } });
}

DashboardSettings readDashboardSettings(ParamReader& params)
{
  const NodeParameters& p = nodeParameters();
  auto settings = read<DashboardSettings>(params,
                                          { { p.dashboard_timeout, &DashboardSettings::answer_timeout },
                                            { p.dashboard_bring_up_timeout, &DashboardSettings::bring_up_timeout } });
  readParameter(params, p.dashboard_bring_up, settings.bring_up);
  return settings;
}

bool readTrajectoryLimits(const std::vector<std::string>& joint_names, double max_velocity, ParamReader& params,
                          TrajectoryLimits& limits)
{
  const NodeParameters& p = nodeParameters();
  // Clears what the caller's object held, so no limit from an earlier read survives.
  limits = TrajectoryLimits();
  limits.max_velocity = max_velocity;
  readParameter(params, p.start_tolerance, limits.start_tolerance);
  readParameter(params, p.realtime_max_age, limits.realtime_max_age);
  readParameter(params, p.state_publish_rate, limits.state_publish_rate);
  readParameter(params, p.stopped_velocity_tolerance, limits.stopped_velocity_tolerance);
  readParameter(params, p.goal_time, limits.goal_time_tolerance);

  bool ranges_usable = true;
  // Index j ties a joint's name to its slot in each per-joint container. With six slots and eight
  // names the last two are ignored; with four names the last two slots keep their defaults.
  for (size_t j = 0; j < joint_names.size() && j < limits.ranges.size(); ++j)
  {
    const std::string& joint = joint_names[j];
    JointRange& range = limits.ranges[j];
    const auto min = p.min_position.forJoint(joint);
    const auto max = p.max_position.forJoint(joint);
    const bool min_read = readParameter(params, min, range.min);
    const bool max_read = readParameter(params, max, range.max);
    readParameter(params, p.has_velocity_limits.forJoint(joint), limits.velocity_limits[j].has);
    readParameter(params, p.joint_max_velocity.forJoint(joint), limits.velocity_limits[j].max);
    readParameter(params, p.has_acceleration_limits.forJoint(joint), limits.acceleration_limits[j].has);
    readParameter(params, p.joint_max_acceleration.forJoint(joint), limits.acceleration_limits[j].max);
    readParameter(params, p.goal_position_tolerance.forJoint(joint), limits.goal_position_tolerance[j]);
    readParameter(params, p.path_position_tolerance.forJoint(joint), limits.path_position_tolerance[j]);
    // The pair is judged after both reads, so one configured bound is also checked against the
    // other's default: a minimum of 3.0 with a maximum left at 3.0 fails. If neither read reports
    // true, the defaults are not checked.
    if ((min_read || max_read) && range.min >= range.max)
    {
      std::ostringstream out;
      out << "Parameters " << min.name << " (" << range.min << ") and " << max.name << " (" << range.max
          << ") leave joint " << joint << " no range; allowed: min_position below max_position";
      ROS_ERROR("%s", out.str().c_str());
      // The loop goes on, so one run logs every joint whose range is unusable.
      ranges_usable = false;
    }
  }
  return ranges_usable && !params.refused();
}
