// Both trajectory followers against real loopback sockets: a peer in the
// controller's place receives the uploaded program through a real stream and
// commander, and a robot end connects back to the follower's reverse port.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <endian.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "peer.h"
#include "robot_end.h"
#include "robot_programs.h"
#include "tessera/node_settings.h"
#include "tessera/ros/lowbandwidth_trajectory_follower.h"
#include "tessera/ros/trajectory_follower.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/stream.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::LogCapture;
using tessera_test::Peer;
using tessera_test::RobotEnd;
using tessera_test::waitFor;
using Joints = std::array<double, 6>;

namespace
{
// Plays the robot's side against each follower: the fixture's peer takes the uploaded program in
// the controller's place, and a RobotEnd connects to the reverse port to read setpoints or request
// waypoints. Settings reach a follower through ROS parameters, which must be set before it is
// constructed; the names listed here are deleted after each test so that no setting leaks into the
// next. Where the robot has to act while start() or execute() runs, that call goes to a std::async
// thread and the test collects its result from the future. The interpolation test alone needs no
// connection and calls the servo follower's static function directly.
const std::vector<std::string> FOLLOWER_PARAMS = {
  "~robot_ip_address", "~reverse_connection_timeout", "~servoj_time",      "~servoj_lookahead_time", "~servoj_gain",
  "~time_interval",    "~servoj_time_waiting",        "~max_waiting_time", "~max_joint_difference"
};

TrajectoryPoint point(const Joints& q, const Joints& qd, std::chrono::microseconds t)
{
  return TrajectoryPoint(q, qd, t);
}

// Splits the bytes into big-endian 32-bit words; fewer than four bytes left at the end are
// ignored. A 28-byte setpoint gives seven values: six joints, then the keep-alive. The bytes 00 01
// 86 A0 give 100000.
std::vector<int32_t> decodeSetpoint(const std::string& bytes)
{
  std::vector<int32_t> values;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
  {
    uint32_t be;
    // Copied rather than read through a cast pointer, because the string's bytes need not be
    // aligned for a 32-bit read.
    std::memcpy(&be, bytes.data() + i, 4);
    // The cast to signed brings negative joints back: FF FE 79 60 becomes -100000.
    values.push_back(static_cast<int32_t>(be32toh(be)));
  }
  return values;
}

// The six positions of a decoded setpoint, without its number.
std::vector<int32_t> positionsOf(const std::vector<int32_t>& setpoint)
{
  return std::vector<int32_t>(setpoint.begin(), setpoint.begin() + std::min<size_t>(6, setpoint.size()));
}

class FollowerTest : public ::testing::Test
{
protected:
  FollowerTest()
    : controller("127.0.0.1")
    , stream("127.0.0.1", controller.port())
    , commander(stream)
    , reverse_port(tessera_test::freePort())
  {
  }

  void SetUp() override
  {
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(controller.accept());
    settings.reverse_connection.robot_host = "127.0.0.1";
    settings.reverse_connection.timeout = 3.0;
  }

  // The parameter server outlives the test, so whatever a test has set would still hold for the
  // next follower.
  void TearDown() override
  {
    for (const auto& p : FOLLOWER_PARAMS)
      ros::param::del(p);
  }

  // Starts `follower` on another thread, connects the robot once the
  // program has arrived, and hands back the robot's end and the program.
  std::unique_ptr<RobotEnd> startWithRobot(ActionTrajectoryFollowerInterface& follower, std::string* program = nullptr)
  {
    // start() returns only after the robot has connected back, which this thread does further
    // down; called here directly, it would wait for a robot that never comes.
    auto started = std::async(std::launch::async, [&] { return follower.start(); });
    // Taking the program off the connection also matters to later checks: what the controller
    // receives afterwards was sent after the upload.
    std::string text = controller.receiveAll(300ms);
    // The member is read at this moment, so a test that picks a new port has to do so before it
    // constructs the follower and calls this helper.
    auto robot = std::make_unique<RobotEnd>(reverse_port);
    // Waits for start() to finish, so the follower is ready when the robot's end is handed back.
    // EXPECT, since gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(started.get());
    if (program)
      *program = text;
    return robot;
  }

  Peer controller;
  URStream stream;
  URCommander_V3_3 commander;
  int reverse_port;
  // The robot is this host; its program connects back within 3 s.
  ReverseFollowerSettings settings;
};

std::string fourDecimals(double value)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.4f", value);
  return text;
}

using ServoFollower = FollowerTest;
using LowBandwidthFollower = FollowerTest;
}  // namespace

