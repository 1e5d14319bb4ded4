// What reaches a running trajectory from outside it: the IO and payload
// services called while a goal runs, and a robot program that connects back
// from an address other than the controller's (NAT, a container network).
// The corvid executable against the simulated controller, through actionlib
// and roscpp service clients.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>

#include "corvid_node.h"
#include "goals.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::TrajectoryClient;
using tessera_test::waitFor;
using GoalState = actionlib::SimpleClientGoalState;
using Joints = std::array<double, 6>;

namespace
{
SimulatorOptions controller(const std::string& version, std::vector<std::string> args = {})
{
  SimulatorOptions options;
  options.version = version;
  options.extra_args = std::move(args);
  return options;
}

// From where the arm is to `reach` rad further on every joint, over `seconds`.
control_msgs::FollowJointTrajectoryGoal moveBy(Simulator& sim, double reach, double seconds)
{
  const auto base = sim.targetPositions();
  Joints start, end, zero{};
  for (size_t j = 0; j < 6; ++j)
  {
    start[j] = base[j];
    end[j] = base[j] + reach;
  }
  return tessera_test::shuffledGoalOf(tessera_test::defaultJointNames(), { 0, 1, 2, 3, 4, 5 },
                                      std::vector<Joints>{ start, end }, std::vector<Joints>{ zero, zero },
                                      { 0.0, seconds });
}

bool setIO(int8_t fun, int8_t pin, float state)
{
  ur_msgs::SetIO srv;
  srv.request.fun = fun;
  srv.request.pin = pin;
  srv.request.state = state;
  return ros::service::call("corvid/set_io", srv) && srv.response.success;
}

bool setPayload(float mass)
{
  ur_msgs::SetPayload srv;
  srv.request.payload = mass;
  return ros::service::call("corvid/set_payload", srv) && srv.response.success;
}

struct Mode
{
  const char* name;
  std::string version;
  std::vector<std::string> params;
  bool servo;
};

void PrintTo(const Mode& mode, std::ostream* os)
{
  *os << mode.name;
}

class ServicesDuringAGoal : public ::testing::TestWithParam<Mode>
{
protected:
  Simulator sim{ controller(GetParam().version) };
  CorvidNode corvid{ sim.address(), GetParam().params };
  TrajectoryClient client{ "follow_joint_trajectory", false };
};
}  // namespace

// On a controller a plain statement replaces the running program: a flag,
// tool voltage or payload set during a goal would end it.
TEST_P(ServicesDuringAGoal, RunBesideTheGoalWhichEndsAsIfNothingHappened)
{
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(client.waitForServer(ros::Duration(20))) << corvid.output();
  ASSERT_TRUE(ros::service::waitForService("corvid/set_payload", 10000));
  sim.clear();
  client.sendGoal(moveBy(sim, 0.2, 2.0));
  if (GetParam().servo)
    ASSERT_TRUE(waitFor([&] { return sim.setpoints().size() > 5; }, "setpoints to reach the robot"));
  else
    ASSERT_TRUE(waitFor([&] { return sim.waypointAnswers().size() >= 2; }, "waypoints to reach the robot"));

  EXPECT_TRUE(setIO(ur_msgs::SetIO::Request::FUN_SET_FLAG, 3, 1.0f));
  EXPECT_TRUE(setIO(ur_msgs::SetIO::Request::FUN_SET_TOOL_VOLTAGE, 0, 12.0f));
  EXPECT_TRUE(setPayload(1.25f));
  EXPECT_TRUE(setIO(ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT, 4, 1.0f));
  // What this controller would refuse, and halt its program on, is not sent.
  EXPECT_FALSE(setIO(ur_msgs::SetIO::Request::FUN_SET_FLAG, 99, 1.0f));
  EXPECT_FALSE(setPayload(-5.0f));
  EXPECT_FALSE(setIO(ur_msgs::SetIO::Request::FUN_SET_ANALOG_OUT, 2, 0.5f));

  ASSERT_TRUE(client.waitForResult(ros::Duration(20))) << corvid.output();
  EXPECT_EQ(client.getState().state_, GoalState::SUCCEEDED) << client.getState().getText();
  const auto io = sim.io();
  EXPECT_NE(io.flags & (1u << 3), 0u) << "flag 3 set";
  EXPECT_EQ(io.tool_voltage, 12);
  EXPECT_DOUBLE_EQ(io.payload, 1.25);
  EXPECT_NE(io.digital_out & (1u << 4), 0u);
  // The goal ends once the arm is seen at its last point; a low-bandwidth
  // program that still waits out its last fraction of a milliradian then
  // makes way for the follower's own stop. What must never show is a program
  // replaced by a statement of one of the calls.
  for (const auto& e : sim.events())
  {
    const bool replaced = e.what.find("replaced") != std::string::npos;
    EXPECT_TRUE(!replaced || e.what.find("replaced by stopj(") != std::string::npos) << e.program << ": " << e.what;
  }
  EXPECT_FALSE(sim.receivedScriptContaining(Simulator::kSecondaryPort, "set_flag(99"));
  EXPECT_FALSE(sim.receivedScriptContaining(Simulator::kSecondaryPort, "set_payload(-"));
  EXPECT_FALSE(sim.receivedScriptContaining(Simulator::kSecondaryPort, "_analog_out(2"));
  EXPECT_TRUE(corvid.process().outputContains("Refused flag 99 = True: this 3.x controller has flags 0 to 31"))
      << corvid.output();
}

