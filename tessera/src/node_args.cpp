/*
 * Reads the node's settings from the ROS parameter server, checks their type and range, and works
 * out the addresses at both ends of the controller link. parse_args takes names, defaults and
 * rules from the nodeParameters() table and fills a ProgArgs. A read through ParamReader::get ends
 * in take, which converts the raw value, tests it against an Allowed rule and keeps the names of
 * refused parameters in the reader. The functions that build those rules are here too, pairing
 * each test with the text its error message shows. awaitRobotAddress and
 * getLocalIPAccessibleFromHost then use the address that was read.
 */
#include "tessera/node_args.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "tessera/node_parameters.h"
#include "tessera/log_throttle.h"
#include "tessera/ur/address.h"
#include "tessera/ur/backoff.h"
#include "tessera/ur/stream.h"

// The table behind nodeParameters() is built from these strings and DEFAULT_JOINTS on its first
// call, so that call must not come from another file's static initialisation, which may run before
// they are constructed.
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

// In controller order and without a prefix; prefixJointNames adds it.
const std::vector<std::string> DEFAULT_JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                  "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

Allowed<std::string> robotAddress()
{
  // The robot programs connect back to this host over IPv4: an IPv6
  // controller address could not serve a trajectory.
  return { "the controller's IPv4 address (like 192.168.1.10) or host name, without a port; not IPv6",
           [](const std::string& host) {
             // The lookup code's reason is dropped: a refusal prints the rule's text instead.
             std::string why;
             return !host.empty() && wellFormedControllerHost(host, why);
           } };
}

// Returns false just for a missing address. A refused value, even a refused address, lets the
// reading go on, so that one run reports the mistakes in the other parameters as well; the caller
// must then ask params.refused(). Each field gets its default before the read, because a read that
// finds nothing usable leaves it as it was.
bool parse_args(ProgArgs& args, ParamReader& params)
{
  const NodeParameters& p = nodeParameters();
  // The first read, so that nothing else is read without the address.
  if (!readParameter(params, p.robot_ip_address, args.host) && !params.refused(p.robot_ip_address.name))
  {
    ROS_ERROR("robot_ip_address parameter must be set!");
    return false;
  }
  readLinkTimeouts(params, args.link);
  args.reverse_port = p.reverse_port.fallback;
  readParameter(params, p.reverse_port, args.reverse_port);
  // With neither parameter set, max_vel_change is 15 and max_velocity 10. With "~max_vel_change"
  // at 5 both are 5, and adding "~max_velocity" at 2 gives 5 and 2.
  args.max_vel_change = p.max_vel_change.fallback;
  const bool vel_change_set = readParameter(params, p.max_vel_change, args.max_vel_change);
  // The goal velocity limit follows "~max_vel_change" (its own default when
  // that is unset); "~max_velocity" sets it on its own.
  args.max_velocity = vel_change_set ? args.max_vel_change : p.max_velocity.fallback;
  readParameter(params, p.max_velocity, args.max_velocity);
  args.use_ros_control = p.use_ros_control.fallback;
  readParameter(params, p.use_ros_control, args.use_ros_control);
  args.use_lowbandwidth_trajectory_follower = p.use_lowbandwidth_trajectory_follower.fallback;
  readParameter(params, p.use_lowbandwidth_trajectory_follower, args.use_lowbandwidth_trajectory_follower);
  // Must be read before the frames, whose defaults are built from it: "left_" gives
  // "left_base_link", while a "~base_frame" of "world" stays "world".
  args.prefix = p.prefix.fallback;
  readParameter(params, p.prefix, args.prefix);
  // The frame defaults follow the prefix; a frame that is set is taken as it is.
  args.base_frame = args.prefix + p.base_frame.fallback;
  readParameter(params, p.base_frame, args.base_frame);
  args.tool_frame = args.prefix + p.tool_frame.fallback;
  readParameter(params, p.tool_frame, args.tool_frame);
  args.tcp_link = args.prefix + p.tcp_link.fallback;
  readParameter(params, p.tcp_link, args.tcp_link);
  args.joint_names = p.joint_names.fallback;
  readParameter(params, p.joint_names, args.joint_names);
  args.shutdown_on_disconnect = p.shutdown_on_disconnect.fallback;
  readParameter(params, p.shutdown_on_disconnect, args.shutdown_on_disconnect);
  return true;
}

// For callers without a reader of their own: here a refused value fails the call too. On false,
// args may already be partly filled.
bool parse_args(ProgArgs& args)
{
  ParamReader params;
  return parse_args(args, params) && !params.refused();
}

// Call once per ProgArgs: a second call would give "left_left_elbow_joint". Names set by the user
// get the prefix too, unlike frames that are set.
void prefixJointNames(ProgArgs& args)
{
  for (auto& name : args.joint_names)
    name.insert(0, args.prefix);
}