// Each follower's program carries the settings it was built with, read from
// the parameters as start-up reads them.
TEST_F(FollowerTest, ProgramCarriesItsSettings)
{
  struct Case
  {
    bool servo;  // the servo follower, or the low-bandwidth one
    bool version_3;
    std::map<std::string, double> params;
    std::vector<std::string> lines;  // the program holds each
  };
  // clang-format off
  const std::vector<Case> cases = {
    { true, true, {}, { "        servoj(q, t=0.0080, lookahead_time=0.0300, gain=300.0000)\n", "          stopj(6.0000)\n",
                        "        if missed > 3:\n", "    socket_send_string(\"end: no setpoint for 32 ms, braked\")\n" } },
    { true, false, {}, { "        servoj(q, t=0.0080)\n" } },
    { true, true, { { "~servoj_time", 0.002 }, { "~servoj_lookahead_time", 0.1 }, { "~servoj_gain", 1000 },
                    { "~stop_acceleration", 12.5 } },
      { "        servoj(q, t=0.0020, lookahead_time=0.1000, gain=1000.0000)\n", "          stopj(12.5000)\n",
        "        if missed > 12:\n", "    socket_send_string(\"end: no setpoint for 26 ms, braked\")\n" } },
    { true, false, { { "~servoj_time", 0.002 } }, { "        servoj(q, t=0.0020)\n" } },
    { false, true, {},
      { "  global TIME_INTERVAL = 0.008000\n", "  global SERVOJ_TIME = 0.008000\n",
        "  global SERVOJ_TIME_WAITING = 0.001000\n", "  global MAX_WAITING_TIME = 2.000000\n",
        "  global SERVOJ_GAIN = 300.000000\n", "  global SERVOJ_LOOKAHEAD_TIME = 0.030000\n",
        "  global MAX_JOINT_DIFFERENCE = 0.010000\n", "  global STOP_ACCELERATION = 6.000000\n",
        "  global HOST_SILENCE_TIME = 1.000000\n" } },
    { false, true,
      { { "~time_interval", 0.004 }, { "~servoj_time", 0.002 }, { "~servoj_time_waiting", 0.0005 },
        { "~max_waiting_time", 3.5 }, { "~servoj_gain", 500 }, { "~servoj_lookahead_time", 0.1 },
        { "~max_joint_difference", 0.001 }, { "~stop_acceleration", 12.5 } },
      { "  global TIME_INTERVAL = 0.004000\n", "  global SERVOJ_TIME = 0.002000\n",
        "  global SERVOJ_TIME_WAITING = 0.000500\n", "  global MAX_WAITING_TIME = 3.500000\n",
        "  global SERVOJ_GAIN = 500.000000\n", "  global SERVOJ_LOOKAHEAD_TIME = 0.100000\n",
        "  global MAX_JOINT_DIFFERENCE = 0.001000\n", "  global STOP_ACCELERATION = 12.500000\n",
        "  global HOST_SILENCE_TIME = 1.000000\n" } },
  };
  // clang-format on
  for (const auto& c : cases)
  {
    SCOPED_TRACE((c.servo ? "servo, " : "low-bandwidth, ") + c.lines.front());
    for (const auto& p : c.params)
      ros::param::set(p.first, p.second);
    ParamReader params;
    ReverseFollowerSettings follower_settings = settings;
    follower_settings.servoj = readServojSettings(params);
    const WaypointSettings waypoints = readWaypointSettings(params);
    EXPECT_FALSE(params.refused());
    for (const auto& p : c.params)
      ros::param::del(p.first);

    reverse_port = tessera_test::freePort();
    LogCapture log;
    std::unique_ptr<ActionTrajectoryFollowerInterface> follower;
    if (c.servo)
      follower = std::make_unique<TrajectoryFollower>(commander, "192.0.2.7", reverse_port, c.version_3,
                                                      follower_settings);
    else
      follower = std::make_unique<LowBandwidthTrajectoryFollower>(commander, "192.0.2.7", reverse_port, c.version_3,
                                                                  follower_settings, waypoints);
    std::string program;
    auto robot = startWithRobot(*follower, &program);

    const std::string port = std::to_string(reverse_port);
    const std::vector<std::string> own = c.servo ?
                                             std::vector<std::string>{ "  socket_open(\"192.0.2.7\", " + port + ")\n",
                                                                       "  MULT_jointstate = 1000000\n" } :
                                             std::vector<std::string>{ "  global REVERSE_IP = \"192.0.2.7\"\n",
                                                                       "  global REVERSE_PORT = " + port + "\n" };
    const std::string begins = c.servo ? "\ndef driverProg():\n" : "\ndef driveRobotLowBandwidthTrajectory():\n";
    const std::string ends = c.servo ? "\nend\n" : "\nend\n\n";
    EXPECT_EQ(program.rfind(begins, 0), 0u) << program;
    EXPECT_EQ(program.substr(program.size() - ends.size()), ends);
    for (const auto& line : c.lines)
      EXPECT_NE(program.find(line), std::string::npos) << line << program;
    for (const auto& line : own)
      EXPECT_NE(program.find(line), std::string::npos) << line << program;
    EXPECT_EQ(program.find("{{"), std::string::npos) << "a placeholder is left";
    // The package's program file, filled in: each placeholder by the value
    // the lines above show.
    std::map<std::string, std::string> values;
    if (c.servo)
    {
      const std::string& servoj = c.lines.front();
      const size_t args = servoj.find("servoj(q, ") + 10;
      values = { { "JOINT_STATE_REPLACE", "1000000" },
                 { "SERVO_J_REPLACE", servoj.substr(args, servoj.rfind(')') - args) },
                 { "SERVER_IP_REPLACE", "192.0.2.7" },
                 { "SERVER_PORT_REPLACE", port },
                 { "STOP_ACCELERATION", fourDecimals(follower_settings.servoj.stop_acceleration) },
                 { "SETPOINT_GRACE_PERIODS", servoj.find("t=0.0020") == std::string::npos ? "3" : "12" },
                 { "SETPOINT_SILENCE", servoj.find("t=0.0020") == std::string::npos ? "32 ms" : "26 ms" } };
    }
    else
    {
      values = { { "REVERSE_IP", "192.0.2.7" }, { "REVERSE_PORT", port } };
      for (const auto& line : c.lines)
      {
        // "  global NAME = value\n"
        const size_t name = line.find("global ") + 7, eq = line.find(" = ");
        values[line.substr(name, eq - name)] = line.substr(eq + 3, line.size() - eq - 4);
      }
    }
    EXPECT_EQ(program, tessera_test::filledIn(tessera_test::robotProgramFile(c.servo ? "servo_program.script" :
                                                                                       "lowbandwidth_program.script"),
                                              values));
    if (!c.servo)
    {
      EXPECT_EQ(log.count(ros::console::levels::Info, "Low Bandwidth Trajectory Follower is initialized!"), 1u);
    }
  }
}

