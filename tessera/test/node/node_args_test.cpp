// Parameters as the node reads them, against a real parameter server.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "peer.h"
#include "tessera/node_args.h"
#include "tessera/node_parameters.h"
#include "tessera/ur/stream.h"

namespace
{
// Writes values to a real parameter server and checks what the code under test makes of them, on
// two levels. NodeArgsTest fills a whole ProgArgs through parse_args and prefixJointNames, while
// ParamReaderTest drives a single ParamReader on one parameter with the allowed-value checks. The
// server keeps its values between tests, so both fixtures delete what they use before each test.
// Two further tests look up the local address over loopback, and the last one compares the
// README's table with the code's.
class NodeArgsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A value left by an earlier test would otherwise pass for this one's input. A test that sets
    // another parameter has to add it here.
    for (const auto& name : { IP_ADDR_ARG, REVERSE_PORT_ARG, MAX_VEL_CHANGE_ARG, MAX_VELOCITY_ARG, ROS_CONTROL_ARG,
                              LOW_BANDWIDTH_TRAJECTORY_FOLLOWER, PREFIX_ARG, BASE_FRAME_ARG, TOOL_FRAME_ARG,
                              TCP_LINK_ARG, JOINT_NAMES_PARAM, SHUTDOWN_ON_DISCONNECT_ARG })
      ros::param::del(name);
    // parse_args fails without an address, so read() would report a failure in tests that are
    // about something else.
    ros::param::set(IP_ADDR_ARG, std::string("192.0.2.1"));
  }

  // Parsing comes first because prefixJointNames works on the prefix and names that parse_args has
  // stored. The check is an EXPECT since ASSERT cannot be used in a function that returns a value.
  ProgArgs read()
  {
    ProgArgs args;
    EXPECT_TRUE(parse_args(args));
    prefixJointNames(args);
    return args;
  }
};
}  // namespace

TEST_F(NodeArgsTest, Defaults)
{
  ProgArgs args = read();
  EXPECT_EQ(args.host, "192.0.2.1");
  EXPECT_EQ(args.reverse_port, 50001);
  EXPECT_EQ(args.max_vel_change, 15.0);
  // With neither limit set, the velocity limit has a default of its own, 10.0, and does not follow
  // the 15.0 above.
  EXPECT_EQ(args.max_velocity, 10.0);
  EXPECT_FALSE(args.use_ros_control);
  EXPECT_FALSE(args.use_lowbandwidth_trajectory_follower);
  EXPECT_TRUE(args.shutdown_on_disconnect);
  EXPECT_EQ(args.base_frame, "base_link");
  EXPECT_EQ(args.tool_frame, "tool0_controller");
  EXPECT_EQ(args.tcp_link, "tool0");
  // read() has already applied the prefix step, so this also shows that an unset prefix leaves the
  // names unchanged.
  EXPECT_EQ(args.joint_names, DEFAULT_JOINTS);
}

