#include "tessera/node_parameters.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

#include "arm_limits.h"
#include "tessera/ur/server.h"
#include "tessera/ur/stream.h"

namespace
{
const double TWO_PI = 2 * M_PI;

bool isIPv4Address(const std::string& text)
{
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

double seconds(std::chrono::milliseconds ms)
{
  return static_cast<double>(ms.count()) / 1000.0;
}

// The ranges below are wide enough for any arm of the family and any use,
// narrow enough to catch a mistake of units or a typo.

// No arm joint comes near 100 rad/s.
Allowed<double> jointSpeed()
{
  return numberAbove(0.0, 100.0, "rad/s");
}
// From one step of the fastest controller's clock (500 Hz; a servoj cannot be
// shorter) to a tenth of a second, beyond which the arm no longer follows a
// stream but lurches from setpoint to setpoint.
Allowed<double> servojTime()
{
  return numberFrom(0.002, 0.1, "s");
}
// The other time steps of a program (a poll period, the trajectory time per
// interpolation step): above what prints as 0 in the program, at most a
// tenth of a second.
Allowed<double> programStep()
{
  return numberFrom(0.0001, 0.1, "s");
}
// joint_trajectory_controller's tolerances: 0 removes the check.
Allowed<double> uncheckedAtZero(double max, const char* unit)
{
  Allowed<double> allowed = numberFrom(0.0, max, unit);
  allowed.text += " (0: not checked)";
  return allowed;
}
Allowed<double> pathTolerance()
{
  Allowed<double> allowed = numberFrom(0.0, TWO_PI, "rad");
  allowed.text += " (0: not checked)";
  return allowed;
}

NodeParameters makeTable()
{
  const ArmJointLimits& arm = armJointLimits();
  const LinkTimeouts link;
  const Allowed<std::string> frame = nonEmptyText("a tf frame name");
  // clang-format off
  return NodeParameters{
    { IP_ADDR_ARG, "", robotAddress(), "string",
      "address of the controller; reverse connections are accepted only from it (and from "
      "`reverse_connection_peers`)",
      "(mandatory)" },
    { REVERSE_PORT_ARG, 50001, portNumber(), "int",
      "port on this host that the uploaded program connects back to" },
    { "~reverse_connection_timeout", seconds(URServer::DEFAULT_ACCEPT_TIMEOUT), timeoutSeconds(), "double, s",
      "how long a goal waits for the program to connect back" },
    { CONNECT_TIMEOUT_ARG, seconds(link.connect), timeoutSeconds(), "double, s",
      "how long a connection attempt to the controller (name lookup included) may take" },
    { RECEIVE_TIMEOUT_ARG, seconds(link.receive), timeoutSeconds(), "double, s",
      "a controller port silent this long counts as a dead link (the node reconnects), and so does the servo "
      "program's connection back with setpoints unacknowledged this long; the low-bandwidth program's connection, "
      "idle between messages, is probed after this much silence (whole seconds, at least 1) and fails after five "
      "unanswered probes; a few periods of the slowest stream (10 Hz)" },
    { "~reverse_connection_peers", {},
      listOf("a list of IPv4 addresses, such as [\"172.17.0.1\"]",
             Allowed<std::string>{ "an IPv4 address", isIPv4Address }),
      "list of strings",
      "further addresses the uploaded program may connect back from: a controller behind NAT, a VPN or in a "
      "container network (see \"Running against a real controller\")" },
    { PREFIX_ARG, "", anyText(), "string", "put in front of joint names and default frame names" },
    // A frame set to "" would be published as a transform tf refuses.
    { BASE_FRAME_ARG, "base_link", frame, "string", "parent frame of the tool transform, frame of `tool_velocity`",
      "prefix + \"base_link\"" },
    { TOOL_FRAME_ARG, "tool0_controller", frame, "string", "child frame of the tool transform",
      "prefix + \"tool0_controller\"" },
    { TCP_LINK_ARG, "tool0", nonEmptyText("a link name"), "string", "tool link name handed to the ros_control layer",
      "prefix + \"tool0\"" },
    { JOINT_NAMES_PARAM, DEFAULT_JOINTS,
      listOf("a list of joint names (strings, none empty)", nonEmptyText("a joint name")), "string list",
      "joint names (prefixed), controller order; six distinct names in action-server mode",
      "the six UR joint names" },
    { MAX_VELOCITY_ARG, 10.0, jointSpeed(), "double, rad/s",
      "a cap on every joint, over the joints' own limits (`joint_limits/<joint>/max_velocity`): goals whose path "
      "(or a declared point velocity) is faster on any joint are refused",
      "value of `max_vel_change`, or 10" },
    // A point at time 0 is commanded at once: a start tolerance is a jump.
    { "~start_tolerance", 0.01, numberAbove(0.0, 0.1, "rad"), "double, rad",
      "how far a goal's point at time 0 may be from where the arm is, on every joint" },
    // Below two periods of the fastest controller clock every packet would
    // count as stale, and at a second the link is given up as dead anyway
    // (receive_timeout).
    { "~realtime_max_age", 0.1, numberFrom(0.02, 1.0, "s"), "double, s",
      "the oldest the latest realtime packet may be for a goal to start or go on: older, and goals are refused and "
      "a running one stops the arm and aborts; raise it on a host whose scheduling holds the node back for longer" },
    // joint_trajectory_controller's default; above a kilohertz the state
    // would come faster than the realtime stream that feeds it.
    { "~state_publish_rate", 50.0, numberAbove(0.0, 1000.0, "Hz"), "double, Hz",
      "how often corvid/trajectory/state (desired, actual and error) is published, between goals too" },
    // Two whole turns either way is as far as any joint of the family turns.
    { "~joint_limits/<joint>/min_position", arm.min_position[0], numberFrom(-TWO_PI, TWO_PI, "rad"), "double, rad",
      "goals with a position below it, at a point or on the path between two, are refused; below max_position",
      "the arm's: -2π (elbow: -π)" },
    { "~joint_limits/<joint>/max_position", arm.max_position[0], numberFrom(-TWO_PI, TWO_PI, "rad"), "double, rad",
      "goals with a position above it, at a point or on the path between two, are refused",
      "the arm's: 2π (elbow: π)" },
    { "~joint_limits/<joint>/has_velocity_limits", true, {}, "bool",
      "whether the joint's `max_velocity` holds (`max_velocity` of the node always does)" },
    { "~joint_limits/<joint>/max_velocity", arm.max_velocity[0], jointSpeed(), "double, rad/s",
      "goals whose path (or a declared point velocity) is faster on this joint are refused", "the arm's: π" },
    { "~joint_limits/<joint>/has_acceleration_limits", true, {}, "bool", "whether `max_acceleration` holds" },
    // No joint of the family accelerates near 1000 rad/s^2.
    { "~joint_limits/<joint>/max_acceleration", arm.max_acceleration[0], numberAbove(0.0, 1000.0, "rad/s^2"),
      "double, rad/s^2", "goals whose path accelerates this joint harder anywhere are refused",
      "40 (the most the controller's joint moves take)" },
    // Unchecked, the arm must still be commanded to the last point and come
    // to rest there.
    { "~constraints/<joint>/goal", 0.01, uncheckedAtZero(1.0, "rad"), "double, rad",
      "goal position tolerance: how near the last point the arm must come to rest" },
    { "~constraints/<joint>/trajectory", 0.0, pathTolerance(), "double, rad",
      "path position tolerance: how far the arm may be from the path while it moves" },
    // Unchecked, success still waits for the arm at rest: below this
    // parameter's default.
    { "~constraints/stopped_velocity_tolerance", 0.05, uncheckedAtZero(1.0, "rad/s"), "double, rad/s",
      "the arm counts as at rest below this speed on every joint (0: the goal's end velocity is not checked, the arm "
      "must still come to rest below 0.05 rad/s)" },
    // joint_trajectory_controller's 0 waits for the arrival without a limit;
    // the node never waits longer than 60 s.
    { "~constraints/goal_time", 1.0, numberFrom(0.0, GOAL_TIME_LIMIT, "s"), "double, s",
      "how long after the last point's time the arm may take to arrive (0: no limit of its own, at most 60 s)" },
    { MAX_VEL_CHANGE_ARG, 15.0, jointSpeed(), "double, rad/s", "handed to the ros_control layer" },
    { LOW_BANDWIDTH_TRAJECTORY_FOLLOWER, false, {}, "bool",
      "waypoint follower instead of the servo follower (3.x and later)" },
    { ROS_CONTROL_ARG, false, {}, "bool", "hand the arm to the ros_control layer instead of the action server" },
    { "~require_activation", "Never", oneOf({ "Never", "OnStartup", "Always" }), "string",
      "\"Never\": the robot may move whenever it runs; \"OnStartup\": once `corvid/robot_enable` has been called "
      "after start-up; \"Always\": after every stop or error, until `corvid/robot_enable` is called" },
    { SHUTDOWN_ON_DISCONNECT_ARG, true, {}, "bool",
      "end the node (status 1) when a controller data pipeline stops on its own" },
    { "~servoj_time", 0.008, servojTime(), "double, s",
      "servoj period of the uploaded program (servo follower: the node sends a setpoint every quarter period)" },
    // The controller's own ranges for these two.
    { "~servoj_lookahead_time", 0.03, numberFrom(0.03, 0.2, "s"), "double, s", "servoj lookahead (3.x and later)" },
    { "~servoj_gain", 300.0, numberFrom(100, 2000), "double", "servoj gain (3.x and later)" },
    // 6 rad/s² brings the base from 1.5 rad/s to rest within 0.19 rad, and
    // from its top speed (π rad/s) within 0.82 rad in half a second, with room
    // for the node's reaction; far below what a joint may ask (40 rad/s²).
    { "~stop_acceleration", 6.0, numberFrom(1.0, 40.0, "rad/s²"), "double, rad/s²",
      "deceleration of every stop the node makes (a cancel, a preemption, a path tolerance, stale robot state, "
      "shutdown, the servo program's brake on a missing setpoint, every stopj it sends), fastest joint; the arm "
      "stops on its planned path" },
    { "~time_interval", 0.008, programStep(), "double, s", "low-bandwidth: trajectory time per interpolation step" },
    { "~servoj_time_waiting", 0.001, programStep(), "double, s",
      "low-bandwidth: servoj period while waiting for a waypoint" },
    { "~max_waiting_time", 2.0, timeoutSeconds(), "double, s",
      "low-bandwidth: longest wait for a waypoint before the program halts" },
    // Below a tenth of a milliradian the encoders' noise could keep the
    // program catching up for ever; beyond a radian the final position is
    // no longer checked at all.
    { "~max_joint_difference", 0.01, numberFrom(0.0001, 1.0, "rad"), "double, rad",
      "low-bandwidth: tolerance for reaching the final position" },
    { "~dashboard_timeout", 5.0, timeoutSeconds(), "double, s",
      "how long a dashboard command waits for the controller's answer" },
    { "~dashboard_bring_up", false, {}, "bool",
      "at start-up, power the arm on and release its brakes through the dashboard (3.x and later); see \"Bringing "
      "the arm up at start-up\"" },
    { "~dashboard_bring_up_timeout", 60.0, timeoutSeconds(), "double, s",
      "how long that may take before the node gives up" },
  };
  // clang-format on
}

std::string numberText(double value)
{
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string valueText(int value)
{
  return std::to_string(value);
}
std::string valueText(double value)
{
  return numberText(value);
}
std::string valueText(bool value)
{
  return value ? "true" : "false";
}
std::string valueText(const std::string& value)
{
  return "\"" + value + "\"";
}
std::string valueText(const std::vector<std::string>& values)
{
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i)
    out += (i > 0 ? ", " : "") + valueText(values[i]);
  return out + "]";
}

template <typename T>
ParameterDoc docOf(const Parameter<T>& p, const std::string& allowed)
{
  const std::string name = p.name[0] == '~' ? p.name.substr(1) : p.name;
  return { name,    p.type,    p.default_text.empty() ? valueText(p.fallback) : p.default_text,
           allowed, p.meaning, valueText(p.fallback) };
}
template <typename T>
ParameterDoc docOf(const Parameter<T>& p)
{
  return docOf(p, p.allowed.text);
}
ParameterDoc docOf(const Parameter<bool>& p)
{
  return docOf(p, "true or false");
}
}  // namespace

const ArmJointLimits& armJointLimits()
{
  static const ArmJointLimits limits = [] {
    auto radians = [](const double(&degrees)[6]) {
      std::array<double, 6> out;
      for (size_t j = 0; j < out.size(); ++j)
        out[j] = degrees[j] * M_PI / 180.0;
      return out;
    };
    return ArmJointLimits{ radians(arm_limits::kLowerDeg), radians(arm_limits::kUpperDeg),
                           radians(arm_limits::kVelocityDeg), radians(arm_limits::kAccelerationDeg) };
  }();
  return limits;
}

const NodeParameters& nodeParameters()
{
  static const NodeParameters table = makeTable();
  return table;
}

std::vector<ParameterDoc> parameterDocs()
{
  const NodeParameters& p = nodeParameters();
  return {
    docOf(p.robot_ip_address),
    docOf(p.reverse_port),
    docOf(p.reverse_connection_timeout),
    docOf(p.connect_timeout),
    docOf(p.receive_timeout),
    docOf(p.reverse_connection_peers),
    docOf(p.prefix),
    docOf(p.base_frame),
    docOf(p.tool_frame),
    docOf(p.tcp_link),
    docOf(p.joint_names),
    docOf(p.max_velocity),
    docOf(p.start_tolerance),
    docOf(p.realtime_max_age),
    docOf(p.state_publish_rate),
    docOf(p.min_position),
    docOf(p.max_position),
    docOf(p.has_velocity_limits),
    docOf(p.joint_max_velocity),
    docOf(p.has_acceleration_limits),
    docOf(p.joint_max_acceleration),
    docOf(p.goal_position_tolerance),
    docOf(p.path_position_tolerance),
    docOf(p.stopped_velocity_tolerance),
    docOf(p.goal_time),
    docOf(p.max_vel_change),
    docOf(p.use_lowbandwidth_trajectory_follower),
    docOf(p.use_ros_control),
    docOf(p.require_activation),
    docOf(p.shutdown_on_disconnect),
    docOf(p.servoj_time),
    docOf(p.servoj_lookahead_time),
    docOf(p.servoj_gain),
    docOf(p.stop_acceleration),
    docOf(p.time_interval),
    docOf(p.servoj_time_waiting),
    docOf(p.max_waiting_time),
    docOf(p.max_joint_difference),
    docOf(p.dashboard_timeout),
    docOf(p.dashboard_bring_up),
    docOf(p.dashboard_bring_up_timeout),
  };
}

std::string parameterTableMarkdown()
{
  std::string out = "| Parameter | Type | Default | Allowed | Meaning |\n|---|---|---|---|---|\n";
  for (const ParameterDoc& d : parameterDocs())
    out += "| `" + d.name + "` | " + d.type + " | " + d.default_value + " | " + d.allowed + " | " + d.meaning + " |\n";
  return out;
}