TEST_F(ServoFollower, SetpointBytes)
{
  constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
  constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
  struct Case
  {
    Joints q;
    std::vector<int32_t> wire;
  };
  // The keep-alive numbers the setpoints, from 1 up.
  const std::vector<Case> cases = {
    { { 0.1, -0.1, 1.5707963, 0, 3.14159265, -3.14159265 }, { 100000, -100000, 1570796, 0, 3141592, -3141592, 1 } },
    // Truncated toward zero, on both sides.
    { { 0.0000019, -0.0000019, 2.9999999, -2.9999999, 1e-7, -1e-7 }, { 1, -1, 2999999, -2999999, 0, 0, 2 } },
    // Beyond what 32 bits hold: saturated, not wrapped.
    { { 3000, -3000, 1e12, -1e12, 2147.483647, -2147.483648 }, { MAX, MIN, MAX, MIN, 2147483647, MIN, 3 } },
  };

  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  auto robot = startWithRobot(follower);
  for (const auto& c : cases)
  {
    ASSERT_TRUE(follower.execute(c.q));
    std::string bytes;
    ASSERT_TRUE(robot->receiveExactly(bytes, 28));
    EXPECT_EQ(decodeSetpoint(bytes), c.wire);
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(follower.execute(Joints{ 0, 0, nan, 0, 0, 0 }));
  EXPECT_FALSE(follower.execute(Joints{ 0, 0, 0, 0, 0, HUGE_VAL }));
  EXPECT_EQ(robot->receive(), "") << "nothing is sent for a position that is not a number";
}

TEST_F(ServoFollower, StartsOnceAndStopsByDroppingTheConnection)
{
  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  std::atomic<bool> interrupt{ false };
  std::vector<TrajectoryPoint> one = { point({ 0.1, 0, 0, 0, 0, 0 }, {}, 0us) };
  EXPECT_FALSE(follower.execute(one, interrupt)) << "not started";
  EXPECT_FALSE(follower.execute(Joints{}));
  follower.stop();

  auto robot = startWithRobot(follower);
  EXPECT_TRUE(follower.start());
  EXPECT_EQ(controller.receiveAll(200ms), "") << "no second upload while started";

  auto held = std::async(std::launch::async, [&] { return follower.execute(one, interrupt); });
  std::string bytes;
  for (int i = 0; i < 3; ++i)
  {
    ASSERT_TRUE(robot->receiveExactly(bytes, 28));
    EXPECT_EQ(positionsOf(decodeSetpoint(bytes)), (std::vector<int32_t>{ 100000, 0, 0, 0, 0, 0 }))
        << "a one-point trajectory holds that point";
  }
  interrupt = true;
  ASSERT_TRUE(held.get());

  follower.stop();
  EXPECT_TRUE(robot->closedByServer()) << "stop drops the connection without a keep-alive 0";
  follower.stop();
  EXPECT_FALSE(follower.execute(Joints{}));

  std::string program;
  auto again = startWithRobot(follower, &program);
  EXPECT_NE(program.find("def driverProg():"), std::string::npos) << "uploaded anew for the next trajectory";
  EXPECT_TRUE(follower.execute(Joints{}));
}

// The address the program connects back to is this host's on the
// connection the program goes through: the one given holds for the
// connection the stream has at construction; once the stream has connected
// anew, the next program carries the new connection's local address.
TEST_F(FollowerTest, ProgramConnectsBackToTheAddressOfTheCurrentRealtimeConnection)
{
  struct Kind
  {
    const char* name;
    std::function<std::unique_ptr<ActionTrajectoryFollowerInterface>()> make;
    std::string address_in_program;  // with %s for the address
  };
  const std::vector<Kind> kinds = {
    { "servo",
      [&] { return std::make_unique<TrajectoryFollower>(commander, "192.0.2.7", reverse_port, true, settings); },
      "socket_open(\"%s\", " },
    { "low-bandwidth",
      [&] {
        return std::make_unique<LowBandwidthTrajectoryFollower>(commander, "192.0.2.7", reverse_port, true, settings);
      },
      "global REVERSE_IP = \"%s\"" },
  };
  auto carries = [](const std::string& program, const std::string& pattern, const std::string& address) {
    const size_t at = pattern.find("%s");
    return program.find(pattern.substr(0, at) + address + pattern.substr(at + 2)) != std::string::npos;
  };
  for (const auto& kind : kinds)
  {
    SCOPED_TRACE(kind.name);
    reverse_port = tessera_test::freePort();
    auto follower = kind.make();
    LogCapture log;
    std::string program;
    auto robot = startWithRobot(*follower, &program);
    EXPECT_TRUE(carries(program, kind.address_in_program, "192.0.2.7")) << program;
    follower->stop();

    stream.disconnect();
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(controller.accept());
    robot = startWithRobot(*follower, &program);
    EXPECT_TRUE(carries(program, kind.address_in_program, "127.0.0.1")) << program;
    follower->stop();
    robot = startWithRobot(*follower, &program);
    EXPECT_TRUE(carries(program, kind.address_in_program, "127.0.0.1")) << program;
    follower->stop();
    EXPECT_EQ(log.count(ros::console::levels::Info, "The robot reaches this host at 127.0.0.1"), 1u)
        << "said once, when it changed";
  }
}

TEST_F(ServoFollower, StartFailsWithoutUploadOrRobot)
{
  settings.reverse_connection.timeout = 0.3;
  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  {
    LogCapture log;
    EXPECT_FALSE(follower.start()) << "nobody connects back";
    EXPECT_EQ(log.count(ros::console::levels::Error, "Failed to accept incoming robot connection"), 1u);
  }
  {
    LogCapture log;
    stream.disconnect();
    EXPECT_FALSE(follower.start());
    EXPECT_EQ(log.count(ros::console::levels::Error, "Program upload failed!"), 1u);
    EXPECT_EQ(log.countContaining("Awaiting incoming robot connection"), 0u);
  }
}

// Settings a follower cannot use as they are: said once, and the follower
// works on with what it can use.
TEST_F(ServoFollower, ReverseConnectionSettingsThatCannotBeUsedAreReported)
{
  // As start-up reads them, for a robot at 127.0.0.1.
  auto read = [](const char* name, double value) {
    ros::param::set(name, value);
    ProgArgs args;
    args.host = "127.0.0.1";
    ParamReader params;
    ReverseConnectionSettings read = readReverseConnectionSettings(params, args);
    ros::param::del(name);
    return read;
  };
  struct Case
  {
    const char* what;
    std::function<ReverseConnectionSettings()> settings;
    ros::console::Level level;
    std::string line;
  };
  const std::vector<Case> cases = {
    { "no robot address",
      [] {
        ReverseConnectionSettings without;
        without.timeout = 3.0;
        return without;
      },
      ros::console::levels::Warn, "~robot_ip_address is not set: reverse connections are accepted from any peer" },
    { "negative time-out", [&] { return read("~reverse_connection_timeout", -1.0); }, ros::console::levels::Error,
      "Parameter ~reverse_connection_timeout is -1.0; allowed: a number above 0 s and at most 86400 s" },
    { "time-out beyond the clock's reach", [&] { return read("~reverse_connection_timeout", 1e16); },
      ros::console::levels::Error,
      "Parameter ~reverse_connection_timeout is 1e+16; allowed: a number above 0 s and at most 86400 s" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    LogCapture log;
    settings.reverse_connection = c.settings();
    reverse_port = tessera_test::freePort();
    TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
    EXPECT_EQ(log.count(c.level, c.line), 1u);
    auto robot = startWithRobot(follower);
    EXPECT_TRUE(follower.execute(Joints{})) << "the follower works on, with the default";
  }
}

TEST_F(ServoFollower, OnlyTheRobotMayConnectBack)
{
  const std::string robot_address = tessera_test::freeLoopbackAddress();
  const std::string stranger_address = tessera_test::freeLoopbackAddressOtherThan(robot_address);
  settings.reverse_connection.robot_host = robot_address;
  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);

  LogCapture log;
  auto started = std::async(std::launch::async, [&] { return follower.start(); });
  RobotEnd stranger(reverse_port, stranger_address);
  ASSERT_TRUE(waitFor([&] { return log.countContaining("Refused a reverse connection from " + stranger_address) > 0; },
                      "the stranger to be refused"));
  EXPECT_TRUE(stranger.closedByServer());
  RobotEnd robot(reverse_port, robot_address);
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(follower.execute(Joints{}));
  std::string bytes;
  EXPECT_TRUE(robot.receiveExactly(bytes, 28)) << "setpoints go to the robot";
}

TEST_F(ServoFollower, StreamsTheCubicThenHoldsExactlyTheLastPoint)
{
  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  auto robot = startWithRobot(follower);

  Joints q0{}, q1, q2, v1, zero{};
  for (size_t j = 0; j < 6; ++j)
  {
    q1[j] = 0.2 * (j + 1);
    q2[j] = 0.4 * (j + 1);
    v1[j] = 0.5 * (j + 1);  // the mean slope: each joint rises steadily
  }
  std::vector<TrajectoryPoint> trajectory = { point(q0, zero, 0us), point(q1, v1, 400ms), point(q2, zero, 800ms) };
  std::atomic<bool> interrupt{ false };
  auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });

  // Until the last point has been held for a while: the arm may lag, and
  // only the caller can tell when it has arrived.
  const std::vector<int32_t> last = { 400000, 800000, 1200000, 1600000, 2000000, 2400000 };
  std::vector<std::vector<int32_t>> setpoints;
  std::string bytes;
  size_t held = 0;
  while (held < 20 && robot->receiveExactly(bytes, 28, 2s))
  {
    setpoints.push_back(decodeSetpoint(bytes));
    held = positionsOf(setpoints.back()) == last ? held + 1 : 0;
  }
  ASSERT_EQ(held, 20u) << "the last point is held";
  interrupt = true;
  ASSERT_TRUE(done.get());

  ASSERT_GE(setpoints.size(), 22u);
  EXPECT_LT(setpoints.front()[5], 100000) << "starts at the first point";
  for (size_t i = 1; i < setpoints.size(); ++i)
    for (size_t j = 0; j < 6; ++j)
      ASSERT_LE(setpoints[i - 1][j], setpoints[i][j]) << "joint " << j << " went back at setpoint " << i;
  // Numbered one after the other, so that the program can tell a setpoint
  // from one it has taken already.
  for (size_t i = 1; i < setpoints.size(); ++i)
    ASSERT_EQ(setpoints[i][6], setpoints[i - 1][6] + 1) << "the number of setpoint " << i;
}

