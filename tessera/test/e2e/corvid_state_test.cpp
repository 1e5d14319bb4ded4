// What the corvid executable publishes and serves for controllers of each
// generation (1.x, 3.x, 5.x), read with roscpp subscribers and a tf listener
// and commanded with rosservice and a roscpp publisher, against the
// simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <std_msgs/Float64.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <std_msgs/String.h>
#include <tf/transform_listener.h>
#include <ur_msgs/IOStates.h>

#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_test::Inbox;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::waitFor;

namespace
{
// The order matters: the tests compare this list with the whole name array of joint_states and use
// the same index for the simulator's positions.
const std::vector<std::string> JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                          "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

// The value each StateTopics test is run with; PrintTo and generationName below turn it into
// readable test output.
struct Generation
{
  std::string version;
  // Also used as a shift count on an unsigned one, so it has to stay below 32, and above 3 because
  // a test switches output 3.
  size_t pins;  // digital inputs and outputs in corvid/io_states
};

// Everything but the version keeps the default of SimulatorOptions.
SimulatorOptions controller(const std::string& version)
{
  SimulatorOptions options;
  options.version = version;
  return options;
}

// googletest builds a new fixture for every test and parameter, so each one starts with its own
// simulator and node and no stop, input or slider setting carries over.
class StateTopics : public ::testing::TestWithParam<Generation>
{
protected:
  // Checked here and not in a constructor because a fatal assertion needs a function returning
  // void; when it fails, googletest skips the test body.
  void SetUp() override
  {
    ASSERT_TRUE(corvid.started());
  }

  // Returns the result instead of asserting, so that the caller's ASSERT_TRUE ends the test itself
  // and the failure names the topic.
  template <typename M>
  ::testing::AssertionResult arrives(const Inbox<M>& inbox, const std::string& topic)
  {
    return waitFor([&] { return inbox.size() > 0; }, "a message on " + topic);
  }

