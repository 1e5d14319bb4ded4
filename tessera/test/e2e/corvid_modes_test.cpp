// The corvid executable in each of its operating modes, against the
// simulated controller, driven through actionlib, roscpp and tf as any ROS
// user would: the servo follower, the low-bandwidth follower and ros_control.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <std_msgs/String.h>
#include <tf/transform_listener.h>
#include <ur_msgs/SetIO.h>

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
using tessera_test::TrajectoryClient;
using tessera_test::waitFor;
using GoalState = actionlib::SimpleClientGoalState;
using Joints = std::array<double, 6>;

namespace
{
const std::vector<std::string>& JOINTS = tessera_test::defaultJointNames();
// The order in which goals name the controller's joints.
const std::vector<size_t> SHUFFLE = { 3, 5, 0, 4, 2, 1 };

SimulatorOptions controller(const std::string& version)
{
  SimulatorOptions options;
  options.version = version;
  return options;
}

// Goal points are given in controller order and sent in shuffled order.
control_msgs::FollowJointTrajectoryGoal shuffledGoal(const std::vector<Joints>& positions,
                                                     const std::vector<Joints>& velocities,
                                                     const std::vector<double>& times)
{
  return tessera_test::shuffledGoalOf(JOINTS, SHUFFLE, positions, velocities, times);
}

// `base` moved by `scale` * 0.05 rad * (joint index + 1).
Joints moved(const Joints& base, double scale)
{
  Joints q;
  for (size_t j = 0; j < 6; ++j)
    q[j] = base[j] + scale * 0.05 * static_cast<double>(j + 1);
  return q;
}

// The joint positions of a joint_states message in controller order.
bool controllerOrder(const sensor_msgs::JointState& msg, Joints& q)
{
  if (msg.name.size() != msg.position.size())
    return false;
  for (size_t j = 0; j < 6; ++j)
  {
    auto at = std::find(msg.name.begin(), msg.name.end(), JOINTS[j]);
    if (at == msg.name.end())
      return false;
    q[j] = msg.position[static_cast<size_t>(at - msg.name.begin())];
  }
  return true;
}

bool near(const Joints& a, const Joints& b, double tolerance)
{
  for (size_t j = 0; j < 6; ++j)
  {
    if (std::fabs(a[j] - b[j]) > tolerance)
      return false;
  }
  return true;
}

std::string text(const Joints& q)
{
  std::string s;
  for (double v : q)
    s += std::to_string(v) + " ";
  return s;
}

struct FollowerMode
{
  const char* name;
  std::string version;  // of the simulated controller
  std::vector<std::string> params;
  bool servo;
};

// Where the low-bandwidth program stops (its default final-position tolerance),
// plus the simulated encoders' offset.
constexpr double kReached = 0.011;

class FollowerModes : public ::testing::TestWithParam<FollowerMode>
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(corvid.started());
    ASSERT_TRUE(client.waitForServer(ros::Duration(20))) << corvid.output();
    ASSERT_TRUE(waitFor([&] { return joints.size() > 0; }, "joint_states"));
  }

  // Where the arm is, as joint_states tells.
  Joints current()
  {
    Joints q{};
    EXPECT_TRUE(controllerOrder(joints.last(), q));
    return q;
  }

  // The goal's end: state, code and text.
  void expectEnd(GoalState::StateEnum state, int code, const std::string& error,
                 ros::Duration within = ros::Duration(20))
  {
    ASSERT_TRUE(client.waitForResult(within)) << "the goal never ended\n" << corvid.output();
    EXPECT_EQ(client.getState().state_, state) << client.getState().toString() << ": " << client.getState().getText();
    ASSERT_TRUE(client.getResult());
    EXPECT_EQ(client.getResult()->error_code, code);
    EXPECT_EQ(client.getResult()->error_string, error);
  }

  // Waits until the robot program follows the goal sent after the last sim.clear().
  ::testing::AssertionResult following()
  {
    if (GetParam().servo)
      return waitFor([&] { return sim.setpoints().size() > 5; }, "setpoints to reach the robot");
    return waitFor([&] { return sim.waypointAnswers().size() >= 2; }, "waypoints to reach the robot");
  }

  // Two robot_status messages with the stop released: the robot state watch,
  // which sees each state packet after the status publisher, has seen the
  // first of them.
  ::testing::AssertionResult released()
  {
    status.clear();
    return waitFor(
        [&] {
          auto all = status.messages();
          return std::count_if(all.begin(), all.end(), [](const industrial_msgs::RobotStatus& s) {
                   return s.e_stopped.val == 0 && s.motion_possible.val == 1;
                 }) >= 2;
        },
        "the robot to run again");
  }

  Simulator sim{ controller(GetParam().version) };
  CorvidNode corvid{ sim.address(), GetParam().params };
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
  TrajectoryClient client{ "follow_joint_trajectory", false };
};