TEST_F(NodeArgsTest, PrefixGoesInFrontOfDefaultFramesAndJoints)
{
  ros::param::set(PREFIX_ARG, std::string("left_"));
  ProgArgs args = read();
  EXPECT_EQ(args.base_frame, "left_base_link");
  EXPECT_EQ(args.tool_frame, "left_tool0_controller");
  EXPECT_EQ(args.tcp_link, "left_tool0");
  ASSERT_EQ(args.joint_names.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(args.joint_names[i], "left_" + DEFAULT_JOINTS[i]);
}

// A frame given by the user is taken as complete, so "world" stays as it is, while the unset tool
// frame still becomes "p_tool0_controller". Joint names get the prefix even when given: "a"
// becomes "p_a".
TEST_F(NodeArgsTest, FramesThatAreSetAreNotPrefixedButJointsAre)
{
  ros::param::set(PREFIX_ARG, std::string("p_"));
  ros::param::set(BASE_FRAME_ARG, std::string("world"));
  ros::param::set(JOINT_NAMES_PARAM, std::vector<std::string>{ "a", "b" });
  ProgArgs args = read();
  EXPECT_EQ(args.base_frame, "world");
  EXPECT_EQ(args.tool_frame, "p_tool0_controller");
  EXPECT_EQ(args.joint_names, (std::vector<std::string>{ "p_a", "p_b" }));
}

// A list that is set but empty differs from one that is not set; only the latter falls back to
// DEFAULT_JOINTS.
TEST_F(NodeArgsTest, EmptyJointListStaysEmpty)
{
  ros::param::set(JOINT_NAMES_PARAM, std::vector<std::string>{});
  EXPECT_TRUE(read().joint_names.empty());
}

TEST_F(NodeArgsTest, VelocityLimitFollowsMaxVelChangeUnlessSetOnItsOwn)
{
  ros::param::set(MAX_VEL_CHANGE_ARG, 3.5);
  ProgArgs args = read();
  EXPECT_EQ(args.max_vel_change, 3.5);
  EXPECT_EQ(args.max_velocity, 3.5);

  // The first parameter is still 3.5 on the server, so this second read shows that an explicit
  // max_velocity wins over the inherited one.
  ros::param::set(MAX_VELOCITY_ARG, 2.0);
  args = read();
  EXPECT_EQ(args.max_vel_change, 3.5);
  EXPECT_EQ(args.max_velocity, 2.0);
}

TEST_F(NodeArgsTest, WrongTypesAreRefusedAndTheRestIsStillRead)
{
  ros::param::set(REVERSE_PORT_ARG, std::string("not a number"));
  ros::param::set(SHUTDOWN_ON_DISCONNECT_ARG, std::string("nope"));
  ros::param::set(PREFIX_ARG, std::string("p_"));
  // Capturing starts before the parse, which is when the refusals are logged.
  tessera_test::LogCapture log;
  ProgArgs args;
  // Calls parse_args directly, since read() expects success.
  EXPECT_FALSE(parse_args(args));
  EXPECT_EQ(log.countContaining("Parameter ~reverse_port is \"not a number\" (a string)"), 1u);
  EXPECT_EQ(log.countContaining("Parameter ~shutdown_on_disconnect is \"nope\" (a string)"), 1u);
  EXPECT_EQ(args.reverse_port, 50001) << "a refused value leaves the default";
  // The prefix shows that parsing carries on after a refusal, so a user gets all complaints from a
  // single start.
  EXPECT_EQ(args.prefix, "p_") << "the parameters after a refused one are read";
}

TEST_F(NodeArgsTest, ValuesAtTheEdgesOfTheirRangesAreTaken)
{
  for (int port : { 1, 65535 })
  {
    ros::param::set(REVERSE_PORT_ARG, port);
    // Set as an integer on purpose: a whole number is accepted where a floating-point one is
    // expected.
    ros::param::set(MAX_VEL_CHANGE_ARG, 100);
    EXPECT_EQ(read().reverse_port, port);
  }
  // max_velocity is not set here, so the 100 reaches it through max_vel_change; both must accept
  // the upper edge.
  EXPECT_EQ(read().max_velocity, 100.0);
}

TEST_F(NodeArgsTest, MissingRobotAddress)
{
  tessera_test::LogCapture log;
  // Undoes the address that SetUp provides.
  ros::param::del(IP_ADDR_ARG);
  ProgArgs args;
  EXPECT_FALSE(parse_args(args));
  EXPECT_EQ(log.count(ros::console::levels::Error, "robot_ip_address parameter must be set!"), 1u);
}

TEST(LocalAddress, IsTheHostsAddressOnTheConnectionToTheRobot)
{
  std::string host = tessera_test::freeLoopbackAddress();
  // Gives the lookup something to connect to on the realtime port; the peer must stay in scope
  // until the call is done.
  tessera_test::Peer robot(host, UR_RT_PORT);
  // The result is the near end of that connection, the address a robot could call back, and not
  // the address that was dialled.
  EXPECT_EQ(getLocalIPAccessibleFromHost(host), "127.0.0.1");
}

TEST(LocalAddress, EmptyWhenTheRobotIsUnreachable)
{
  std::string host = tessera_test::freeLoopbackAddress();  // nothing listens on its realtime port
  EXPECT_EQ(getLocalIPAccessibleFromHost(host), "");
}

// The checked-parameter reader on its own, against the same parameter server.
namespace
{
using XmlRpc::XmlRpcValue;

// One name for all reader tests, so that each expected line can begin with "Parameter ~checked".
const std::string CHECKED = "~checked";

XmlRpcValue list(std::vector<XmlRpcValue> elements)
{
  XmlRpcValue v;
  v.setSize(static_cast<int>(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i)
    v[static_cast<int>(i)] = elements[i];
  return v;
}

// Combines a description of the list with a check applied to each element. In a refusal only the
// list's description appears, as the rows below show.
const Allowed<std::vector<std::string>> JOINT_LIST = listOf("a list of joint names", nonEmptyText("a joint name"));
// Matching is case-sensitive: "OnStartup" is taken, "always" is refused.
const Allowed<std::string> MODES = oneOf({ "Never", "OnStartup", "Always" });

// Reads CHECKED with a default; true when the reader refused the value and
// left the default as it was.
using Read = std::function<bool(ParamReader&)>;

// Wraps one typed read in a Read, which hides T, so that ports, texts and lists fit in the same
// table. Leaving out the allowed values suits a bool, whose type is its only limit.
template <typename T, typename... Allowed>
Read refusedAndDefaultKept(T fallback, Allowed... allowed)
{
  // Captured by value because the closure runs long after this call and its arguments are gone.
  return [fallback, allowed...](ParamReader& reader) {
    T value = fallback;
    bool taken = reader.get(CHECKED, value, allowed...);
    // All three must hold. A false result from get alone could also mean that the parameter is not
    // set; refused() rules that out.
    return !taken && value == fallback && reader.refused();
  };
}

// One case: what to put on the server, how to read it and the exact line that must come back.
struct Refusal
{
  const char* what;
  XmlRpcValue value;
  Read read;
  std::string line;
};

std::vector<Refusal> refusals()
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Shared by several rows; each run copies the fallback into a fresh value, so rows do not affect
  // one another.
  const auto port = refusedAndDefaultKept(50001, portNumber());
  const auto timeout = refusedAndDefaultKept(10.0, timeoutSeconds());
  const std::string PORT = "; allowed: an integer from 1 to 65535";
  const std::string TIMEOUT = "; allowed: a number above 0 s and at most 86400 s";
  // Type is judged before range, and the text shows which one failed: 70000 stands bare, while
  // 50001.0 is marked as a floating-point number and refused for a port although it is whole.
  // Lists are described by their first misfit, with elements counted from 0, so "element 1" in
  // ["a", 1] is the second. Where the elements have the right type but a bad value, as in [0.1,
  // nan], no such note is added. Line feeds and quotes are escaped, which keeps a refusal on one
  // log line.
  return {
    { "text for a port", XmlRpcValue("abc"), port, "Parameter ~checked is \"abc\" (a string)" + PORT },
    { "port above the range", XmlRpcValue(70000), port, "Parameter ~checked is 70000" + PORT },
    { "port 0", XmlRpcValue(0), port, "Parameter ~checked is 0" + PORT },
    { "port with a fraction", XmlRpcValue(50001.5), port,
      "Parameter ~checked is 50001.5 (a floating-point number)" + PORT },
    { "port as a floating-point number", XmlRpcValue(50001.0), port,
      "Parameter ~checked is 50001.0 (a floating-point number)" + PORT },
    { "bool for a port", XmlRpcValue(true), port, "Parameter ~checked is true (a bool)" + PORT },
    { "time-out of 1e16 s", XmlRpcValue(1e16), timeout, "Parameter ~checked is 1e+16" + TIMEOUT },
    { "time-out just above a day", XmlRpcValue(86400.5), timeout, "Parameter ~checked is 86400.5" + TIMEOUT },
    { "time-out 0", XmlRpcValue(0.0), timeout, "Parameter ~checked is 0.0" + TIMEOUT },
    { "negative time-out", XmlRpcValue(-1.5), timeout, "Parameter ~checked is -1.5" + TIMEOUT },
    { "time-out NaN", XmlRpcValue(nan), timeout, "Parameter ~checked is nan" + TIMEOUT },
    { "time-out infinite", XmlRpcValue(inf), timeout, "Parameter ~checked is inf" + TIMEOUT },
    { "text for a time-out", XmlRpcValue("10"), timeout, "Parameter ~checked is \"10\" (a string)" + TIMEOUT },
    { "number range with a unit", XmlRpcValue(0.5), refusedAndDefaultKept(0.008, numberFrom(0.001, 0.1, "s")),
      "Parameter ~checked is 0.5; allowed: a number from 0.001 s to 0.1 s" },
    { "text for a bool", XmlRpcValue("nope"), refusedAndDefaultKept(true),
      "Parameter ~checked is \"nope\" (a string); allowed: true or false" },
    { "integer for a bool", XmlRpcValue(1), refusedAndDefaultKept(false),
      "Parameter ~checked is 1 (an integer); allowed: true or false" },
    { "misspelt mode", XmlRpcValue("always"), refusedAndDefaultKept(std::string("Never"), MODES),
      "Parameter ~checked is \"always\"; allowed: one of \"Never\", \"OnStartup\", \"Always\"" },
    { "bool for a mode", XmlRpcValue(true), refusedAndDefaultKept(std::string("Never"), MODES),
      "Parameter ~checked is true (a bool); allowed: one of \"Never\", \"OnStartup\", \"Always\"" },
    { "empty frame", XmlRpcValue(""), refusedAndDefaultKept(std::string("base_link"), nonEmptyText("a frame name")),
      "Parameter ~checked is \"\"; allowed: a frame name (a string, not empty)" },
    { "text with a line feed stays on one line", XmlRpcValue("a\n\"b\""),
      refusedAndDefaultKept(std::string("x"), MODES),
      "Parameter ~checked is \"a\\n\\\"b\\\"\"; allowed: one of \"Never\", \"OnStartup\", \"Always\"" },
    { "one string for a list", XmlRpcValue("shoulder_pan_joint elbow_joint"),
      refusedAndDefaultKept(DEFAULT_JOINTS, JOINT_LIST),
      "Parameter ~checked is \"shoulder_pan_joint elbow_joint\" (a string); allowed: a list of joint names" },
    { "number in a list of names", list({ XmlRpcValue("a"), XmlRpcValue(1) }),
      refusedAndDefaultKept(DEFAULT_JOINTS, JOINT_LIST),
      "Parameter ~checked is [\"a\", 1] (a list whose element 1 is an integer); allowed: a list of joint names" },
    { "empty name in a list", list({ XmlRpcValue("a"), XmlRpcValue("") }),
      refusedAndDefaultKept(DEFAULT_JOINTS, JOINT_LIST),
      "Parameter ~checked is [\"a\", \"\"]; allowed: a list of joint names" },
    { "NaN in a list of numbers", list({ XmlRpcValue(0.1), XmlRpcValue(nan) }),
      refusedAndDefaultKept(std::vector<double>{ 1.0 }, listOf("a list of tolerances", numberFrom(0, 1))),
      "Parameter ~checked is [0.1, nan]; allowed: a list of tolerances" },
  };
}

// Clears the shared parameter on both sides of a test, so a bad value neither reaches the next
// test nor stays on the server.
class ParamReaderTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ros::param::del(CHECKED);
  }
  void TearDown() override
  {
    ros::param::del(CHECKED);
  }

  // A member, so it is already capturing when the test body starts and sees everything the reader
  // logs.
  tessera_test::LogCapture log;
};
}  // namespace

