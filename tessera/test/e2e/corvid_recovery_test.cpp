// The corvid executable rides out a controller that drops its ports and
// comes back: the topics resume and the commands work again, without a
// restart of the node (which runs with its default, shutdown_on_disconnect,
// so a pipeline that gave up would end it).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <std_msgs/String.h>
#include <ur_msgs/SetIO.h>

#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "node_watch.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_e2e::flowing;
using tessera_test::Inbox;
using tessera_test::Simulator;
using tessera_test::waitFor;

namespace
{
const std::string RECONNECTING = "Failed to read from stream, reconnecting in 1 seconds...";

struct Loss
{
  const char* name;
  int port;
  double refuse_seconds;  // 0: the connections are dropped and accepted again at once
};

class Reconnection : public ::testing::TestWithParam<Loss>
{
protected:
  Simulator sim;
  CorvidNode corvid{ sim.address() };
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
};

void PrintTo(const Loss& loss, std::ostream* os)
{
  *os << loss.name;
}

std::string lossName(const ::testing::TestParamInfo<Loss>& info)
{
  return info.param.name;
}
}  // namespace

TEST_P(Reconnection, TopicsResumeAndCommandsWorkAgain)
{
  const Loss& loss = GetParam();
  const bool realtime = loss.port == Simulator::kRealtimePort;
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(flowing(joints, 20, "joint_states"));
  ASSERT_TRUE(flowing(status, 3, "corvid/robot_status"));

  if (loss.refuse_seconds > 0)
    sim.refusePort(loss.port, loss.refuse_seconds);
  else
    sim.dropConnections(loss.port);
  ASSERT_TRUE(corvid.process().waitForOutput(RECONNECTING));
  ASSERT_TRUE(waitFor([&] { return sim.clients(loss.port) > 0; }, "the node to connect again", 15s)) << corvid.output();

  EXPECT_TRUE(flowing(joints, 20, "joint_states"));
  EXPECT_TRUE(flowing(status, 3, "corvid/robot_status"));
  EXPECT_TRUE(corvid.process().running()) << "the same node runs on\n" << corvid.output();

  if (realtime)
  {
    // URScript goes out on the realtime stream.
    ros::NodeHandle nh;
    ros::Publisher urscript = nh.advertise<std_msgs::String>("corvid/URScript", 1);
    ASSERT_TRUE(waitFor([&] { return urscript.getNumSubscribers() > 0; }, "the URScript subscription"));
    std_msgs::String script;
    script.data = "textmsg(\"after the reconnection\")";
    urscript.publish(script);
    EXPECT_TRUE(waitFor([&] { return sim.receivedScript(Simulator::kRealtimePort, script.data); },
                        "the script on the new realtime connection"));
  }
  else
  {
    // set_io goes out on the state stream.
    ur_msgs::SetIO set_io;
    set_io.request.fun = 1;
    set_io.request.pin = 5;
    set_io.request.state = 1.0f;
    ASSERT_TRUE(ros::service::call("corvid/set_io", set_io));
    EXPECT_TRUE(set_io.response.success);
    EXPECT_TRUE(waitFor([&] { return (sim.digitalOutputs() & (1u << 5)) != 0; }, "digital output 5 on"));
  }
  EXPECT_FALSE(corvid.process().outputContains("Shutting down on stopped pipeline")) << corvid.output();
}

INSTANTIATE_TEST_SUITE_P(Ports, Reconnection,
                         ::testing::Values(Loss{ "RealtimeDropped", Simulator::kRealtimePort, 0 },
                                           Loss{ "RealtimeRefused", Simulator::kRealtimePort, 2.0 },
                                           Loss{ "StateDropped", Simulator::kSecondaryPort, 0 },
                                           Loss{ "StateRefused", Simulator::kSecondaryPort, 2.0 }),
                         lossName);