void PrintTo(const FollowerMode& mode, std::ostream* os)
{
  *os << mode.name << " on " << mode.version;
}

std::string modeName(const ::testing::TestParamInfo<FollowerMode>& info)
{
  return info.param.name;
}
}  // namespace

TEST_P(FollowerModes, ShuffledThreePointGoalSucceedsWithTheArmOnItsLastPoint)
{
  const Joints base = current();
  const Joints q1 = moved(base, 1), q2 = moved(base, 2), q3 = moved(base, 3), zero{};
  Joints v2;
  for (size_t j = 0; j < 6; ++j)
    v2[j] = (q3[j] - q1[j]) / 1.0;
  // No point at time 0: the node starts from where the realtime stream says the arm is.
  sim.clear();
  client.sendGoal(shuffledGoal({ q1, q2, q3 }, { zero, v2, zero }, { 0.5, 1.0, 1.5 }));
  expectEnd(GoalState::SUCCEEDED, 0, "");

  // Success means the realtime stream showed the arm at the last point, at
  // rest, within the goal tolerance (0.01 rad); the servo follower's last
  // setpoint is the last point itself.
  if (GetParam().servo)
  {
    const auto setpoints = sim.setpoints();
    ASSERT_FALSE(setpoints.empty());
    EXPECT_TRUE(near(setpoints.back().q, q3, 1e-6))
        << "the last setpoint is at " << text(setpoints.back().q) << "\nnot at " << text(q3);
  }
  const auto actual = sim.jointPositions();
  EXPECT_TRUE(near(actual, q3, kReached)) << "the arm is at " << text(actual) << "\nnot at " << text(q3);

  // joint_states shows the arm where the controller has it, at rest.
  EXPECT_TRUE(waitFor(
      [&] {
        Joints q;
        return controllerOrder(joints.last(), q) && near(q, sim.jointPositions(), 1e-6);
      },
      "joint_states to agree with the controller"))
      << text(current()) << "\n"
      << text(sim.jointPositions());
  EXPECT_TRUE(corvid.process().outputContains("Trajectory without t0 recieved, inserting t0 at currrent position"));
}