// A program that brakes on a stalled stream says so before it closes: the
// stream ends at once, and the goal's result and the count name it.
TEST_F(ServoFollower, ProgramsOwnEndIsNamedAndCounted)
{
  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  auto robot = startWithRobot(follower);
  std::vector<TrajectoryPoint> trajectory = { point({}, {}, 0us), point({ 1, 1, 1, 1, 1, 1 }, {}, 60s) };
  std::atomic<bool> interrupt{ false };
  auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });
  std::string bytes;
  ASSERT_TRUE(robot->receiveExactly(bytes, 28));
  ASSERT_TRUE(robot->send("end: no setpoint for 32 ms, braked\n"));
  robot->close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the stream ends";
  EXPECT_FALSE(done.get());
  const std::string failure = follower.failure();
  EXPECT_EQ(failure.rfind("The robot program ended after ", 0), 0u) << failure;
  EXPECT_NE(failure.find(" s of the trajectory's 60.000 s: no setpoint for 32 ms, braked"), std::string::npos)
      << failure;
  EXPECT_EQ(follower.programsEndedEarly(), 1u);
  follower.stop();
}

TEST_F(ServoFollower, InterruptOrALostRobotEndsTheStream)
{
  struct Case
  {
    const char* what;
    bool robot_leaves;
    bool result;
  };
  for (const Case& c : { Case{ "interrupt", false, true }, Case{ "robot gone", true, false } })
  {
    SCOPED_TRACE(c.what);
    TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
    auto robot = startWithRobot(follower);
    std::vector<TrajectoryPoint> trajectory = { point({}, {}, 0us), point({ 1, 1, 1, 1, 1, 1 }, {}, 60s) };
    std::atomic<bool> interrupt{ false };
    auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });

    std::string bytes;
    ASSERT_TRUE(robot->receiveExactly(bytes, 28));
    if (c.robot_leaves)
      robot->close();
    else
      interrupt = true;
    ASSERT_TRUE(waitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, "execute to return"));
    EXPECT_EQ(done.get(), c.result);
    follower.stop();
    reverse_port = tessera_test::freePort();
  }
}