  // Declared before the node because members are built in this order and the node needs the
  // simulator's address; on the way out the node is destroyed first, while its controller still
  // exists.
  Simulator sim{ controller(GetParam().version) };
  CorvidNode corvid{ sim.address() };
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Generation; without it a failure would print the raw bytes of the struct.
void PrintTo(const Generation& generation, std::ostream* os)
{
  *os << generation.version;
}

std::string generationName(const ::testing::TestParamInfo<Generation>& info)
{
  // Test names may hold only letters, digits and underscores, so "1.8" becomes "V1_8".
  std::string name = "V" + info.param.version;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}
}  // namespace

TEST_P(StateTopics, EveryTopicShowsTheSimulatedController)
{
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<geometry_msgs::WrenchStamped> wrench{ "wrench" };
  Inbox<geometry_msgs::TwistStamped> tool_velocity{ "tool_velocity" };
  Inbox<sensor_msgs::Temperature> temperatures{ "joint_temperature" };
  Inbox<ur_msgs::IOStates> io{ "corvid/io_states" };
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
  // Created ahead of the checks so that its buffer fills while they run.
  tf::TransformListener tf_listener;

  ASSERT_TRUE(arrives(joints, "joint_states"));
  // One copy serves all the checks below, which therefore look at the same message even while new
  // ones arrive.
  const auto message = joints.last();
  EXPECT_EQ(message.name, JOINTS);
  // Read after the message was taken; the tight tolerance works because nothing has commanded the
  // arm to move.
  const auto q = sim.jointPositions();
  // Fatal, unlike the two sizes after it, because the loop indexes the positions.
  ASSERT_EQ(message.position.size(), 6u);
  EXPECT_EQ(message.velocity.size(), 6u);
  EXPECT_EQ(message.effort.size(), 6u);
  for (size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(message.position[j], q[j], 1e-9) << JOINTS[j];

  ASSERT_TRUE(arrives(wrench, "wrench"));
  ASSERT_TRUE(arrives(tool_velocity, "tool_velocity"));
  EXPECT_EQ(tool_velocity.last().header.frame_id, "base_link");
  ASSERT_TRUE(waitFor(
      [&] {
        // Each message carries the temperature of one joint, named in its frame_id, so the whole
        // history is searched; the latest message alone could only show one of the six.
        auto all = temperatures.messages();
        return std::all_of(JOINTS.begin(), JOINTS.end(), [&](const std::string& name) {
          return std::any_of(all.begin(), all.end(), [&](const sensor_msgs::Temperature& t) {
            return t.header.frame_id == name && std::isfinite(t.temperature);
          });
        });
      },
      "a temperature of every joint"));

  // Time zero asks tf for the latest transform. The wait comes first because lookupTransform
  // throws while the frames are not connected.
  ASSERT_TRUE(waitFor([&] { return tf_listener.canTransform("base_link", "tool0_controller", ros::Time(0)); },
                      "the tool pose on tf"));
  tf::StampedTransform tool;
  tf_listener.lookupTransform("base_link", "tool0_controller", ros::Time(0), tool);
  EXPECT_NEAR(tool.getRotation().length(), 1.0, 1e-9);
  EXPECT_GT(tool.getOrigin().length(), 0.1) << "the tool is away from the base";
  EXPECT_LT(tool.getOrigin().length(), 1.5) << "within the reach of the arm";

  // A pattern over every pin the controller reports, and one past them.
  const uint32_t inputs = 0x2a5a5u & ((1u << GetParam().pins) - 1u);
  // With 10 pins the mask is 0x3ff and inputs is 0x1a5, pins 0, 2, 5, 7 and 8; the value set is
  // 0x5a5, with bit 10 on as well. The node must neither list that extra pin nor let it disturb
  // the others.
  sim.setDigitalInputs(inputs | (1u << GetParam().pins));
  sim.setAnalogInput(0, 1.25);
  ASSERT_TRUE(waitFor(
      [&] {
        // Messages from before the change may still come in, so a mismatch means trying again and
        // not a failure.
        if (io.size() == 0)
          return false;
        auto msg = io.last();
        // The sizes are settled before anything is indexed; the analog check at the end reads
        // element 0.
        if (msg.digital_in_states.size() != GetParam().pins || msg.analog_in_states.size() != 2)
          return false;
        for (size_t i = 0; i < msg.digital_in_states.size(); ++i)
        {
          // The entries have to be in pin order, each with its own number, as well as in the right
          // state.
          if (msg.digital_in_states[i].pin != i || msg.digital_in_states[i].state != (((inputs >> i) & 1u) != 0))
            return false;
        }
        return std::fabs(msg.analog_in_states[0].state - 1.25f) < 1e-6f;
      },
      "corvid/io_states with the simulated inputs"))
      << "pins: " << (io.size() ? io.last().digital_in_states.size() : 0);
  EXPECT_EQ(io.last().digital_out_states.size(), GetParam().pins);
  EXPECT_EQ(io.last().analog_out_states.size(), 2u);

  ASSERT_TRUE(arrives(status, "corvid/robot_status"));
  // Goals are taken once the robot state watch has seen the running arm.
  ASSERT_TRUE(waitFor([&] { return status.last().motion_possible.val == 1; }, "robot_status to allow motion"));
  // In these fields 1 is true, 0 is false and -1 is unknown, so the comparisons below also reject
  // a state the node could not tell.
  const auto running = status.last();
  EXPECT_EQ(running.mode.val, 2) << "auto";
  EXPECT_EQ(running.drives_powered.val, 1);
  EXPECT_EQ(running.e_stopped.val, 0);
  EXPECT_EQ(running.in_error.val, 0);
  EXPECT_EQ(running.in_motion.val, 0) << "the simulated arm is at rest";
  EXPECT_GT(running.header.stamp, ros::Time(0)) << "stamped";
  // The robot mode stays running through both stops: motion is not possible.
  sim.setProtectiveStop(true);
  EXPECT_TRUE(waitFor([&] { return status.last().in_error.val == 1 && status.last().motion_possible.val == 0; },
                      "robot_status to show the protective stop"));
  // Cleared before the emergency stop is set, because the next wait wants e_stopped without
  // in_error.
  sim.setProtectiveStop(false);
  sim.setEmergencyStop(true);
  EXPECT_TRUE(waitFor(
      [&] {
        // Copied once so that all three values come from the same message.
        const auto last = status.last();
        return last.e_stopped.val == 1 && last.in_error.val == 0 && last.motion_possible.val == 0;
      },
      "robot_status to show the emergency stop"));
  sim.setEmergencyStop(false);
  EXPECT_TRUE(waitFor([&] { return status.last().motion_possible.val == 1; }, "robot_status to allow motion again"));

  // The speed slider, as each generation reports it: the realtime
  // speed_scaling from 3.x on, the robot mode data's speed_fraction on 1.x.
  Inbox<std_msgs::Float64> scaling{ "corvid/speed_scaling" };
  sim.setSpeedSlider(0.5);
  EXPECT_TRUE(waitFor([&] { return scaling.size() > 0 && std::fabs(scaling.last().data - 0.5) < 1e-9; },
                      "corvid/speed_scaling to show the slider at 0.5"));
  sim.setSpeedSlider(1.0);
  // Once 0.5 has been seen, only a newer message can satisfy this, so a value from before the
  // slider moved cannot pass for the return to 1.
  EXPECT_TRUE(waitFor([&] { return scaling.size() > 0 && std::fabs(scaling.last().data - 1.0) < 1e-9; },
                      "corvid/speed_scaling back at 1"));
}

// Renamed joints: joint_states names them as configured, prefix included,
// and a goal built from it is taken.
TEST(RenamedJoints, JointStatesCarryTheConfiguredNamesAndAGoalFromThemRuns)
{
  Simulator sim{ controller("3.5") };
  XmlRpc::XmlRpcValue names;
  const std::vector<std::string> configured = { "j1", "j2", "j3", "j4", "j5", "j6" };
  // Assigning by integer index turns the empty XmlRpcValue into an array and grows it one element
  // at a time.
  for (size_t j = 0; j < configured.size(); ++j)
    names[static_cast<int>(j)] = configured[j];
  // Has to be set before the node starts, since the node reads its parameters once, at start-up.
  ros::param::set("/hardware_interface/joints", names);
  CorvidNode corvid{ sim.address(), { "_prefix:=left_" } };
  ASSERT_TRUE(corvid.started());
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  ASSERT_TRUE(waitFor([&] { return joints.size() > 0; }, "a message on joint_states"));
  const auto state = joints.last();
  // The parameter lives on the master and would outlast this node, renaming the joints of the next
  // one started there. The node has published by now, so it no longer needs it.
  ros::param::del("/hardware_interface/joints");
  EXPECT_EQ(state.name, std::vector<std::string>({ "left_j1", "left_j2", "left_j3", "left_j4", "left_j5", "left_j6" }));

  tessera_test::TrajectoryClient client{ "follow_joint_trajectory", false };
  ASSERT_TRUE(client.waitForServer(ros::Duration(10)));
  std::vector<double> target = state.position;
  for (double& q : target)
    q += 0.05;
  // Names and positions both come from the received message, so their orders match. The goal
  // starts at rest where the arm is and ends at rest 0.05 rad further on after 0.5 s.
  client.sendGoal(tessera_test::goalOf(state.name, { { state.position, std::vector<double>(6, 0.0), 0.0 },
                                                     { target, std::vector<double>(6, 0.0), 0.5 } }));
  ASSERT_TRUE(client.waitForResult(ros::Duration(20 * tessera_test::kTimeScale)));
  EXPECT_EQ(client.getState().state_, actionlib::SimpleClientGoalState::SUCCEEDED) << client.getState().getText();
}

TEST_P(StateTopics, SetIoThroughRosserviceAndURScriptReachTheController)
{
  Inbox<ur_msgs::IOStates> io{ "corvid/io_states" };
  auto call = tessera_e2e::rosTool({ "rosservice", "call", "corvid/set_io", "{fun: 1, pin: 3, state: 1.0}" });
  ASSERT_TRUE(call->wait(30s)) << call->output();
  EXPECT_EQ(call->exitCode(), 0) << call->output();
  EXPECT_NE(call->output().find("success: True"), std::string::npos) << call->output();
  // The simulator's own state shows that the command arrived; the wait after it shows that the
  // change comes back through the node's topic.
  EXPECT_TRUE(waitFor([&] { return (sim.digitalOutputs() & (1u << 3)) != 0; }, "the simulated output 3 on"));
  EXPECT_TRUE(waitFor([&] { return io.size() > 0 && io.last().digital_out_states.at(3).state; },
                      "corvid/io_states to show output 3 on"));

  ros::NodeHandle nh;
  ros::Publisher urscript = nh.advertise<std_msgs::String>("corvid/URScript", 1);
  // The publisher does not latch, so a script sent before the node has connected would be lost.
  ASSERT_TRUE(waitFor([&] { return urscript.getNumSubscribers() > 0; }, "the URScript subscription"));
  std_msgs::String script;
  script.data = "def e2e():\n  textmsg(\"through corvid\")\nend";
  urscript.publish(script);
  EXPECT_TRUE(waitFor([&] { return sim.receivedScript(Simulator::kRealtimePort, script.data); },
                      "the program on the realtime port"));
  // Receiving the text is not running it: the message appears only when the controller executes
  // the textmsg line.
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& t : sim.textMessages())
          if (t.text == "through corvid")
            return true;
        return false;
      },
      "the program to run on the controller"));
}