TEST_F(ParamReaderTest, TakesAValueOfItsTypeAndLeavesAnUnsetOneAtItsDefault)
{
  ParamReader reader;
  int port = 50001;
  // False for an unset parameter as well as for a refused one; the refused() check at the end
  // separates the two.
  EXPECT_FALSE(reader.get(CHECKED, port, portNumber())) << "not set";
  EXPECT_EQ(port, 50001);

  ros::param::set(CHECKED, 1);
  EXPECT_TRUE(reader.get(CHECKED, port, portNumber()));
  EXPECT_EQ(port, 1) << "the lowest port";
  ros::param::set(CHECKED, 86400);
  // The server holds the integer 86400, and the reader must convert it for a double. It is also
  // the top of the range, where 86400.5 is refused.
  double timeout = 10.0;
  EXPECT_TRUE(reader.get(CHECKED, timeout, timeoutSeconds()));
  EXPECT_EQ(timeout, 86400.0) << "a whole day, given as an integer";
  ros::param::set(CHECKED, std::string("OnStartup"));
  std::string mode = "Never";
  EXPECT_TRUE(reader.get(CHECKED, mode, MODES));
  EXPECT_EQ(mode, "OnStartup");
  ros::param::set(CHECKED, std::vector<std::string>{});
  std::vector<std::string> names = DEFAULT_JOINTS;
  EXPECT_TRUE(reader.get(CHECKED, names, JOINT_LIST));
  EXPECT_TRUE(names.empty()) << "an empty list is a list";
  ros::param::set(CHECKED, false);
  bool flag = true;
  EXPECT_TRUE(reader.get(CHECKED, flag));
  EXPECT_FALSE(flag);

  // Covers all six reads above, including the one that found nothing: an unset parameter is no
  // refusal and is not logged.
  EXPECT_FALSE(reader.refused());
  EXPECT_EQ(log.countContaining("Parameter"), 0u) << "nothing is logged";
}