// What the trajectory status reports of the follower: the reverse connections
// its server took and refused, and how late the last trajectory's setpoints
// went out, handed from the streaming thread to any reader once it ends.
TEST_F(ServoFollower, CountsItsReverseConnectionsAndTheLatenessOfItsSetpoints)
{
  const std::string stranger_address = tessera_test::freeLoopbackAddressOtherThan("127.0.0.1");
  TrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  SetpointLateness lateness;
  EXPECT_FALSE(follower.lastLateness(lateness)) << "nothing streamed yet";

  // A stranger waiting in the queue is refused as the program is uploaded.
  RobotEnd stranger(reverse_port, stranger_address);
  ASSERT_TRUE(stranger.connected());
  auto robot = startWithRobot(follower);
  EXPECT_EQ(follower.reverseConnections().accepted, 1u);
  EXPECT_EQ(follower.reverseConnections().refused, 1u);

  std::vector<TrajectoryPoint> trajectory = { point({}, {}, 0us), point({ 1, 1, 1, 1, 1, 1 }, {}, 60s) };
  std::atomic<bool> interrupt{ false };
  auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });
  std::string bytes;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(robot->receiveExactly(bytes, 28));
  EXPECT_FALSE(follower.lastLateness(lateness)) << "a trajectory counts once it has ended";
  interrupt = true;
  ASSERT_TRUE(done.get());

  ASSERT_TRUE(follower.lastLateness(lateness));
  EXPECT_GE(lateness.setpoints, 19u);
  EXPECT_LE(lateness.p99, lateness.worst);
  follower.stop();
}