TEST_P(FollowerModes, EmergencyStopAbortsTheRunningGoalAndRefusesNewOnes)
{
  const Joints base = current(), zero{};
  sim.clear();
  client.sendGoal(shuffledGoal({ base, moved(base, 4) }, { zero, zero }, { 0.0, 10.0 }));
  ASSERT_TRUE(following());

  sim.setEmergencyStop(true);
  EXPECT_TRUE(waitFor([&] { return status.size() > 0 && status.last().e_stopped.val == 1; },
                      "robot_status to show the emergency stop"));
  expectEnd(GoalState::ABORTED, -100, "Robot safety stop: emergency stop");
  EXPECT_EQ(client.getState().getText(), "Robot safety stop: emergency stop");

  client.sendGoal(shuffledGoal({ current(), moved(current(), 1) }, { zero, zero }, { 0.0, 0.5 }));
  expectEnd(GoalState::REJECTED, -100, "Robot is emergency stopped");

  // URScript at 50 messages a second while stopped, for a second: a few
  // lines, not two a message.
  ros::NodeHandle nh;
  ros::Publisher urscript = nh.advertise<std_msgs::String>("corvid/URScript", 100);
  ASSERT_TRUE(waitFor([&] { return urscript.getNumSubscribers() > 0; }, "the URScript subscription"));
  std_msgs::String script;
  script.data = "textmsg(\"while stopped\")";
  ros::Rate rate(50);
  for (int i = 0; i < 50; ++i, rate.sleep())
    urscript.publish(script);
  ASSERT_TRUE(waitFor([&] { return corvid.process().countInOutput("]: Robot is emergency stopped") > 0; },
                      "the refusal in the log"));
  EXPECT_LE(corvid.process().countInOutput("]: Robot is emergency stopped"), 3u) << corvid.output();
  EXPECT_LE(corvid.process().countInOutput("]: Message received"), 3u) << corvid.output();
  EXPECT_FALSE(sim.receivedScriptContaining(Simulator::kRealtimePort, "while stopped"));

  sim.setEmergencyStop(false);
  ASSERT_TRUE(released());
  client.sendGoal(shuffledGoal({ current(), moved(current(), 1) }, { zero, zero }, { 0.0, 0.5 }));
  expectEnd(GoalState::SUCCEEDED, 0, "");
  // The stop and its end, once each, however many state messages repeat them.
  EXPECT_EQ(corvid.process().countInOutput("]: Robot emergency stopped: "), 1u) << corvid.output();
  EXPECT_EQ(corvid.process().countInOutput("]: Robot emergency stop released"), 1u) << corvid.output();
}

// Ctrl-C while the base moves at 1.5 rad/s: the goal ends, and the arm comes
// to rest at the node's stop acceleration (6 rad/s²) within v²/(2a) and a
// reaction's travel, on the goal's path, before the node exits.
TEST_P(FollowerModes, CtrlCAtSpeedStopsTheArmWithinItsStoppingDistance)
{
  const Joints base = sim.targetPositions(), zero{};
  Joints far = base;
  far[0] += base[0] > 0 ? -3.0 : 3.0;  // 1.5 rad/s at the middle
  client.sendGoal(shuffledGoal({ base, far }, { zero, zero }, { 0.0, 3.0 }));
  ASSERT_TRUE(following());
  ASSERT_TRUE(waitFor([&] { return std::fabs(sim.jointVelocities()[0]) >= 1.45; }, "the base at 1.45 rad/s", 5s));
  const double at = sim.targetPositions()[0];
  const double speed = std::fabs(sim.jointVelocities()[0]);
  EXPECT_EQ(corvid.interrupt(), 0) << corvid.output();
  ASSERT_TRUE(client.waitForResult(ros::Duration(5))) << "the goal never ended";
  EXPECT_EQ(client.getResult()->error_string, "The node is shutting down");
  ASSERT_TRUE(waitFor([&] { return std::fabs(sim.jointVelocities()[0]) < 1e-6; }, "the arm to come to rest"));
  const Joints rest = sim.targetPositions();
  const double travel = std::fabs(rest[0] - at), floor = speed * speed / (2 * 6.0);
  std::printf("[ stop     ] %s, Ctrl-C: %.3f rad at %.3f rad/s (v^2/2a %.3f rad)\n", GetParam().name, travel, speed,
              floor);
  EXPECT_LT(travel, floor + 0.06 * speed * tessera_test::kTimeScale) << "from " << speed << " rad/s";
  EXPECT_LT(travel, 0.3 * tessera_test::kTimeScale);
  EXPECT_GT(travel, 0.5 * floor) << "far harder than the stop acceleration";
  for (size_t j = 1; j < 6; ++j)
    EXPECT_NEAR(rest[j], base[j], 1e-3) << "joint " << j << ", which the goal does not move, stays";
}

