#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tessera/ur/stream.h"

// The node-wide settings, read once from the parameter server at start-up
// (parse_args, part of readNodeSettings in node_settings.h, which reads the
// components' settings too).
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

class ParamReader;

// Main thread, after ros::init. Reads and checks every node-wide parameter
// through `params` (the robot address's form and the link time-outs
// included): false only when "~robot_ip_address" is missing (then nothing
// else is read); a refused value is logged and recorded in `params`.
bool parse_args(ProgArgs& args, ParamReader& params);
// The same with a reader of its own: false also when a value was refused.
bool parse_args(ProgArgs& args);

// "~connect_timeout" and "~receive_timeout". A refused value is recorded in
// `params` and leaves its default in place.
void readLinkTimeouts(ParamReader& params, LinkTimeouts& timeouts);

enum class RobotAddress
{
  Usable,   // an IPv4 address, or a name that resolves to one
  Refused,  // resolves to IPv6 only: logged as an error
  Stopped,  // ROS shut down (Ctrl-C) while the name did not resolve
};

// Main thread, at start-up. A host name that does not resolve is tried again
// with the back-off of the controller connections, each failure logged
// with its reason and the pause, and handed to `failed` (for monitoring).
RobotAddress awaitRobotAddress(const std::string& host,
                               const std::function<void(const std::string& reason)>& failed = {});

// Puts the prefix in front of every joint name, in place.
void prefixJointNames(ProgArgs& args);

// The host's own IPv4 address on a connection to the robot's realtime port,
// or "" when the robot cannot be reached (within the connect time-out).
// `watch` is told of the stream while the attempt lasts.
std::string getLocalIPAccessibleFromHost(std::string& host, LinkTimeouts timeouts = LinkTimeouts(),
                                         const StreamWatch& watch = {});

// ---------------------------------------------------------------------------
// Checked parameters
//
// Every parameter of the node is read through a ParamReader. A parameter that
// is set but is not of its type (a list where a number belongs, the text
// "abc" for a port), not a finite number, or not among the values it allows,
// is refused: one error line names it, the value found and what is allowed,
//
//   Parameter ~reverse_port is 70000; allowed: an integer from 1 to 65535
//   Parameter ~reverse_port is "abc" (a string); allowed: an integer from 1 to 65535
//
// and the reader remembers it, so that start-up can end with status 1 once
// every parameter has had its say. A refused or unset parameter leaves the
// variable as it was: its default.
//
//   ParamReader params;
//   double timeout = 10.0;
//   params.get("~reverse_connection_timeout", timeout, timeoutSeconds());
//   params.exitIfRefused();
//
// Names are those of ros::param ("~name" for the node's private parameters).
// Thread: any, usually the main thread at start-up; one reader per thread.

// What a parameter allows: `text` completes "allowed: ..." in the error line
// (and the README's table), `accepts` decides. A number that is not finite
// never reaches `accepts`.
template <typename T>
struct Allowed
{
  std::string text;
  std::function<bool(const T&)> accepts;
};

// min <= value <= max.
Allowed<int> integerFrom(int min, int max);
// A TCP port: 1 to 65535.
Allowed<int> portNumber();
// min <= value <= max; `unit` ("s", "rad") follows each bound in the text.
Allowed<double> numberFrom(double min, double max, const std::string& unit = "");
// min < value <= max.
Allowed<double> numberAbove(double min, double max, const std::string& unit = "");
// A time-out or other wait: above 0 s and at most a day. Longer waits are a
// mistake of units, and they overflow the clock arithmetic of the waits.
Allowed<double> timeoutSeconds();
// Any text, including the empty one.
Allowed<std::string> anyText();
// Any text but the empty one; `what` names it: "a frame name".
Allowed<std::string> nonEmptyText(const std::string& what);
// Exactly one of `values` (case matters).
Allowed<std::string> oneOf(const std::vector<std::string>& values);
// A list (possibly empty) of which each element is allowed by `each`; `text`
// says it of the whole list: "a list of joint names".
Allowed<std::vector<std::string>> listOf(const std::string& text, const Allowed<std::string>& each);
Allowed<std::vector<double>> listOf(const std::string& text, const Allowed<double>& each);

// What "~robot_ip_address" allows.
Allowed<std::string> robotAddress();

class ParamReader
{
public:
  // Each get returns true when the parameter is set and was taken into
  // `value`; false when it is not set (nothing logged) or was refused (the
  // error line logged, refused() true). `value` changes only on true.
  // A double also takes an integer ("servoj_gain: 300").
  bool get(const std::string& name, int& value, const Allowed<int>& allowed);
  bool get(const std::string& name, double& value, const Allowed<double>& allowed);
  bool get(const std::string& name, bool& value);
  bool get(const std::string& name, std::string& value, const Allowed<std::string>& allowed);
  bool get(const std::string& name, std::vector<std::string>& value, const Allowed<std::vector<std::string>>& allowed);
  bool get(const std::string& name, std::vector<double>& value, const Allowed<std::vector<double>>& allowed);

  // True once any get has refused a value. A parameter read twice and
  // refused twice is logged once.
  bool refused() const
  {
    return !refused_.empty();
  }
  // Whether a get refused the value of `name`: a false get of a parameter
  // that is not refused found it unset.
  bool refused(const std::string& name) const
  {
    return refused_.count(name) != 0;
  }
  // Ends the process with status 1 when a value was refused; for components
  // that read their parameters after start-up has begun.
  void exitIfRefused() const;

private:
  template <typename T>
  bool take(const std::string& name, T& value, const Allowed<T>& allowed);

  std::set<std::string> refused_;
};