// Checks the interpolation at its ends only: position at 0 and T, and slope by a one-sided
// difference over h, taken inside the segment.
TEST(ServoInterpolation, MeetsBothEndsWithTheirSlopes)
{
  struct Case
  {
    double T, p0, p1, v0, v1;
  };
  // A small step keeps the error of the difference low: the second case has a second derivative of
  // 54 at its start, so the error is about 54 * 1e-6 / 2 = 2.7e-5, well inside its tolerance of
  // 1e-3 * (1 + 3) = 4e-3.
  const double h = 1e-6;
  for (const Case& c :
       { Case{ 2.0, 0.0, 1.0, 0.0, 0.0 }, Case{ 0.5, -1.0, 2.0, 3.0, -1.5 }, Case{ 0.008, 0.3, 0.3001, 0.01, 0.02 } })
  {
    SCOPED_TRACE(c.T);
    EXPECT_DOUBLE_EQ(TrajectoryFollower::interpolate(0, c.T, c.p0, c.p1, c.v0, c.v1), c.p0);
    // Looser than at 0, because the terms of the cubic add up with rounding at T.
    EXPECT_NEAR(TrajectoryFollower::interpolate(c.T, c.T, c.p0, c.p1, c.v0, c.v1), c.p1, 1e-12);
    double slope0 = (TrajectoryFollower::interpolate(h, c.T, c.p0, c.p1, c.v0, c.v1) - c.p0) / h;
    double slope1 = (c.p1 - TrajectoryFollower::interpolate(c.T - h, c.T, c.p0, c.p1, c.v0, c.v1)) / h;
    EXPECT_NEAR(slope0, c.v0, 1e-3 * (1 + std::fabs(c.v0)));
    EXPECT_NEAR(slope1, c.v1, 1e-3 * (1 + std::fabs(c.v1)));
  }
}