// The primary port serves the version at start-up, and only then.
TEST(PrimaryPort, AwayAtStartUpDelaysTheStartAndIsNotNeededAfterwards)
{
  Simulator sim;
  sim.refusePort(Simulator::kPrimaryPort, 2.0);
  CorvidNode corvid{ sim.address() };
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
  ASSERT_TRUE(
      corvid.process().waitForOutput("Failed to connect to " + sim.address() + ":30001, reconnecting in 1 seconds..."));
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(flowing(joints, 20, "joint_states"));
  EXPECT_EQ(sim.clients(Simulator::kPrimaryPort), 0) << "the version is read and the connection closed";
  const size_t start_up_failures = corvid.process().countInOutput("Failed to read from stream");

  sim.refusePort(Simulator::kPrimaryPort, 2.0);
  EXPECT_TRUE(flowing(joints, 20, "joint_states"));
  EXPECT_TRUE(flowing(status, 3, "corvid/robot_status"));
  EXPECT_EQ(corvid.process().countInOutput("Failed to read from stream"), start_up_failures)
      << "nothing reads from the primary port any more\n"
      << corvid.output();
  EXPECT_EQ(corvid.interrupt(), 0) << corvid.output();
}

// A realtime packet too long for the node's buffer is skipped on the same
// connection: the packets behind it keep their pace, and none of them is
// dropped on the way to the topics.
TEST(OversizedPacket, PacketsBehindItKeepTheirPaceAndNoneIsDropped)
{
  Simulator sim;
  CorvidNode corvid{ sim.address() };
  Inbox<sensor_msgs::JointState> joints{ "joint_states", 1000 };
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(flowing(joints, 20, "joint_states"));

  constexpr size_t kPackets = 3;
  for (size_t i = 0; i < kPackets; ++i)
  {
    joints.clear();
    sim.sendMalformed(Simulator::kRealtimePort, "oversized");
    // Two seconds at 125 Hz.
    ASSERT_TRUE(waitFor([&] { return joints.size() >= 250; }, "joint_states after the oversized packet", 10s));
    const auto messages = joints.messages();
    double longest = 0.0;
    for (size_t k = 1; k < messages.size(); ++k)
      longest = std::max(longest, (messages[k].header.stamp - messages[k - 1].header.stamp).toSec());
    EXPECT_LT(longest, 0.5) << "joint_states paused after the skipped packet";
  }
  EXPECT_EQ(corvid.process().countInOutput("Packet size 5000 is larger than buffer 4096, discarding."), kPackets);
  EXPECT_FALSE(corvid.process().outputContains("Pipeline producer overflowed!")) << corvid.output();
}

// A goal whose robot program never connects back (here: the controller
// records programs and never runs them, as a stopped arm does) ends as soon as
// it is cancelled or the robot stops, not after the whole wait for the
// connection; meanwhile the robot status goes on being published.
struct Interruption
{
  const char* name;
  void (*interrupt)(Simulator&, tessera_test::TrajectoryClient&);
  actionlib::SimpleClientGoalState::StateEnum state;
  const char* text;
};

class InterruptedUpload : public ::testing::TestWithParam<Interruption>
{
};

void PrintTo(const Interruption& i, std::ostream* os)
{
  *os << i.name;
}