// A limit that is unset or refused keeps the value the caller put in timeouts; the table's default
// is not written to it. 2.5 s becomes 2500 ms, and 0.0004 s, which the rule accepts, rounds to 0
// and is raised to 1 ms.
void readLinkTimeouts(ParamReader& params, LinkTimeouts& timeouts)
{
  const NodeParameters& p = nodeParameters();
  for (auto* limit : { &timeouts.connect, &timeouts.receive })
  {
    // The pointer tells which of the two limits this round is for.
    const Parameter<double>& parameter = limit == &timeouts.connect ? p.connect_timeout : p.receive_timeout;
    double seconds = parameter.fallback;
    // At least a millisecond: what the socket calls can wait for.
    if (readParameter(params, parameter, seconds))
      *limit = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000.0)));
  }
}

// Blocks until the host has a usable address, is refused for having IPv6 addresses only, or ROS
// shuts down. `failed` is called after each failed lookup that will be retried, not for the other
// outcomes.
RobotAddress awaitRobotAddress(const std::string& host, const std::function<void(const std::string& reason)>& failed)
{
  // ROS's shutdown ends every wait below; nothing else does.
  const std::atomic<bool> never{ false };
  Backoff backoff;
  LogThrottle retry_log(LogThrottle::RETRY_PERIOD);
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
    if (failed)
      failed(detail);
    // The text compared holds both the reason and the pause, so a change in either makes it a
    // different message.
    if (auto held = retry_log.admit(detail + std::to_string(backoff.pause().count())))
      ROS_WARN("Cannot resolve robot_ip_address '%s' (%s), trying again in %ld seconds...%s", host.c_str(),
               detail.c_str(), static_cast<long>(backoff.pause().count()), held->c_str());
    // Slept in slices of 50 ms so that a shutdown is noticed soon, and on the wall clock, since
    // simulated ROS time may stand still.
    const auto until = std::chrono::steady_clock::now() + backoff.pause();
    while (std::chrono::steady_clock::now() < until)
    {
      if (!ros::ok())
        return RobotAddress::Stopped;
      ros::WallDuration(0.05).sleep();
    }
    // Moved on after the wait, so that the pause named in the warning is the one just waited.
    backoff.failed();
  }
}

// Opens a connection to the controller's realtime port and asks the socket for its own address;
// empty when the connection fails.
std::string getLocalIPAccessibleFromHost(std::string& host, LinkTimeouts timeouts, const StreamWatch& watch)
{
  URStream stream(host, UR_RT_PORT, timeouts);
  // Handed out before connect, which may block, so that the watcher can reach the stream
  // meanwhile.
  if (watch)
    watch(&stream);
  std::string address = stream.connect() ? stream.getIP() : std::string();
  // The stream is a local: the watcher must let go of the pointer before it is destroyed.
  if (watch)
    watch(nullptr);
  return address;
}

// ---------------------------------------------------------------------------
// Checked parameters

namespace
{
using XmlRpc::XmlRpcValue;

// The shortest text that reads back as the same double, without an exponent
// unless the number is very small or large: 0.0001, 86400, 1e+16, nan.
std::string numberText(double value)
{
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  // The format is chosen here because to_chars left to itself takes the shorter form, which would
  // turn 0.0001 into 1e-04.
  const auto format = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e7) ? std::chars_format::fixed :
                                                                                   std::chars_format::scientific;
  // Either format needs at most 24 characters here (sign, 17 digits, point and zeros or exponent),
  // so the result's error code is not tested.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, format);
  return std::string(buffer, result.ptr);
}

std::string withUnit(double value, const std::string& unit)
{
  return unit.empty() ? numberText(value) : numberText(value) + " " + unit;
}

// A text between double quotes, on one line whatever it holds.
std::string quoted(const std::string& text)
{
  // A tab becomes \x09. The unsigned casts keep the bytes of UTF-8 letters, negative where char is
  // signed, from counting as control characters.
  std::string out = "\"";
  for (char c : text)
  {
    if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20)
    {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    }
    else
      out += c;
  }
  return out + "\"";
}