namespace
{
// One request line and the answer it must get, NUL included.
struct Exchange
{
  std::string request;
  std::string answer;
};

const std::string HEARTBEAT = "(-1,0,0,0,0,0,0,0,0,0,0,0,0,0)\r\n" + std::string(1, '\0');

// The next `n` bytes from the host that are not heartbeats, which the host
// sends whenever it has written nothing for a while.
bool receiveBesideHeartbeats(RobotEnd& robot, std::string& got, size_t n)
{
  got.clear();
  while (true)
  {
    std::string more;
    const bool complete = robot.receiveExactly(more, n - got.size(), 2s);
    got += more;
    size_t at;
    while ((at = got.find(HEARTBEAT)) != std::string::npos)
      got.erase(at, HEARTBEAT.size());
    if (!complete || got.size() >= n)
      return complete;
  }
}

void expectAnswers(RobotEnd& robot, const std::vector<Exchange>& exchanges)
{
  for (const auto& e : exchanges)
  {
    SCOPED_TRACE("request '" + e.request + "'");
    ASSERT_TRUE(robot.send(e.request));
    std::string got;
    bool complete = receiveBesideHeartbeats(robot, got, e.answer.size());
    EXPECT_EQ(got, e.answer);
    ASSERT_TRUE(complete);
  }
}

// The answer to an index past the last waypoint: the index itself, then zeros in the places of
// positions, velocities and time. The NUL is appended as a string of length one, because a literal
// would be cut off at it.
std::string sentinel(const std::string& number)
{
  return "(" + number + ",0,0,0,0,0,0,0,0,0,0,0,0,0)\r\n" + std::string(1, '\0');
}
}  // namespace

TEST_F(LowBandwidthFollower, AnswersRequestsWithWaypointsAndTheSentinel)
{
  LowBandwidthTrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  auto robot = startWithRobot(follower);

  std::vector<TrajectoryPoint> trajectory(7);
  for (size_t i = 0; i < trajectory.size(); ++i)
    trajectory[i] = point({}, {}, std::chrono::microseconds(250000 * i));
  trajectory[1] = point({ 0.1, -0.2, 0.3, 0.4, 0.5, 0.6 }, {}, 500ms);
  trajectory[2] = point({ 1000000, 0.00001, -1234567, 0.1234567, 3.14159265, -0.0 }, { 0.5, -0.25, 0, 0, 0, 1e-4 },
                        std::chrono::microseconds(1234567));
  // Four microseconds after a whole second: apart on the wire too.
  trajectory[3] = point({ 0.1 + 0.2, 1.0 / 3, 0, 0, 0, 0 }, {}, std::chrono::microseconds(10000004));
  std::atomic<bool> interrupt{ false };
  auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });

  const std::string nul(1, '\0');
  expectAnswers(
      *robot,
      {
          { "1\n", "(1,0.1,-0.2,0.3,0.4,0.5,0.6,0,0,0,0,0,0,0.5)\r\n" + nul },
          { "7\n", sentinel("7") },
          // Every number as it reads back to the same double, none in exponent form.
          { " +2\n", "(2,1000000,0.00001,-1234567,0.1234567,3.14159265,-0,0.5,-0.25,0,0,0,0.0001,1.234567)\r\n" + nul },
          { "3\n", "(3,0.30000000000000004,0.3333333333333333,0,0,0,0,0,0,0,0,0,0,10.000004)\r\n" + nul },
          { "no number\n", "(0,0,0,0,0,0,0,0,0,0,0,0,0,0)\r\n" + nul },
          // Cut at 49 characters: the number is what is left of it.
          { std::string(45, ' ') + "123456789\n", sentinel("1234") },
          // An unsigned 32-bit number, printed like every other number.
          { "-1\n", sentinel("4294967295") },
      });
  robot->close();
  EXPECT_FALSE(done.get()) << "closed before the 1.5 s of the trajectory could have been played";
  EXPECT_EQ(follower.failure(), "") << "nothing said why: the link may have gone";
}

// Between requests (a long segment, or after the sentinel) the host still
// writes: nothing but whole heartbeats, over and over, so that the program
// can tell a host that is there from one that is gone.
TEST_F(LowBandwidthFollower, HeartbeatsWhileTheRobotAsksForNothing)
{
  LowBandwidthTrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  auto robot = startWithRobot(follower);
  std::vector<TrajectoryPoint> trajectory = { point({}, {}, 0us), point({ 1, 1, 1, 1, 1, 1 }, {}, 60s) };
  std::atomic<bool> interrupt{ false };
  auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });
  expectAnswers(*robot, { { "2\n", sentinel("2") } });

  std::string heard;
  EXPECT_TRUE(waitFor(
      [&] {
        heard += robot->receive(10ms);
        return heard.size() >= 3 * HEARTBEAT.size();
      },
      "three heartbeats"));
  heard += robot->receive(10ms);
  ASSERT_EQ(heard.size() % HEARTBEAT.size(), 0u) << heard;
  for (size_t at = 0; at < heard.size(); at += HEARTBEAT.size())
    EXPECT_EQ(heard.substr(at, HEARTBEAT.size()), HEARTBEAT);
  interrupt = true;
  EXPECT_TRUE(done.get());
  follower.stop();
}

