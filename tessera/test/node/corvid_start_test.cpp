// The node executable itself, against a private rosmaster, in a network
// namespace of the binary's own (so that a name to resolve asks no server).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "inbox.h"
#include "loopback.h"
#include "private_network.h"
#include "process.h"
#include "simulator.h"
#include "wait.h"

using diagnostic_msgs::DiagnosticStatus;
using tessera_test::Inbox;
using tessera_test::Process;
using XmlRpc::XmlRpcValue;

namespace
{
// Sets parameters on the master, starts the node as a child process and compares what it logs, its
// exit status and its /diagnostics with what a user should see. The refusal cases are rows of one
// table: setParameters puts a row's value on the server, line builds the expected log line, and
// messages strips the real output down to comparable text. The waiting cases poll an Inbox through
// nodeStatusSays, which also hands back the matching status for closer checks. Parameters outlive
// a process on the master, so a test calls setParameters before it starts the node.
size_t lines(const std::string& text)
{
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The messages of the node's log lines, without level, time stamp and colour.
std::vector<std::string> messages(const std::string& output)
{
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string l; std::getline(in, l);)
  {
    std::string plain;
    for (size_t i = 0; i < l.size(); ++i)
    {
      // A colour code runs from the escape character to the next 'm', and i is left on that 'm'
      // for the loop to step over. "\x1b[31mBad\x1b[0m" becomes "Bad".
      if (l[i] == '\x1b')
        i = l.find('m', i);
      else
        plain += l[i];
      // An escape with no closing 'm' sets i to npos. Leaving here matters, since the loop's ++i
      // would wrap it to 0 and read the same line again without end.
      if (i == std::string::npos)
        break;
    }
    // The first "]: " ends the prefix and is three characters long: "[ERROR] [12.5]: Bad" gives
    // "Bad". A line without it is kept whole, so stray output still shows up in a comparison.
    const size_t at = plain.find("]: ");
    out.push_back(at == std::string::npos ? plain : plain.substr(at + 3));
  }
  return out;
}

// Parameters set on the master the way a launch file sets them, under the
// node's name; none left from the case before.
void setParameters(const std::vector<std::pair<std::string, XmlRpcValue>>& params)
{
  // Deleting a namespace removes everything below it, nested names such as joint_limits included.
  // The joint names live outside the node's own namespace and need the second call. The results
  // are ignored because there may be nothing to delete.
  ros::param::del("/corvid");
  ros::param::del("/hardware_interface");
  for (const auto& p : params)
    ros::param::set(p.first, p.second);
}

// The last "corvid: Node" status seen on /diagnostics, if any.
bool lastNodeStatus(const Inbox<diagnostic_msgs::DiagnosticArray>& diagnostics, DiagnosticStatus& status)
{
  // Walks the arrays in the order the inbox holds them and overwrites on each match, so the last
  // match stays. With no match, status is left as the caller passed it.
  bool found = false;
  for (const auto& array : diagnostics.messages())
    for (const auto& s : array.status)
      if (s.name == "corvid: Node")
      {
        status = s;
        found = true;
      }
  return found;
}

// A missing key comes back as a readable placeholder, so a failed comparison prints "<no
// Controller>" and not just a blank. The first entry wins if a key occurs twice.
std::string valueOf(const DiagnosticStatus& status, const std::string& key)
{
  for (const auto& kv : status.values)
    if (kv.key == key)
      return kv.value;
  return "<no " + key + ">";
}

// Waits for a "corvid: Node" status whose message begins with `message`.
::testing::AssertionResult nodeStatusSays(const Inbox<diagnostic_msgs::DiagnosticArray>& diagnostics,
                                          const std::string& message, std::chrono::milliseconds within,
                                          DiagnosticStatus& status)
{
  // Stays "nothing" if no Node status arrives at all, which sets a silent node apart from one with
  // the wrong message in the failure text.
  std::string seen = "nothing";
  auto says = [&] {
    if (!lastNodeStatus(diagnostics, status))
      return false;
    // Recorded on each poll, so the failure quotes the last status seen and not the first.
    seen = status.message;
    // rfind with position 0 can match only at the start, which makes this a prefix test: "Serving:
    // " accepts whatever follows it.
    return status.message.rfind(message, 0) == 0;
  };
  if (tessera_test::waitFor(says, "the Node status", within))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the Node status says '" << seen << "', not '" << message << "...'";
}

// setSize turns the still typeless value into an array, which the index assignments then fill. Two
// strings give a two-element list such as a launch file's rosparam list would set.
XmlRpcValue listOf(std::vector<XmlRpcValue> elements)
{
  XmlRpcValue v;
  v.setSize(static_cast<int>(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i)
    v[static_cast<int>(i)] = elements[i];
  return v;
}

// One row of the refusal table: the parameter and value to set, and the two pieces of text the
// node must answer with.
struct Refused
{
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::string param;  // as the node names it
  XmlRpcValue value;
  // Compared word for word as part of the whole line, so a change to a range or its wording in the
  // node needs the same change here.
  std::string allowed;
  std::string shown;  // the value as the line shows it
};

// The full message expected for a row. PortZero gives "Parameter ~reverse_port is 0; allowed: an
// integer from 1 to 65535".
std::string line(const Refused& r)
{
  return "Parameter " + r.param + " is " + r.shown + "; allowed: " + r.allowed;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const Refused& r, std::ostream* os)
{
  *os << r.name;
}

// NaN compares false with every bound, so a range check that only asks whether a value is too low
// or too high would let it through. The NaN rows hold the node to refusing it.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
const std::string PORT = "an integer from 1 to 65535";
const std::string TIMEOUT = "a number above 0 s and at most 86400 s";
// Its lower bound is higher than that of PROGRAM_STEP: 0.001 s is refused as a servoj_time but
// lies inside the other range. The two texts must not be swapped between rows.
const std::string SERVOJ_TIME = "a number from 0.002 s to 0.1 s";
const std::string PROGRAM_STEP = "a number from 0.0001 s to 0.1 s";
const std::string SPEED = "a number above 0 rad/s and at most 100 rad/s";
const std::string MODES = "one of \"Never\", \"OnStartup\", \"Always\"";
const std::string BOOL = "true or false";
const std::string FRAME = "a tf frame name (a string, not empty)";
const std::string PEERS = "a list of IPv4 addresses, such as [\"172.17.0.1\"]";
const std::string ADDRESS = "the controller's IPv4 address (like 192.168.1.10) or host name, without a port; not IPv6";

// Has no state of its own; it ties the TEST_P body to the rows of type Refused.
class RefusedParameter : public ::testing::TestWithParam<Refused>
{
};
}  // namespace

// An empty set still matters here: the call clears an address that an earlier case left on the
// master.
TEST(Corvid, WithoutRobotAddressExitsOneWithTheSingleErrorLine)
{
  setParameters({});
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });
  ASSERT_TRUE(corvid.wait(std::chrono::seconds(20))) << corvid.output();
  EXPECT_EQ(corvid.exitCode(), 1);
  std::string out = corvid.output();
  EXPECT_EQ(corvid.countInOutput("robot_ip_address parameter must be set!"), 1u) << out;
  // Counts raw newlines and not known messages, so any further line, whatever it says, fails the
  // test.
  EXPECT_EQ(lines(out), 1u) << "nothing else is logged:\n" << out;
}

