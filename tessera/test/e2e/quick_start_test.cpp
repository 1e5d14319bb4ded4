// The README's quick start, as a new user runs it: the launch file that
// starts the simulator and the node, a look at the state with rostopic, and
// the example client moving the simulated arm. The launch runs against this
// test's own rosmaster, on an address and reverse port of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include "corvid_node.h"
#include "inbox.h"
#include "loopback.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::rosTool;
using tessera_test::Inbox;
using tessera_test::waitFor;

namespace
{
const std::vector<std::string> JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                          "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

// The one-shot command's output, once it has ended by itself.
::testing::AssertionResult ranToTheEnd(tessera_test::Process& tool, std::chrono::seconds within)
{
  if (!tool.wait(within))
    return ::testing::AssertionFailure() << "still running after " << within.count() << " s:\n" << tool.output();
  if (tool.exitCode() != 0)
    return ::testing::AssertionFailure() << "exit status " << tool.exitCode() << ":\n" << tool.output();
  return ::testing::AssertionSuccess();
}

double position(const sensor_msgs::JointState& msg, const std::string& joint)
{
  auto at = std::find(msg.name.begin(), msg.name.end(), joint);
  return at == msg.name.end() || msg.position.size() != msg.name.size() ?
             NAN :
             msg.position[static_cast<size_t>(at - msg.name.begin())];
}
}  // namespace

TEST(QuickStart, SimulatorLaunchAndExampleClientDriveTheArm)
{
  std::vector<std::string> command = { "roslaunch", "tessera", "corvid_sim.launch",
                                       "sim_address:=" + tessera_test::freeLoopbackAddress(),
                                       "reverse_port:=" + std::to_string(tessera_test::freePort()) };
  // The README's command as it stands, but for a sanitizer build, whose
  // threads are held back far longer than a release build's.
  if (tessera_test::kTimeScale > 1)
    for (const std::string& setting : { "goal_time:=" + std::to_string(5 * tessera_test::kTimeScale),
                                        "realtime_max_age:=" + std::to_string(0.1 * tessera_test::kTimeScale) })
      command.push_back(setting);
  auto launch = rosTool(command);
  Inbox<sensor_msgs::JointState> joints{ "joint_states", 1000 };

  // The README's look at the simulated controller, and an output switched on.
  struct Command
  {
    std::vector<std::string> command;
    std::string shows;
  };
  const std::vector<Command> commands = {
    { { "rostopic", "echo", "-n", "1", "joint_states" }, "- shoulder_pan_joint" },
    { { "rostopic", "echo", "-n", "1", "corvid/io_states" }, "digital_in_states:" },
    { { "rostopic", "echo", "-n", "1", "corvid/robot_status" }, "motion_possible: \n  val: 1" },
    { { "rosservice", "call", "corvid/set_io", "{fun: 1, pin: 3, state: 1.0}" }, "success: True" },
  };
  for (const auto& c : commands)
  {
    auto tool = rosTool(c.command);
    ASSERT_TRUE(ranToTheEnd(*tool, 60s)) << launch->output();
    EXPECT_NE(tool->output().find(c.shows), std::string::npos) << tool->output();
  }

  ASSERT_TRUE(waitFor([&] { return joints.size() > 0; }, "joint_states in this test"));
  std::array<double, 6> start;
  for (size_t j = 0; j < 6; ++j)
    start[j] = position(joints.last(), JOINTS[j]);

  // +0.2 rad on every joint over 3 s, and back over 3 s more, watched on the
  // action's feedback topic.
  auto feedback = rosTool({ "rostopic", "echo", "-n", "3", "follow_joint_trajectory/feedback" });
  ASSERT_TRUE(waitFor(
      [&] {
        ros::master::V_TopicInfo topics;
        ros::master::getTopics(topics);
        return std::any_of(topics.begin(), topics.end(),
                           [](const auto& t) { return t.name == "/follow_joint_trajectory/feedback"; });
      },
      "the feedback topic"));
  auto client = rosTool({ "/usr/bin/python3", TESSERA_SEND_TRAJECTORY });
  ASSERT_TRUE(ranToTheEnd(*client, 60s)) << launch->output();
  EXPECT_NE(client->output().find("state: SUCCEEDED, error_code: 0, error_string: ''"), std::string::npos)
      << client->output();
  ASSERT_TRUE(ranToTheEnd(*feedback, 10s));
  for (const std::string shows :
       { "joint_names: \n    - shoulder_pan_joint\n    - shoulder_lift_joint\n", "desired: \n    positions: [",
         "actual: \n    positions: [", "error: \n    positions: [", "    velocities: [" })
    EXPECT_NE(feedback->output().find(shows), std::string::npos) << shows << "\n" << feedback->output();

  const auto seen = joints.messages();
  for (size_t j = 0; j < 6; ++j)
  {
    double farthest = 0;
    for (const auto& msg : seen)
      farthest = std::max(farthest, position(msg, JOINTS[j]) - start[j]);
    EXPECT_NEAR(farthest, 0.2, 0.011) << JOINTS[j] << " went out by 0.2 rad";
  }
  ASSERT_TRUE(waitFor(
      [&] {
        auto last = joints.last();
        for (size_t j = 0; j < 6; ++j)
          if (!(std::fabs(position(last, JOINTS[j]) - start[j]) < 0.011))
            return false;
        return true;
      },
      "the arm back where it started"));

  // Ctrl-C in the launch terminal ends the simulator and the node.
  launch->stop(SIGINT, 30s);
  EXPECT_EQ(launch->exitCode(), 0) << launch->output();
  EXPECT_NE(launch->output().find("Pipelines shutdown complete"), std::string::npos) << launch->output();
}