// A user's script on corvid/URScript runs on the simulated controller as on
// an arm: a movej moves it, and joint_states shows it there; one with a
// syntax error is refused with its line and column, and nothing moves.
TEST_P(StateTopics, URScriptMovejMovesTheArmAndOneWithASyntaxErrorIsRefused)
{
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  ros::NodeHandle nh;
  ros::Publisher urscript = nh.advertise<std_msgs::String>("corvid/URScript", 1);
  ASSERT_TRUE(waitFor([&] { return urscript.getNumSubscribers() > 0; }, "the URScript subscription"));
  // Kept to show after the refusal that the targets are exactly the same.
  const auto start = sim.targetPositions();

  std_msgs::String script;
  script.data = "movej([0.5, -1.5, 1.25, -1.375, -1.5625, 0.5], a=1.4 v=1.05)";
  urscript.publish(script);
  // Columns count from 1: the comma after a=1.4 is missing, and the v that follows the space is
  // the 54th character.
  const std::string refusal = "refused: line 1, column 54: expected ')' after the arguments of 'movej', found 'v'";
  // Waiting for the refusal first makes the comparison of positions below meaningful, as the
  // script has been dealt with by then.
  EXPECT_TRUE(sim.process().waitForOutput(refusal, 10s)) << sim.process().output();
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& e : sim.events())
          if (e.what == refusal)
            return true;
        return false;
      },
      "the refusal among the simulator's events"));
  EXPECT_EQ(sim.targetPositions(), start) << "nothing moved";

  // The same command with the comma in place.
  script.data = "movej([0.5, -1.5, 1.25, -1.375, -1.5625, 0.5], a=1.4, v=1.05)";
  urscript.publish(script);
  // Position and velocity of the base joint, found by name. Before any message it gives 0.0 and
  // 1.0, which meets neither half of the condition below.
  auto base = [&] {
    if (joints.size() == 0)
      return std::make_pair(0.0, 1.0);
    const sensor_msgs::JointState last = joints.last();
    const auto at = std::find(last.name.begin(), last.name.end(), "shoulder_pan_joint") - last.name.begin();
    return std::make_pair(last.position.at(at), last.velocity.at(at));
  };
  // The velocity is part of the condition so that an arm still moving close to 0.5 does not count
  // as arrived.
  EXPECT_TRUE(waitFor([&] { return std::fabs(base().first - 0.5) < 1e-3 && base().second == 0.0; },
                      "joint_states to show shoulder_pan_joint at rest at 0.5 rad"));
  EXPECT_TRUE(waitFor([&] { return !sim.programRunning(); }, "the movej to end"));
}

// Runs every StateTopics test once per generation, under names such as
// Generations/StateTopics.EveryTopicShowsTheSimulatedController/V1_8; RenamedJoints is a plain
// test and runs once.
INSTANTIATE_TEST_SUITE_P(Generations, StateTopics,
                         ::testing::Values(Generation{ "1.8", 10 }, Generation{ "3.3", 18 }, Generation{ "5.1", 18 }),
                         generationName);