// Each value ends the node before it connects to anything, with status 1 and
// one line that names the parameter, the value and what is allowed.
TEST_P(RefusedParameter, EndsStartUpWithStatusOneAndOneLine)
{
  const Refused& r = GetParam();
  // "~" would resolve to the test's own node name here, so the path is spelt out for the node
  // under test: "~reverse_port" becomes "/corvid/reverse_port", while "hardware_interface/joints"
  // only gains a leading slash.
  const std::string path = r.param[0] == '~' ? "/corvid/" + r.param.substr(1) : "/" + r.param;
  // A valid address comes first, so that the value under test is the only thing the node can
  // object to.
  std::vector<std::pair<std::string, XmlRpcValue>> params = { { "/corvid/robot_ip_address",
                                                                XmlRpcValue(tessera_test::freeLoopbackAddress()) } };
  // The order counts: setParameters writes from front to back, so in the "~robot_ip_address" rows
  // the bad value replaces the valid address set just before.
  params.emplace_back(path, r.value);
  setParameters(params);

  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });
  // Nothing listens on the address, so a node that accepted the value would keep trying to connect
  // and run into this time limit.
  ASSERT_TRUE(corvid.wait(std::chrono::seconds(20))) << "start-up went on:\n" << corvid.output();
  EXPECT_EQ(corvid.exitCode(), 1);
  // Comparing whole vectors checks the text and the number of lines at once; an extra warning
  // fails as surely as a wrong word.
  EXPECT_EQ(messages(corvid.output()), std::vector<std::string>{ line(r) }) << "one line, nothing else";
}