// A parameter value as a user would write it in YAML: texts in double
// quotes, so that "50001" and 50001 look different.
std::string valueText(const XmlRpcValue& value)
{
  // XmlRpcValue throws when read as a type it does not hold, so each read follows a check of the
  // type.
  switch (value.getType())
  {
    case XmlRpcValue::TypeBoolean:
      return static_cast<const bool&>(value) ? "true" : "false";
    case XmlRpcValue::TypeInt:
      return std::to_string(static_cast<const int&>(value));
    case XmlRpcValue::TypeDouble: {
      // 50001.0 is not the integer 50001: the text must show the difference.
      std::string text = numberText(static_cast<const double&>(value));
      // 50001 gains ".0"; 0.5, 1e+16 and nan contain other characters and stay as they are.
      if (text.find_first_not_of("-0123456789") == std::string::npos)
        text += ".0";
      return text;
    }
    case XmlRpcValue::TypeString:
      return quoted(static_cast<const std::string&>(value));
    case XmlRpcValue::TypeArray: {
      std::string out = "[";
      for (int i = 0; i < value.size(); ++i)
        out += (i > 0 ? ", " : "") + valueText(value[i]);
      return out + "]";
    }
    default: {
      std::ostringstream out;
      out << value;
      return out.str();
    }
  }
}

// The article belongs to the text, which is set into messages such as "a list whose element 2 is
// an integer".
const char* typeName(const XmlRpcValue& value)
{
  switch (value.getType())
  {
    case XmlRpcValue::TypeBoolean:
      return "a bool";
    case XmlRpcValue::TypeInt:
      return "an integer";
    case XmlRpcValue::TypeDouble:
      return "a floating-point number";
    case XmlRpcValue::TypeString:
      return "a string";
    case XmlRpcValue::TypeArray:
      return "a list";
    case XmlRpcValue::TypeStruct:
      return "a dictionary";
    case XmlRpcValue::TypeDateTime:
      return "a date";
    case XmlRpcValue::TypeBase64:
      return "binary data";
    default:
      return "no value";
  }
}

// Each `from` takes a value of its type into `out`; when the value is of
// another type it returns false and says in `found` what it is instead.
bool from(const XmlRpcValue& value, int& out, std::string& found)
{
  // Strict: 50001.0 is refused rather than truncated, and so is the string "50001".
  if (value.getType() != XmlRpcValue::TypeInt)
  {
    found = typeName(value);
    return false;
  }
  out = static_cast<const int&>(value);
  return true;
}

bool from(const XmlRpcValue& value, double& out, std::string& found)
{
  // Integers are welcome here, as YAML's 10 arrives as an int and nobody should have to write
  // 10.0.
  if (value.getType() == XmlRpcValue::TypeInt)
    out = static_cast<const int&>(value);
  else if (value.getType() == XmlRpcValue::TypeDouble)
    out = static_cast<const double&>(value);
  else
  {
    found = typeName(value);
    return false;
  }
  return true;
}

bool from(const XmlRpcValue& value, bool& out, std::string& found)
{
  if (value.getType() != XmlRpcValue::TypeBoolean)
  {
    found = typeName(value);
    return false;
  }
  out = static_cast<const bool&>(value);
  return true;
}

bool from(const XmlRpcValue& value, std::string& out, std::string& found)
{
  if (value.getType() != XmlRpcValue::TypeString)
  {
    found = typeName(value);
    return false;
  }
  out = static_cast<const std::string&>(value);
  return true;
}

// Must stand below the overloads for single values: the call for an element finds just those
// declared before it.
template <typename Element>
bool from(const XmlRpcValue& value, std::vector<Element>& out, std::string& found)
{
  if (value.getType() != XmlRpcValue::TypeArray)
  {
    found = typeName(value);
    return false;
  }
  // Filled apart and moved over at the end, so that a bad element leaves `out` untouched. An empty
  // list is accepted.
  std::vector<Element> elements(static_cast<size_t>(value.size()));
  for (int i = 0; i < value.size(); ++i)
  {
    if (!from(value[i], elements[static_cast<size_t>(i)], found))
    {
      found.insert(0, "a list whose element " + std::to_string(i) + " is ");
      return false;
    }
  }
  out = std::move(elements);
  return true;
}

// Types that cannot hold nan or infinity pass, so that take can ask the same question of whatever
// it reads.
bool allFinite(int)
{
  return true;
}
bool allFinite(bool)
{
  return true;
}
bool allFinite(const std::string&)
{
  return true;
}
// Tested apart from the Allowed rule, so that nan and infinity are refused whatever the rule
// accepts.
bool allFinite(double value)
{
  return std::isfinite(value);
}
template <typename Element>
bool allFinite(const std::vector<Element>& values)
{
  return std::all_of(values.begin(), values.end(), [](const Element& v) { return allFinite(v); });
}

// Copies the element's test into the new rule, because `each` is often a temporary. An empty list
// passes, which suits the empty default of "~reverse_connection_peers".
template <typename Element>
Allowed<std::vector<Element>> listOfEach(const std::string& text, const Allowed<Element>& each)
{
  auto accepts = each.accepts;
  return { text, [accepts](const std::vector<Element>& values) {
            return std::all_of(values.begin(), values.end(), accepts);
          } };
}
}  // namespace