INSTANTIATE_TEST_SUITE_P(Modes, FollowerModes,
                         ::testing::Values(FollowerMode{ "ServoFollower", "3.5", {}, true },
                                           FollowerMode{ "LowBandwidthFollower",
                                                         "3.3",
                                                         { "_use_lowbandwidth_trajectory_follower:=true" },
                                                         false }),
                         modeName);

// ros_control mode on a 1.x controller, with the low-bandwidth follower asked
// for as well: the follower choice has no effect there (that follower would
// end the node on a 1.x controller).
TEST(RosControlMode, NoActionNoJointStatesButTemperaturesIoAndURScript)
{
  Simulator sim{ controller("1.8") };
  CorvidNode corvid{ sim.address(), { "_use_ros_control:=true", "_use_lowbandwidth_trajectory_follower:=true" } };
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<geometry_msgs::WrenchStamped> wrench{ "wrench" };
  Inbox<geometry_msgs::TwistStamped> tool_velocity{ "tool_velocity" };
  Inbox<sensor_msgs::Temperature> temperatures{ "joint_temperature" };
  tf::TransformListener tf_listener;
  ASSERT_TRUE(corvid.started());
  EXPECT_TRUE(corvid.process().outputContains("ROS control enabled"));

  ASSERT_TRUE(waitFor([&] { return joints.connected() && wrench.connected() && tool_velocity.connected(); },
                      "the realtime topics to be linked"));
  temperatures.clear();
  ASSERT_TRUE(waitFor([&] { return temperatures.size() >= 120; }, "twenty packets' worth of joint temperatures"));
  std::vector<std::string> frames;
  for (const auto& t : temperatures.messages())
    frames.push_back(t.header.frame_id);
  for (const auto& name : JOINTS)
    EXPECT_NE(std::find(frames.begin(), frames.end(), name), frames.end()) << "a temperature of " << name;
  EXPECT_EQ(joints.size(), 0u) << "joint_states is silent";
  EXPECT_EQ(wrench.size(), 0u) << "wrench is silent";
  EXPECT_EQ(tool_velocity.size(), 0u) << "tool_velocity is silent";
  EXPECT_FALSE(tf_listener.canTransform("base_link", "tool0_controller", ros::Time(0))) << "no tool pose on tf";

  ros::master::V_TopicInfo topics;
  ASSERT_TRUE(ros::master::getTopics(topics));
  for (const auto& t : topics)
    EXPECT_EQ(t.name.find("follow_joint_trajectory"), std::string::npos) << "no action server: " << t.name;

  ur_msgs::SetIO set_io;
  set_io.request.fun = 1;
  set_io.request.pin = 3;
  set_io.request.state = 1.0f;
  ASSERT_TRUE(ros::service::waitForService("corvid/set_io", 10000));
  ASSERT_TRUE(ros::service::call("corvid/set_io", set_io));
  EXPECT_TRUE(set_io.response.success);
  EXPECT_TRUE(waitFor([&] { return (sim.digitalOutputs() & (1u << 3)) != 0; }, "digital output 3 on"));

  ros::NodeHandle nh;
  ros::Publisher urscript = nh.advertise<std_msgs::String>("corvid/URScript", 1);
  ASSERT_TRUE(waitFor([&] { return urscript.getNumSubscribers() > 0; }, "the URScript subscription"));
  std_msgs::String script;
  script.data = "textmsg(\"from ros_control mode\")";
  urscript.publish(script);
  EXPECT_TRUE(waitFor([&] { return sim.receivedScript(Simulator::kRealtimePort, script.data); },
                      "the script on the realtime port"));

  EXPECT_EQ(corvid.interrupt(), 0) << corvid.output();
  EXPECT_TRUE(corvid.process().outputContains("Pipelines shutdown complete")) << corvid.output();
}