// The shown text follows one pattern: a value of the wrong type carries its type, as in "\"abc\"
// (a string)", while one of a fitting type but out of range stands bare, as in "70000". An integer
// fits where a number is wanted, so 40 for servoj_time is shown as plain "40", not as a type
// error. Floating-point values keep a decimal point or exponent: 0.0 is "0.0", 2.6e6 is
// "2600000.0" and 1e16 is "1e+16". The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedParameter,
    ::testing::Values(
        Refused{ "PortGivenAsText", "~reverse_port", XmlRpcValue("abc"), PORT, "\"abc\" (a string)" },
        Refused{ "PortZero", "~reverse_port", XmlRpcValue(0), PORT, "0" },
        Refused{ "PortAboveTheRange", "~reverse_port", XmlRpcValue(70000), PORT, "70000" },
        Refused{ "TimeoutOf1e16s", "~reverse_connection_timeout", XmlRpcValue(1e16), TIMEOUT, "1e+16" },
        Refused{ "TimeoutOf1e13s", "~reverse_connection_timeout", XmlRpcValue(1e13), TIMEOUT, "1e+13" },
        Refused{ "TimeoutZero", "~reverse_connection_timeout", XmlRpcValue(0), TIMEOUT, "0" },
        Refused{ "ServojTimeZero", "~servoj_time", XmlRpcValue(0.0), SERVOJ_TIME, "0.0" },
        Refused{ "ServojTimeNegative", "~servoj_time", XmlRpcValue(-0.008), SERVOJ_TIME, "-0.008" },
        Refused{ "ServojTimeNaN", "~servoj_time", XmlRpcValue(NaN), SERVOJ_TIME, "nan" },
        Refused{ "ServojTime40s", "~servoj_time", XmlRpcValue(40), SERVOJ_TIME, "40" },
        Refused{ "ServojTime1000s", "~servoj_time", XmlRpcValue(1000.0), SERVOJ_TIME, "1000.0" },
        Refused{ "LookaheadAboveTheControllersRange", "~servoj_lookahead_time", XmlRpcValue(0.5),
                 "a number from 0.03 s to 0.2 s", "0.5" },
        Refused{ "GainAboveTheControllersRange", "~servoj_gain", XmlRpcValue(5000), "a number from 100 to 2000",
                 "5000" },
        Refused{ "JointsGivenAsOneString", "hardware_interface/joints", XmlRpcValue("shoulder_pan_joint"),
                 "a list of joint names (strings, none empty)", "\"shoulder_pan_joint\" (a string)" },
        Refused{ "ActivationLowerCase", "~require_activation", XmlRpcValue("always"), MODES, "\"always\"" },
        Refused{ "ActivationBogus", "~require_activation", XmlRpcValue("bogus"), MODES, "\"bogus\"" },
        Refused{ "ActivationBool", "~require_activation", XmlRpcValue(true), MODES, "true (a bool)" },
        Refused{ "RobotAddressEmpty", "~robot_ip_address", XmlRpcValue(""), ADDRESS, "\"\"" },
        Refused{ "RobotAddressANumber", "~robot_ip_address", XmlRpcValue(10), ADDRESS, "10 (an integer)" },
        Refused{ "RobotAddressNoIPv4", "~robot_ip_address", XmlRpcValue("999.1.1.1"), ADDRESS, "\"999.1.1.1\"" },
        Refused{ "RobotAddressNoName", "~robot_ip_address", XmlRpcValue("not an address"), ADDRESS,
                 "\"not an address\"" },
        Refused{ "RobotAddressWithAPort", "~robot_ip_address", XmlRpcValue("127.0.0.98:30001"), ADDRESS,
                 "\"127.0.0.98:30001\"" },
        Refused{ "RobotAddressIPv6", "~robot_ip_address", XmlRpcValue("::1"), ADDRESS, "\"::1\"" },
        Refused{ "ConnectTimeoutZero", "~connect_timeout", XmlRpcValue(0.0), TIMEOUT, "0.0" },
        Refused{ "ConnectTimeoutOfAMonth", "~connect_timeout", XmlRpcValue(2.6e6), TIMEOUT, "2600000.0" },
        Refused{ "ReceiveTimeoutNegative", "~receive_timeout", XmlRpcValue(-1.0), TIMEOUT, "-1.0" },
        Refused{ "ReceiveTimeoutGivenAsText", "~receive_timeout", XmlRpcValue("soon"), TIMEOUT, "\"soon\" (a string)" },
        Refused{ "MaxVelChangeNaN", "~max_vel_change", XmlRpcValue(NaN), SPEED, "nan" },
        Refused{ "MaxVelocityNegative", "~max_velocity", XmlRpcValue(-1.0), SPEED, "-1.0" },
        // What trajectories keep to: a start tolerance is a jump, a goal time a wait.
        Refused{ "StartToleranceTooWide", "~start_tolerance", XmlRpcValue(0.5),
                 "a number above 0 rad and at most 0.1 rad", "0.5" },
        Refused{ "RealtimeMaxAgeBelowTwoPeriods", "~realtime_max_age", XmlRpcValue(0.004),
                 "a number from 0.02 s to 1 s", "0.004" },
        Refused{ "JointLimitBeyondTwoTurns", "~joint_limits/elbow_joint/max_position", XmlRpcValue(7.0),
                 "a number from -6.283185307179586 rad to 6.283185307179586 rad", "7.0" },
        Refused{ "GoalToleranceNaN", "~constraints/wrist_1_joint/goal", XmlRpcValue(NaN),
                 "a number from 0 rad to 1 rad (0: not checked)", "nan" },
        Refused{ "GoalTimeNegative", "~constraints/goal_time", XmlRpcValue(-1.0), "a number from 0 s to 60 s", "-1.0" },
        Refused{ "RosControlGivenAsText", "~use_ros_control", XmlRpcValue("yes"), BOOL, "\"yes\" (a string)" },
        Refused{ "LowBandwidthGivenAsInteger", "~use_lowbandwidth_trajectory_follower", XmlRpcValue(1), BOOL,
                 "1 (an integer)" },
        Refused{ "ShutdownGivenAsText", "~shutdown_on_disconnect", XmlRpcValue("nope"), BOOL, "\"nope\" (a string)" },
        Refused{ "PrefixANumber", "~prefix", XmlRpcValue(5), "a string", "5 (an integer)" },
        Refused{ "BaseFrameEmpty", "~base_frame", XmlRpcValue(""), FRAME, "\"\"" },
        Refused{ "ToolFrameABool", "~tool_frame", XmlRpcValue(true), FRAME, "true (a bool)" },
        Refused{ "TcpLinkEmpty", "~tcp_link", XmlRpcValue(""), "a link name (a string, not empty)", "\"\"" },
        Refused{ "ServojTimeBelowAControllerStep", "~servoj_time", XmlRpcValue(0.001), SERVOJ_TIME, "0.001" },
        Refused{ "TimeIntervalZero", "~time_interval", XmlRpcValue(0), PROGRAM_STEP, "0" },
        Refused{ "WaitingServojTimeInfinite", "~servoj_time_waiting", XmlRpcValue(Inf), PROGRAM_STEP, "inf" },
        Refused{ "MaxWaitingTimeOf1e16s", "~max_waiting_time", XmlRpcValue(1e16), TIMEOUT, "1e+16" },
        Refused{ "MaxJointDifferenceNegative", "~max_joint_difference", XmlRpcValue(-0.01),
                 "a number from 0.0001 rad to 1 rad", "-0.01" },
        Refused{ "DashboardTimeoutZero", "~dashboard_timeout", XmlRpcValue(0), TIMEOUT, "0" },
        Refused{ "DashboardBringUpGivenAsText", "~dashboard_bring_up", XmlRpcValue("yes"), BOOL, "\"yes\" (a string)" },
        Refused{ "DashboardBringUpTimeoutNaN", "~dashboard_bring_up_timeout", XmlRpcValue(NaN), TIMEOUT, "nan" },
        Refused{ "PeersGivenAsOneString", "~reverse_connection_peers", XmlRpcValue("172.17.0.1"), PEERS,
                 "\"172.17.0.1\" (a string)" },
        Refused{ "PeerThatIsNoAddress", "~reverse_connection_peers",
                 listOf({ XmlRpcValue("172.17.0.1"), XmlRpcValue("not an address") }), PEERS,
                 "[\"172.17.0.1\", \"not an address\"]" }),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Three faults of different kinds are set together: a wrong type, a number below its range and a