INSTANTIATE_TEST_SUITE_P(
    Followers, ServicesDuringAGoal,
    ::testing::Values(Mode{ "ServoFollower", "3.5", {}, true },
                      Mode{ "LowBandwidthFollower", "3.3", { "_use_lowbandwidth_trajectory_follower:=true" }, false }),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// A controller reached through NAT, or in a container network, connects back
// from another address than the one the node connects to.
TEST(ReverseConnectionPeers, AProgramFromAListedAddressIsAcceptedAndFromAnyOtherRefused)
{
  const std::string robot = tessera_test::freeLoopbackAddress();
  const std::string gateway = tessera_test::freeLoopbackAddressOtherThan(robot);
  SimulatorOptions options = controller("3.5", { "--reverse-from", gateway });
  options.address = robot;
  Simulator sim{ options };
  const int reverse_port = tessera_test::freePort();

  {
    CorvidNode corvid{ sim.address(), { "_reverse_connection_timeout:=1.0" }, reverse_port };
    ASSERT_TRUE(corvid.started());
    TrajectoryClient client{ "follow_joint_trajectory", false };
    ASSERT_TRUE(client.waitForServer(ros::Duration(20)));
    client.sendGoal(moveBy(sim, 0.05, 0.5));
    ASSERT_TRUE(client.waitForResult(ros::Duration(20)));
    EXPECT_EQ(client.getState().state_, GoalState::ABORTED);
    EXPECT_EQ(client.getResult()->error_string, "Robot connection could not be established");
    EXPECT_TRUE(corvid.process().outputContains("Refused a reverse connection from " + gateway + ":"))
        << corvid.output();
  }

  XmlRpc::XmlRpcValue peers;
  peers[0] = gateway;
  CorvidNode corvid{ sim.address(), {}, reverse_port, { { "reverse_connection_peers", peers } } };
  ASSERT_TRUE(corvid.started());
  TrajectoryClient client{ "follow_joint_trajectory", false };
  ASSERT_TRUE(client.waitForServer(ros::Duration(20)));
  sim.clear();
  client.sendGoal(moveBy(sim, 0.05, 0.5));
  ASSERT_TRUE(client.waitForResult(ros::Duration(20)));
  EXPECT_EQ(client.getState().state_, GoalState::SUCCEEDED) << client.getState().getText() << corvid.output();
  bool from_gateway = false;
  for (const auto& e : sim.events())
    from_gateway = from_gateway || e.what.find("from " + gateway) != std::string::npos;
  EXPECT_TRUE(from_gateway) << "the program connected back from the listed address";
  EXPECT_FALSE(corvid.process().outputContains("Refused a reverse connection")) << corvid.output();
}
