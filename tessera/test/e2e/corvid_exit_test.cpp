// How the corvid executable ends: the start-up conditions that end it, with
// the line a user reads, and a stop asked for through ROS; each with the exit
// status that launch files and supervisors act on.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "corvid_node.h"
#include "goals.h"
#include "peer.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;

namespace
{
const std::string LOW_BANDWIDTH = "_use_lowbandwidth_trajectory_follower:=true";
const std::string ROS_CONTROL = "_use_ros_control:=true";
// The %d is not a printf argument here: withPort() puts the row's reverse port in its place before
// the output is searched.
const std::string BIND_ERROR = "Failed to bind server, the port %d is likely already in use";

// One row of the table below. The rows are aggregate initializers, so the order of these members
// is the order of the values in each row.
struct Exit
{
  // Ends the test's name through exitName(), so it must be unique among the rows and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::string version;  // of the simulated controller
  std::vector<std::string> sim_args;
  std::vector<std::string> params;
  bool reverse_port_taken;
  std::string line;  // %d: the reverse port
  // POSIX keeps the low eight bits of an exit status, so a process that ends with -1 is seen here
  // as 255.
  int status;
};

// Fills in the first %d only: with port 50001, "the port %d is" becomes "the port 50001 is". A
// line without %d comes back unchanged, so rows that name no port go through the same check.
std::string withPort(std::string line, int port)
{
  auto at = line.find("%d");
  // Without this test, replace() would throw std::out_of_range for a line that has no %d.
  if (at != std::string::npos)
    line.replace(at, 2, std::to_string(port));
  return line;
}

class StartUpExit : public ::testing::TestWithParam<Exit>
{
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Exit;
// otherwise a failing row is printed as raw bytes.
void PrintTo(const Exit& exit, std::ostream* os)
{
  *os << exit.name;
}

std::string exitName(const ::testing::TestParamInfo<Exit>& info)
{
  return info.param.name;
}
}  // namespace

TEST_P(StartUpExit, EndsWithItsLineAndStatus)
{
  const Exit& c = GetParam();
  SimulatorOptions options;
  options.version = c.version;
  options.extra_args = c.sim_args;
  Simulator sim(options);
  // Another program listens on the reverse port.
  std::unique_ptr<tessera_test::Peer> holder;
  // The port has to be taken before the node starts. As holder is declared before corvid, it is
  // also destroyed after it, so the port stays taken for the node's whole life.
  if (c.reverse_port_taken)
    holder = std::make_unique<tessera_test::Peer>("0.0.0.0", tessera_test::freePort());
  CorvidNode corvid(sim.address(), c.params, holder ? holder->port() : tessera_test::freePort());

  // An assertion, not an expectation: the exit status and the complete output can be judged only
  // once the process has ended.
  ASSERT_TRUE(corvid.process().wait(20s)) << corvid.output();
  EXPECT_EQ(corvid.process().exitCode(), c.status) << corvid.output();
  // Exactly one: a line logged twice fails the row just as a missing one does.
  EXPECT_EQ(corvid.process().countInOutput(withPort(c.line, corvid.reversePort())), 1u) << corvid.output();
  EXPECT_FALSE(corvid.process().outputContains("Starting main loop")) << "nothing runs\n" << corvid.output();
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, StartUpExit,
    ::testing::Values(
        Exit{ "ServoFollowerReversePortTaken", "3.5", {}, {}, true, BIND_ERROR, 255 },
        Exit{ "LowBandwidthFollowerReversePortTaken", "3.5", {}, { LOW_BANDWIDTH }, true, BIND_ERROR, 255 },
        Exit{ "RosControlReversePortTaken", "3.5", {}, { ROS_CONTROL }, true, BIND_ERROR, 255 },
        Exit{ "LowBandwidthFollowerOn1x",
              "1.8",
              {},
              { LOW_BANDWIDTH },
              false,
              "Low Bandwidth Trajectory Follower only works for interface version > 3: this controller runs 1.8",
              255 },
        Exit{ "NoVersionMessageFirst",
              "3.5",
              { "--primary-first", "text" },
              {},
              false,
              "No version message received, init failed!",
              1 }),
    exitName);

// rosnode kill asks the node to shut down over ROS itself, not with a signal:
// the same orderly shutdown as Ctrl-C, with its log lines, in both notifier modes.
TEST(OrderlyStop, RosnodeKillRunsTheWholeShutdownAndExitsZero)
{
  for (const std::string mode : { "true", "false" })
  {
    SCOPED_TRACE("shutdown_on_disconnect " + mode);
    Simulator sim;
    CorvidNode corvid(sim.address(), { "_shutdown_on_disconnect:=" + mode });
    ASSERT_TRUE(corvid.process().waitForOutput("Trajectory thread started", 20s));
    ASSERT_TRUE(tessera_test::waitFor([&] { return sim.clients(Simulator::kSecondaryPort) > 0; },
                                      "the state stream to connect"));

    auto kill = tessera_e2e::rosTool({ "rosnode", "kill", "/corvid" });
    ASSERT_TRUE(kill->wait(30s)) << kill->output();
    EXPECT_EQ(kill->exitCode(), 0) << kill->output();
    ASSERT_TRUE(corvid.process().wait(15s)) << corvid.output();
    EXPECT_EQ(corvid.process().exitCode(), 0) << corvid.output();
    EXPECT_EQ(corvid.process().countInOutput("ROS stopping, shutting down pipelines"), 1u) << corvid.output();
    EXPECT_EQ(corvid.process().countInOutput("Stopping pipeline RTPacket"), 1u) << corvid.output();
    EXPECT_EQ(corvid.process().countInOutput("Stopping pipeline StatePacket"), 1u) << corvid.output();
    EXPECT_FALSE(corvid.process().outputContains("Shutting down on stopped pipeline")) << corvid.output();
    EXPECT_EQ(corvid.process().countInOutput("Pipelines shutdown complete"), 1u) << corvid.output();
  }
}

TEST(OrderlyStop, RosnodeKillWhileTheControllerIsUnreachableEndsStartUp)
{
  // Nothing listens there: the version factory waits with back-off.
  CorvidNode corvid(tessera_test::freeLoopbackAddress());
  // This line shows that a connection attempt has failed and the node is in its back-off, so the
  // kill lands during that wait.
  ASSERT_TRUE(corvid.process().waitForOutput(":30001, reconnecting in", 20s));
  auto kill = tessera_e2e::rosTool({ "rosnode", "kill", "/corvid" });
  ASSERT_TRUE(kill->wait(30s)) << kill->output();
  ASSERT_TRUE(corvid.process().wait(5s)) << corvid.output();
  EXPECT_EQ(corvid.process().exitCode(), 0) << corvid.output();
  // A stop asked for during start-up must not pass for the failed init of the
  // NoVersionMessageFirst row, which ends with status 1.
  EXPECT_FALSE(corvid.process().outputContains("No version message received")) << corvid.output();
}

// Ctrl-C while a goal runs, or waits for the robot program to connect back:
// the node ends as usual, its client is told, and the robot program, its
// setpoints gone, brakes the arm (it then reads on from the closed
// connection, as the servo program does, until another replaces it).
TEST(OrderlyStop, CtrlCDuringAGoalEndsTheGoalAndTheNodeAndTheProgramBrakesTheArm)
{
  for (const bool connected : { true, false })
  {
    SCOPED_TRACE(connected ? "the arm under way" : "the program not yet connected");
    Simulator sim;
    CorvidNode corvid(sim.address());
    tessera_test::TrajectoryClient client("follow_joint_trajectory", false);
    ASSERT_TRUE(client.waitForServer(ros::Duration(20))) << corvid.output();
    ASSERT_TRUE(tessera_test::waitFor([&] { return sim.clients(Simulator::kSecondaryPort) > 0; },
                                      "the state stream to connect"));
    sim.ignorePrograms(!connected);
    const auto start = sim.targetPositions();
    std::vector<double> far(start.begin(), start.end());
    for (double& q : far)
      q += 0.5;
    client.sendGoal(tessera_test::goalOf({ "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint", "wrist_1_joint",
                                           "wrist_2_joint", "wrist_3_joint" },
                                         { { far, std::vector<double>(6, 0.0), 10.0 } }));
    if (connected)
      ASSERT_TRUE(tessera_test::waitFor([&] { return sim.setpoints().size() > 50; }, "the arm to be under way"));
    else
      ASSERT_TRUE(tessera_test::waitFor([&] { return client.getState() == actionlib::SimpleClientGoalState::ACTIVE; },
                                        "the goal to wait for the robot"));

    EXPECT_EQ(corvid.interrupt(), 0) << corvid.output();
    EXPECT_EQ(corvid.process().countInOutput("Pipelines shutdown complete"), 1u) << corvid.output();
    ASSERT_TRUE(client.waitForResult(ros::Duration(5))) << "the goal was left active\n" << corvid.output();
    EXPECT_EQ(client.getState().state_, actionlib::SimpleClientGoalState::ABORTED) << client.getState().toString();
    ASSERT_TRUE(client.getResult());
    EXPECT_EQ(client.getResult()->error_code, -100);
    EXPECT_EQ(client.getResult()->error_string, "The node is shutting down");
    EXPECT_TRUE(tessera_test::waitFor([&] { return sim.programLetGo(); }, "the robot program to let the goal go"));
    if (connected)
    {
      EXPECT_FALSE(sim.brakes().empty()) << "the arm was braked";
    }
    EXPECT_GT(std::fabs(sim.targetPositions()[0] - far[0]), 0.1) << "it did not run on to the goal";
  }
}

// An accidental relaunch: a node started under the name of one that runs
// makes ROS end the old one, which still holds the reverse port for a moment.
// The new one waits for the port, takes it and serves goals.
TEST(Relaunch, ANodeStartedUnderTheSameNameReplacesTheRunningOneAndServes)
{
  Simulator sim;
  const int port = tessera_test::freePort();
  CorvidNode first(sim.address(), {}, port);
  ASSERT_TRUE(first.process().waitForOutput("Trajectory thread started", 20s)) << first.output();

  CorvidNode second(sim.address(), {}, port);
  ASSERT_TRUE(first.process().wait(15s)) << "ROS ends the node that the new one replaces\n" << first.output();
  EXPECT_EQ(first.process().exitCode(), 0) << first.output();
  ASSERT_TRUE(second.process().waitForOutput("Trajectory thread started", 20s)) << second.output();
  EXPECT_FALSE(second.process().outputContains("Failed to bind server")) << second.output();

  // Its program connects back to the port the old node held.
  tessera_test::TrajectoryClient client("follow_joint_trajectory", true);
  ASSERT_TRUE(client.waitForServer(ros::Duration(20))) << second.output();
  const auto start = sim.targetPositions();
  std::vector<double> target(start.begin(), start.end());
  for (double& q : target)
    q += 0.05;
  client.sendGoal(
      tessera_test::goalOf(tessera_test::defaultJointNames(), { { target, std::vector<double>(6, 0.0), 1.0 } }));
  ASSERT_TRUE(client.waitForResult(ros::Duration(30.0 * tessera_test::kTimeScale))) << second.output();
  EXPECT_EQ(client.getState().state_, actionlib::SimpleClientGoalState::SUCCEEDED)
      << client.getState().toString() << ": " << client.getResult()->error_string << "\n"
      << second.output();
  EXPECT_TRUE(second.process().running());
}