// mode in the wrong case. A node that stopped at the first one would make the user restart once
// for each.
TEST(Corvid, EveryRefusedParameterIsSaidBeforeStartUpEnds)
{
  setParameters({ { "/corvid/robot_ip_address", XmlRpcValue(tessera_test::freeLoopbackAddress()) },
                  { "/corvid/reverse_port", XmlRpcValue("abc") },
                  { "/corvid/servoj_time", XmlRpcValue(0.0) },
                  { "/corvid/require_activation", XmlRpcValue("always") } });
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });
  ASSERT_TRUE(corvid.wait(std::chrono::seconds(20))) << corvid.output();
  EXPECT_EQ(corvid.exitCode(), 1);
  const std::string out = corvid.output();
  // Three lines in all, with each of the three names found once below, leave no room for a
  // repeated or unrelated message.
  EXPECT_EQ(lines(out), 3u) << out;
  for (const char* param : { "~reverse_port", "~servoj_time", "~require_activation" })
    EXPECT_EQ(corvid.countInOutput(std::string("Parameter ") + param + " is "), 1u) << param << " in\n" << out;
}

// A name that does not resolve may be one the network does not know yet: it
// is tried again with the back-off, each time saying why (in the log, and on
// /diagnostics), and Ctrl-C ends the wait.
TEST(Corvid, TriesANameThatDoesNotResolveAgainUntilStopped)
{
  if (!tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "without a network namespace of its own the lookup would ask the machine's name server";
  // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
  // on the machine's setup.
  setParameters({ { "/corvid/robot_ip_address", XmlRpcValue("robot.invalid") } });
  // Subscribed before the node starts, so that its early statuses can be caught as well.
  Inbox<diagnostic_msgs::DiagnosticArray> diagnostics("/diagnostics");
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });
  // The text stops at the opening bracket because the reason after it comes from the system's
  // resolver and may vary.
  ASSERT_TRUE(corvid.waitForOutput("Cannot resolve robot_ip_address 'robot.invalid' (", std::chrono::seconds(20)));
  DiagnosticStatus status;
  EXPECT_TRUE(nodeStatusSays(diagnostics, "Waiting for the controller: resolving 'robot.invalid': ",
                             std::chrono::seconds(10), status));
  EXPECT_EQ(status.level, DiagnosticStatus::WARN);
  EXPECT_EQ(valueOf(status, "Waiting for"), "the controller's address to resolve");
  // Once this line is out the node is between two attempts, so the signal below has to cut a wait
  // short.
  ASSERT_TRUE(corvid.waitForOutput("), trying again in 2 seconds...", std::chrono::seconds(20))) << corvid.output();
  const auto asked = std::chrono::steady_clock::now();
  corvid.stop(SIGINT, std::chrono::seconds(10));
  // Scaled by kTimeScale, unlike the 10 s given to stop, so the bound can move where the tests run
  // slower.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5) * tessera_test::kTimeScale);
  EXPECT_EQ(corvid.exitCode(), 0) << corvid.output();
  EXPECT_FALSE(corvid.outputContains("Setting up connection")) << "nothing to connect to yet\n" << corvid.output();
}