TEST_F(LowBandwidthFollower, EndsOnInterruptOrWhenTheRobotLeavesEarly)
{
  struct Case
  {
    const char* what;
    bool robot_leaves;
    bool result;
    std::string to_controller;  // after the program
    std::string last_words;     // the program's, before it leaves
    std::string failure;        // the follower's words for the goal
  };
  for (const Case& c : { Case{ "interrupt while the robot is silent", false, true, "stopj(6.00000)\n", "", "" },
                         // Without a word: the link may have gone, the program may run on.
                         Case{ "robot gone before the sentinel", true, false, "stopj(6.00000)\n", "", "" },
                         Case{ "program ending with its cause", true, false, "",
                               "end: a waypoint did not have 14 numbers\n", "The robot program ended after " } })
  {
    SCOPED_TRACE(c.what);
    LowBandwidthTrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
    auto robot = startWithRobot(follower);
    std::vector<TrajectoryPoint> trajectory = { point({}, {}, 0us), point({ 1, 1, 1, 1, 1, 1 }, {}, 60s) };
    std::atomic<bool> interrupt{ false };
    auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });
    expectAnswers(*robot, { { "0\n", "(0,0,0,0,0,0,0,0,0,0,0,0,0,0)\r\n" + std::string(1, '\0') } });

    if (!c.last_words.empty())
    {
      ASSERT_TRUE(robot->send(c.last_words));
    }
    if (c.robot_leaves)
      robot->close();
    else
      interrupt = true;
    ASSERT_TRUE(waitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, "execute to return"));
    EXPECT_EQ(done.get(), c.result);
    EXPECT_EQ(controller.receiveAll(), c.to_controller) << "a program that did not end by itself is replaced by a stop";
    const std::string failure = follower.failure();
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    if (!c.last_words.empty())
    {
      EXPECT_NE(failure.find(" s of the trajectory's 60.000 s: a waypoint did not have 14 numbers"), std::string::npos)
          << failure;
    }
    else
    {
      EXPECT_EQ(failure, "");
    }
    follower.stop();
    reverse_port = tessera_test::freePort();
  }
}

TEST_F(LowBandwidthFollower, RobotClosingAfterTheSentinelAndThePlayingTimeIsSuccess)
{
  struct Case
  {
    const char* what;
    std::chrono::milliseconds playing;  // before the robot closes
    bool result;
  };
  for (const Case& c : { Case{ "closed at once", 0ms, false }, Case{ "closed after playing", 400ms, true } })
  {
    SCOPED_TRACE(c.what);
    LowBandwidthTrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
    auto robot = startWithRobot(follower);
    std::vector<TrajectoryPoint> trajectory = { point({}, {}, 0us), point({ 1, 1, 1, 1, 1, 1 }, {}, 300ms) };
    std::atomic<bool> interrupt{ false };
    auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });
    expectAnswers(*robot, { { "0\n", "(0,0,0,0,0,0,0,0,0,0,0,0,0,0)\r\n" + std::string(1, '\0') },
                            { "1\n", "(1,1,1,1,1,1,1,0,0,0,0,0,0,0.3)\r\n" + std::string(1, '\0') },
                            { "2\n", sentinel("2") } });
    // The robot plays the trajectory before it closes.
    std::this_thread::sleep_for(c.playing);
    robot->close();
    EXPECT_EQ(done.get(), c.result);
    follower.stop();
    reverse_port = tessera_test::freePort();
  }
}

TEST_F(LowBandwidthFollower, SinglePointIsHeldForOneInterpolationStep)
{
  LowBandwidthTrajectoryFollower follower(commander, "127.0.0.1", reverse_port, true, settings);
  auto robot = startWithRobot(follower);
  std::vector<TrajectoryPoint> trajectory = { point({ 0.5, 0.1, 0.2, 0.3, 0.4, 0.6 }, { 0.1, 0, 0, 0, 0, 0 }, 0us) };
  std::atomic<bool> interrupt{ false };
  auto done = std::async(std::launch::async, [&] { return follower.execute(trajectory, interrupt); });

  const std::string nul(1, '\0');
  expectAnswers(*robot, {
                            { "0\n", "(0,0.5,0.1,0.2,0.3,0.4,0.6,0.1,0,0,0,0,0,0)\r\n" + nul },
                            { "1\n", "(1,0.5,0.1,0.2,0.3,0.4,0.6,0,0,0,0,0,0,0.008)\r\n" + nul },
                            { "2\n", sentinel("2") },
                        });
  std::this_thread::sleep_for(20ms);  // the robot plays its 8 ms
  robot->close();
  EXPECT_TRUE(done.get());
}