TEST_P(InterruptedUpload, EndsTheGoalAtOnce)
{
  const Interruption& interruption = GetParam();
  Simulator sim;
  CorvidNode corvid{ sim.address() };  // the default wait for the robot: 10 s
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
  tessera_test::TrajectoryClient client("follow_joint_trajectory");
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(client.waitForServer(ros::Duration(20))) << corvid.output();
  ASSERT_TRUE(flowing(status, 3, "corvid/robot_status"));

  sim.ignorePrograms(true);
  auto q = sim.targetPositions();
  std::vector<double> target(q.begin(), q.end());
  for (double& p : target)
    p += 0.05;
  client.sendGoal(tessera_test::goalOf({ "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint", "wrist_1_joint",
                                         "wrist_2_joint", "wrist_3_joint" },
                                       { { target, std::vector<double>(6, 0.0), 1.0 } }));
  ASSERT_TRUE(waitFor([&] { return sim.receivedScriptContaining(Simulator::kRealtimePort, "def driverProg():"); },
                      "the program upload"));
  // (A cancel sent before the client has seen its goal in a status message
  // can meet an older status without the goal: actionlib's client then calls
  // the goal lost.)
  ASSERT_TRUE(waitFor([&] { return client.getState() == actionlib::SimpleClientGoalState::ACTIVE; },
                      "the client to see its goal active"));

  interruption.interrupt(sim, client);
  ASSERT_TRUE(client.waitForResult(ros::Duration(3))) << "the goal waited for the robot's connection\n"
                                                      << corvid.output();
  EXPECT_EQ(client.getState().state_, interruption.state) << client.getState().toString();
  ASSERT_TRUE(client.getResult());
  EXPECT_EQ(client.getResult()->error_code, -100);
  EXPECT_EQ(client.getResult()->error_string, interruption.text);
  EXPECT_TRUE(flowing(status, 3, "corvid/robot_status"));
  EXPECT_FALSE(corvid.process().outputContains("Pipeline producer overflowed!")) << corvid.output();
  EXPECT_FALSE(corvid.process().outputContains("Failed to start trajectory follower!")) << corvid.output();
  // A program that may still start is replaced, so that it neither runs on
  // nor connects back into the next goal's wait.
  EXPECT_TRUE(waitFor(
      [&] {
        const auto texts = sim.scriptTexts(Simulator::kRealtimePort);
        return !texts.empty() && texts.back() == "stopj(6.00000)\n";
      },
      "the program to be replaced by a stop"))
      << corvid.output();
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, InterruptedUpload,
    ::testing::Values(Interruption{ "Cancel", [](Simulator&, tessera_test::TrajectoryClient& c) { c.cancelGoal(); },
                                    actionlib::SimpleClientGoalState::PREEMPTED, "Goal cancelled by client" },
                      Interruption{ "EmergencyStop",
                                    [](Simulator& sim, tessera_test::TrajectoryClient&) { sim.setEmergencyStop(true); },
                                    actionlib::SimpleClientGoalState::ABORTED, "Robot safety stop: emergency stop" },
                      Interruption{
                          "ProtectiveStop",
                          [](Simulator& sim, tessera_test::TrajectoryClient&) { sim.setProtectiveStop(true); },
                          actionlib::SimpleClientGoalState::ABORTED, "Robot safety stop: protective stop" }),
    [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// The program that connects back carries this host's address on the
// realtime connection it was uploaded through. Away at start-up, that
// connection gave no address then; the first goal's program has it all the
// same, and start-up did not wait for it.
TEST(ReverseAddress, LearntFromTheRealtimeConnectionWhenItWasAwayAtStartUp)
{
  Simulator sim;
  sim.refusePort(Simulator::kRealtimePort, 3.0);
  CorvidNode corvid{ sim.address() };
  tessera_test::TrajectoryClient client("follow_joint_trajectory");
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(client.waitForServer(ros::Duration(20))) << corvid.output();
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  ASSERT_TRUE(flowing(joints, 20, "joint_states")) << corvid.output();

  auto q = sim.targetPositions();
  std::vector<double> target(q.begin(), q.end());
  for (double& p : target)
    p += 0.02;
  client.sendGoal(
      tessera_test::goalOf(tessera_test::defaultJointNames(), { { target, std::vector<double>(6, 0.0), 0.5 } }));
  ASSERT_TRUE(client.waitForResult(ros::Duration(20))) << corvid.output();
  EXPECT_EQ(client.getState().state_, actionlib::SimpleClientGoalState::SUCCEEDED) << corvid.output();
  EXPECT_TRUE(sim.receivedScriptContaining(Simulator::kRealtimePort, "socket_open(\"127.0.0.1\", "));
  EXPECT_EQ(corvid.process().countInOutput("The robot reaches this host at 127.0.0.1"), 1u) << corvid.output();
  EXPECT_FALSE(corvid.process().outputContains("Could not get local IP")) << corvid.output();
  EXPECT_EQ(corvid.interrupt(), 0) << corvid.output();
}