TEST_F(ParamReaderTest, RefusesAValueWithOneLineNamingItAndWhatIsAllowed)
{
  for (const auto& r : refusals())
  {
    SCOPED_TRACE(r.what);
    ros::param::set(CHECKED, r.value);
    // The capture lasts for the whole test, so lines from the previous row would add to the counts
    // below.
    log.clear();
    // A fresh reader for each row: refused() stays true once set, and a reader that has already
    // complained about ~checked would not log it again.
    ParamReader reader;
    EXPECT_TRUE(r.read(reader)) << "refused, default kept";
    // Requires the exact text at error level; the looser count after it catches a second line with
    // different wording.
    EXPECT_EQ(log.count(ros::console::levels::Error, r.line), 1u) << r.line;
    EXPECT_EQ(log.countContaining("Parameter"), 1u) << "one line";
  }
}

TEST_F(ParamReaderTest, AParameterReadTwiceIsRefusedOnceAndOthersAreStillRead)
{
  ros::param::set(CHECKED, std::string("abc"));
  ros::param::set("~other", 7);
  ParamReader reader;
  int port = 50001;
  EXPECT_FALSE(reader.get(CHECKED, port, portNumber()));
  // The repeat still returns false, but only the first read may log, as the count at the end
  // checks.
  EXPECT_FALSE(reader.get(CHECKED, port, portNumber()));
  int other = 0;
  EXPECT_TRUE(reader.get("~other", other, integerFrom(0, 10))) << "a refusal does not stop the reading";
  EXPECT_EQ(other, 7);
  EXPECT_TRUE(reader.refused());
  EXPECT_EQ(log.countContaining("Parameter ~checked"), 1u);
  // TearDown deletes only ~checked, so this one is removed by hand.
  ros::param::del("~other");
}

// The README's parameter table is the code's: every row as the table in
// node_parameters.cpp gives it, in its order, and no other row.
TEST(ParameterTable, TheReadmeShowsTheCodesTable)
{
  std::ifstream readme(TESSERA_README);
  ASSERT_TRUE(readme.good()) << TESSERA_README;
  std::string line, table;
  // True between the "## Parameters" heading and the next second-level heading. Deeper headings,
  // such as "### ", do not match the prefix "## " and leave it unchanged.
  bool in_section = false;
  while (std::getline(readme, line))
  {
    // Collects the lines that begin with "|" in that section. The first blank line after at least
    // one row ends the search, so a second table further down is left out, while blank lines
    // before the table are passed over.
    if (line.rfind("## ", 0) == 0)
      in_section = line == "## Parameters";
    else if (in_section && line.rfind("|", 0) == 0)
      table += line + "\n";
    else if (in_section && !table.empty() && line.empty())
      break;
  }
  // Compared as one string, so row order, spacing and the final newline all count. A missing
  // section leaves the table empty and fails here, and the message prints the text to paste into
  // the README.
  EXPECT_EQ(table, parameterTableMarkdown()) << "the README's parameter table, under \"## Parameters\", should read:\n"
                                             << parameterTableMarkdown();
}