// With no controller behind the address (nothing answers a connection
// attempt), /diagnostics says within a second or two what start-up waits
// for and why; once a controller answers there, the node comes up on its own.
TEST(Corvid, WhileNoControllerAnswersTheDiagnosticsSayWhatStartUpWaitsFor)
{
  if (!tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "dropping a controller's packets needs a network namespace of the test's own";
  const std::string address = tessera_test::freeLoopbackAddress();
  // Dropping the packets differs from having no listener: a closed port refuses at once, whereas
  // here each attempt stays unanswered until connect_timeout runs out.
  tessera_test::dropTrafficOf(address, true);
  // The short connect_timeout keeps the test quick and is also the source of "within 1.0 s" in the
  // messages expected below.
  setParameters({ { "/corvid/robot_ip_address", XmlRpcValue(address) },
                  { "/corvid/connect_timeout", XmlRpcValue(1.0) },
                  { "/corvid/reverse_port", XmlRpcValue(tessera_test::freePort()) } });
  Inbox<diagnostic_msgs::DiagnosticArray> diagnostics("/diagnostics");
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });

  // Filled by each nodeStatusSays call and then inspected, so the checks after a call refer to the
  // status that call matched.
  DiagnosticStatus status;
  // The realtime port first (this host's address as the robot sees it),
  // then the primary port (the version): whichever the first status meets.
  ASSERT_TRUE(nodeStatusSays(diagnostics, "Waiting for the controller: connecting to " + address + ":3000",
                             std::chrono::seconds(2), status))
      << corvid.output();
  EXPECT_EQ(status.level, DiagnosticStatus::WARN);
  EXPECT_EQ(status.hardware_id, address);
  EXPECT_EQ(valueOf(status, "Controller"), address);
  // The prefix match above ends inside the port number, so the reason is looked for separately.
  EXPECT_NE(status.message.find("no answer"), std::string::npos) << status.message;
  // A later stage of the same start-up: the realtime attempt has timed out and the primary port is
  // now being tried. The full port and reason are required this time.
  ASSERT_TRUE(nodeStatusSays(diagnostics,
                             "Waiting for the controller: connecting to " + address +
                                 ":30001: Connection timed out (no answer within 1.0 s)",
                             std::chrono::seconds(10), status))
      << corvid.output();
  EXPECT_EQ(valueOf(status, "Waiting for"), "the controller's version message");
  // The realtime failure must remain visible after start-up has moved on to port 30001, or the
  // status would hide half of the problem.
  EXPECT_EQ(valueOf(status, "Earlier error"), address + ":30003: Connection timed out (no answer within 1.0 s)");

  // Traffic is let through before the simulator starts on the same address, while the node is
  // still retrying. It is not restarted, so reaching the pipelines shows that it recovers by
  // itself.
  tessera_test::dropTrafficOf(address, false);
  tessera_test::SimulatorOptions options;
  options.address = address;
  tessera_test::Simulator sim(options);
  ASSERT_TRUE(corvid.waitForOutput("Starting pipeline StatePacket", std::chrono::seconds(20))) << corvid.output();
  // status still holds the waiting message, and older arrays remain in the inbox; the poll passes
  // only when the newest Node status has changed to serving.
  EXPECT_TRUE(nodeStatusSays(diagnostics, "Serving: ", std::chrono::seconds(10), status))
      << "the node's own Node status takes over";
  corvid.stop(SIGINT, std::chrono::seconds(10));
  EXPECT_EQ(corvid.exitCode(), 0) << corvid.output();
}