// Both ends are included. Text and test come from the same two numbers and so cannot disagree.
Allowed<int> integerFrom(int min, int max)
{
  return { "an integer from " + std::to_string(min) + " to " + std::to_string(max),
           [min, max](const int& v) { return v >= min && v <= max; } };
}

// 0 is left out: to the socket calls it means a port of the system's choice, not a particular one.
Allowed<int> portNumber()
{
  return integerFrom(1, 65535);
}

// Both ends are included: 0.002, 0.1 and "s" give "a number from 0.002 s to 0.1 s".
Allowed<double> numberFrom(double min, double max, const std::string& unit)
{
  return { "a number from " + withUnit(min, unit) + " to " + withUnit(max, unit),
           [min, max](const double& v) { return v >= min && v <= max; } };
}

// Like numberFrom, but min itself is refused: for values where zero makes no sense.
Allowed<double> numberAbove(double min, double max, const std::string& unit)
{
  return { "a number above " + withUnit(min, unit) + " and at most " + withUnit(max, unit),
           [min, max](const double& v) { return v > min && v <= max; } };
}

// The upper end is one day, which as 86400000 ms still fits a 32-bit int.
Allowed<double> timeoutSeconds()
{
  return numberAbove(0.0, 86400.0, "s");
}

// Accepts the empty string too, the default of the prefix.
Allowed<std::string> anyText()
{
  return { "a string", [](const std::string&) { return true; } };
}

Allowed<std::string> nonEmptyText(const std::string& what)
{
  return { what + " (a string, not empty)", [](const std::string& v) { return !v.empty(); } };
}

// The comparison is exact, case included: "never" is refused where "Never" is allowed. The rule
// keeps its own copy of the list.
Allowed<std::string> oneOf(const std::vector<std::string>& values)
{
  std::string text = "one of ";
  for (size_t i = 0; i < values.size(); ++i)
    text += (i > 0 ? ", \"" : "\"") + values[i] + "\"";
  return { text,
           [values](const std::string& v) { return std::find(values.begin(), values.end(), v) != values.end(); } };
}

// The template above is private to this file; this overload and the next are what other files can
// call.
Allowed<std::vector<std::string>> listOf(const std::string& text, const Allowed<std::string>& each)
{
  return listOfEach(text, each);
}

Allowed<std::vector<double>> listOf(const std::string& text, const Allowed<double>& each)
{
  return listOfEach(text, each);
}

// Returns true only when `value` was set. False means either unset, which is silent, or refused,
// which is logged and recorded; refused(name) tells the two apart. `value` is untouched in both
// cases.
template <typename T>
bool ParamReader::take(const std::string& name, T& value, const Allowed<T>& allowed)
{
  XmlRpcValue raw;
  if (!ros::param::get(name, raw))
    return false;

  // A value of the wrong type is reported with that type, as in "50001" (a string); one out of
  // range, such as port 70000, by itself.
  T candidate{};
  std::string found;
  std::string problem;
  if (!from(raw, candidate, found))
    problem = valueText(raw) + " (" + found + ")";
  else if (!allFinite(candidate) || !allowed.accepts(candidate))
    problem = valueText(raw);
  else
  {
    value = std::move(candidate);
    return true;
  }

  // insert reports whether the name is new, so a parameter read repeatedly through the same reader
  // is logged once. A later good read does not take the name out again.
  if (refused_.insert(name).second)
    ROS_ERROR("Parameter %s is %s; allowed: %s", name.c_str(), problem.c_str(), allowed.text.c_str());
  return false;
}

bool ParamReader::get(const std::string& name, int& value, const Allowed<int>& allowed)
{
  return take(name, value, allowed);
}

bool ParamReader::get(const std::string& name, double& value, const Allowed<double>& allowed)
{
  return take(name, value, allowed);
}

bool ParamReader::get(const std::string& name, bool& value)
{
  // Any bool will do, so the type is the whole check; an integer 1 is refused.
  return take(name, value, Allowed<bool>{ "true or false", [](const bool&) { return true; } });
}

bool ParamReader::get(const std::string& name, std::string& value, const Allowed<std::string>& allowed)
{
  return take(name, value, allowed);
}

bool ParamReader::get(const std::string& name, std::vector<std::string>& value,
                      const Allowed<std::vector<std::string>>& allowed)
{
  return take(name, value, allowed);
}

bool ParamReader::get(const std::string& name, std::vector<double>& value, const Allowed<std::vector<double>>& allowed)
{
  return take(name, value, allowed);
}

// Call it after the last read, so that one run shows every refused parameter. std::exit does not
// unwind the stack: destructors of the callers' local objects do not run.
void ParamReader::exitIfRefused() const
{
  if (!refused())
    return;
  // rosconsole writes through stdio; the error lines must not be lost.
  std::fflush(nullptr);
  std::exit(1);
}
