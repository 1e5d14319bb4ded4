// The corvid executable on a network that fails for a while, in the test's
// own network namespace: the controller is found again soon after the link
// returns; a robot program whose link fails mid-goal neither lunges nor runs
// on unobserved, and the goal's result says what the robot did.
#include <gtest/gtest.h>

#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "node_watch.h"
#include "outage.h"
#include "private_network.h"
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
TEST(Outage, JointStatesReturnWithinSecondsOfTheLinkAfterAMinuteWithoutIt)
{
  if (!tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "an outage of the network needs a network namespace of the test's own (run as root)";
  Simulator sim;
  CorvidNode node(sim.address());
  Inbox<sensor_msgs::JointState> joints("joint_states", 1000);
  ASSERT_TRUE(node.started()) << node.output();
  ASSERT_TRUE(flowing(joints, 20, "joint_states")) << node.output();

  // A minute is long enough for every back-off and every connection
  // attempt begun during the outage to be at its longest when it ends.
  const std::optional<double> back = tessera_e2e::secondsFromHealToJointStates(sim, joints, 60s, 30s);
  ASSERT_TRUE(back) << "no joint_states within 30 s of the link's return\n" << node.output();
  std::cout << "joint_states " << *back << " s after the link returned" << std::endl;
  EXPECT_LE(*back, 2.0 * tessera_test::kTimeScale) << node.output();
}

// A goal from rest to rest of `move` rad on every joint in `seconds`: the
// cubic's peak speed is 1.5 times the mean.
struct RestToRest
{
  double move = 0.3;
  double seconds = 6.0;
  double peak() const
  {
    return 1.5 * move / seconds;
  }
};

void sendRestToRest(tessera_test::Simulator& sim, tessera_test::TrajectoryClient& goals, const RestToRest& r)
{
  const tessera_test::SimJoints from = sim.targetPositions();
  tessera_test::GoalPoint end{ {}, std::vector<double>(6, 0.0), r.seconds };
  for (size_t j = 0; j < 6; ++j)
    end.positions.push_back(from[j] + r.move);
  goals.sendGoal(tessera_test::goalOf(tessera_test::defaultJointNames(), { end }));
}

// The fastest joint's speed over one servoj, the worst over the goal: each
// servoj the programs give takes one control period.
double worstServojSpeed(const std::vector<tessera_test::SimPose>& servos, double servoj_time = 0.008)
{
  double worst = 0.0;
  for (size_t k = 1; k < servos.size(); ++k)
    for (size_t j = 0; j < 6; ++j)
      worst = std::max(worst, std::fabs(servos[k].q[j] - servos[k - 1].q[j]) / servoj_time);
  return worst;
}

// The program braked, and the arm came to rest from the speed it had at the
// node's stop deceleration (6 rad/s²): no further than v²/(2a), and a
// little for the arm's grid.
void expectBrakedWithinTheStoppingDistance(tessera_test::Simulator& sim)
{
  const auto brakes = sim.brakes();
  ASSERT_FALSE(brakes.empty()) << "the program braked";
  const tessera_test::SimJoints rest = sim.targetPositions();
  for (size_t j = 0; j < 6; ++j)
    EXPECT_LE(std::fabs(rest[j] - brakes.front().q[j]), brakes.front().qd[j] * brakes.front().qd[j] / (2 * 6.0) + 1e-4)
        << "joint " << j << " from " << brakes.front().qd[j] << " rad/s";
}

// The low-bandwidth program's link failing once it holds every waypoint of
// a 6 s segment: the host silent to it for 3 s (its reverse connection
// dropping everything, the realtime port healthy), 5 % of the reverse
// connection's packets lost for the rest of the goal, or the whole link to
// the controller gone for 2 s. Silence brakes the arm within the program's
// host silence limit; a lossy link that still carries the heartbeats does
// not; either way the result says what the robot did, and nothing runs once
// the link is back.
struct WaypointLinkFault
{
  const char* name;
  int loss_percent;                 // of the packets on the reverse connection
  std::chrono::milliseconds lasts;  // 0: until the goal ends
  bool whole_link = false;          // every port of the controller, not only the reverse connection
};

void PrintTo(const WaypointLinkFault& fault, std::ostream* os)
{
  *os << fault.name;
}

class FailingWaypointLink : public ::testing::TestWithParam<WaypointLinkFault>
{
};

TEST_P(FailingWaypointLink, ArmStopsOrRunsToItsEndAsTheResultSays)
{
  if (!tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "packet loss needs a network namespace of the test's own (run as root)";
  const WaypointLinkFault& fault = GetParam();
  Simulator sim;
  CorvidNode node(sim.address(), { "_use_lowbandwidth_trajectory_follower:=true" });
  Inbox<sensor_msgs::JointState> joints("joint_states", 1000);
  tessera_test::TrajectoryClient goals("follow_joint_trajectory", false);
  ASSERT_TRUE(node.started()) << node.output();
  ASSERT_TRUE(flowing(joints, 20, "joint_states")) << node.output();
  ASSERT_TRUE(goals.waitForServer(ros::Duration(20))) << node.output();

  const RestToRest goal;
  sendRestToRest(sim, goals, goal);
  // The start, the end and the sentinel that says there is no more; then a
  // second of the segment.
  ASSERT_TRUE(waitFor([&] { return sim.waypointAnswers().size() >= 3 && sim.servos().size() > 125; },
                      "every waypoint served and a second of the goal"))
      << node.output();

  auto drop = [&](bool on) {
    if (fault.whole_link)
      tessera_test::dropTrafficOf(sim.address(), on);
    else
      tessera_test::dropTrafficOfPort(node.reversePort(), fault.loss_percent, on);
  };
  drop(true);
  if (fault.lasts.count() > 0)
    std::this_thread::sleep_for(fault.lasts);
  else
    goals.waitForResult(ros::Duration(15 * tessera_test::kTimeScale));
  drop(false);
  const double healed = Simulator::now();
  ASSERT_TRUE(goals.waitForResult(ros::Duration(15 * tessera_test::kTimeScale))) << node.output();
  const std::string text = goals.getState().getText();
  std::cout << "result: " << goals.getState().toString() << ": " << text << std::endl;
  EXPECT_EQ(text.find("Connection to robot was lost"), std::string::npos) << "the program did not go away: " << text;
  EXPECT_TRUE(waitFor([&] { return !sim.programRunning(); }, "the program to end")) << node.output();

  const auto servos = sim.servos();
  const double worst = worstServojSpeed(servos);
  std::cout << "worst servoj step " << worst << " rad/s against a planned peak of " << goal.peak() << " rad/s"
            << std::endl;
  // The program interpolates by itself and holds its place while a
  // waypoint is late: its steps are the path's.
  EXPECT_LE(worst, 1.25 * goal.peak()) << "the arm lunged";

  const auto said = sim.textMessages();
  const bool braked = std::any_of(said.begin(), said.end(), [](const tessera_test::SimText& t) {
    return t.text == "Braking: nothing came from the host in time.";
  });
  if (fault.loss_percent == 100)
  {
    EXPECT_TRUE(braked) << "a silent host brakes the arm";
    EXPECT_EQ(goals.getState().state_, actionlib::SimpleClientGoalState::ABORTED) << text << "\n" << node.output();
    // The program's words, or the host's of the link that went silent for
    // as long as the program waits; cut off from the controller, the node
    // sees its state go stale first.
    EXPECT_TRUE(text.find("nothing came from the host, braked") != std::string::npos ||
                text.find("the program brakes the arm and ends") != std::string::npos ||
                (fault.whole_link && text.find("Robot state is stale") != std::string::npos))
        << text;
    ASSERT_FALSE(servos.empty());
    EXPECT_LT(servos.back().t, healed) << "nothing ran once the link was back";
  }
  else if (braked)
  {
    // Heartbeats held up past the silence limit by retransmissions: the
    // program's own words, or the host's of the silent link.
    EXPECT_EQ(goals.getState().state_, actionlib::SimpleClientGoalState::ABORTED) << text;
    EXPECT_TRUE(text.find("nothing came from the host, braked") != std::string::npos ||
                text.find("the program brakes the arm and ends") != std::string::npos)
        << text;
  }
  else
  {
    EXPECT_EQ(goals.getState().state_, actionlib::SimpleClientGoalState::SUCCEEDED) << text << "\n" << node.output();
  }
  if (braked)
    expectBrakedWithinTheStoppingDistance(sim);

  if (fault.whole_link)
  {
    // The goal ended while the controller was out of reach: the stop was
    // owed until its robot mode data showed the program gone.
    EXPECT_TRUE(
        waitFor([&] { return node.output().find("The stop owed to the controller is paid") != std::string::npos; },
                "the owed stop paid"))
        << node.output();
    EXPECT_NE(node.output().find("a stopj is owed"), std::string::npos);
  }
}

// The servo stream's link failing mid-goal: held up for 200 ms, as a
// retransmission holds a TCP stream, losing 5 % of its packets from then
// on, or the whole link to the controller gone for 2 s. The program brakes when a servoj period passes without a
// setpoint and does not chase the setpoints that arrive after, which lie where only a lunge would get the arm. It ends,
// and the goal with it.
struct StreamFault
{
  const char* name;
  int loss_percent;                 // of the packets on the reverse connection
  std::chrono::milliseconds lasts;  // 0: until the goal ends
  bool whole_link = false;          // every port of the controller, not only the reverse connection
  const char* says = nullptr;       // the result's text holds this
};

void PrintTo(const StreamFault& fault, std::ostream* os)
{
  *os << fault.name;
}

class FailingServoStream : public ::testing::TestWithParam<StreamFault>
{
};

TEST_P(FailingServoStream, ArmBrakesWithoutALungeAndTheGoalSaysSo)
{
  if (!tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "holding the stream's packets needs a network namespace of the test's own (run as root)";
  const StreamFault& fault = GetParam();
  Simulator sim;
  CorvidNode node(sim.address());
  Inbox<sensor_msgs::JointState> joints("joint_states", 1000);
  tessera_test::TrajectoryClient goals("follow_joint_trajectory", false);
  ASSERT_TRUE(node.started()) << node.output();
  ASSERT_TRUE(flowing(joints, 20, "joint_states")) << node.output();
  ASSERT_TRUE(goals.waitForServer(ros::Duration(20))) << node.output();

  const RestToRest goal;
  const double peak = goal.peak();
  sendRestToRest(sim, goals, goal);
  ASSERT_TRUE(waitFor([&] { return sim.servos().size() > 250; }, "two seconds of the goal")) << node.output();

  auto drop = [&](bool on) {
    if (fault.whole_link)
      tessera_test::dropTrafficOf(sim.address(), on);
    else
      tessera_test::dropTrafficOfPort(node.reversePort(), fault.loss_percent, on);
  };
  drop(true);
  if (fault.lasts.count() > 0)
    std::this_thread::sleep_for(fault.lasts);
  else
    goals.waitForResult(ros::Duration(10 * tessera_test::kTimeScale));
  drop(false);
  const double healed = Simulator::now();
  const bool ended = goals.waitForResult(ros::Duration(10 * tessera_test::kTimeScale));
  ASSERT_TRUE(ended) << node.output();
  const std::string text = goals.getState().getText();
  std::cout << "result: " << goals.getState().toString() << ": " << text << std::endl;
  EXPECT_EQ(goals.getState().state_, actionlib::SimpleClientGoalState::ABORTED) << text << "\n" << node.output();
  // Cut off from the controller, the node may first see its state go stale.
  EXPECT_TRUE(text.find("no setpoint for 32 ms, braked") != std::string::npos ||
              text.find("Connection to robot was lost") != std::string::npos ||
              (fault.whole_link && text.find("Robot state is stale") != std::string::npos))
      << text;
  // What the link went through is named: the robot stopped acknowledging
  // the stream, and where the stall went on while the realtime port stayed
  // up, the controller's own target showed the arm stopped short of the
  // path (a brake at 5 % loss ends the goal sooner than a stall spell).
  EXPECT_NE(text.find(" bytes unacknowledged"), std::string::npos) << text;
  if (!fault.whole_link && fault.lasts.count() > 0)
  {
    EXPECT_NE(text.find("the controller's target stalled or braked for"), std::string::npos) << text;
  }
  if (fault.says)
  {
    EXPECT_NE(text.find(fault.says), std::string::npos) << text;
  }
  EXPECT_TRUE(waitFor([&] { return !sim.programRunning(); }, "the program to end")) << node.output();

  // Each servoj takes one period: a step of more than the path allows in
  // one (2.5 times its peak, for setpoints a loaded machine bunches) is a
  // lunge.
  const auto servos = sim.servos();
  ASSERT_GT(servos.size(), 250u);
  const double worst = worstServojSpeed(servos);
  std::cout << "worst servoj step " << worst << " rad/s against a planned peak of " << peak << " rad/s" << std::endl;
  EXPECT_LE(worst, 2.5 * peak) << "the arm lunged";
  EXPECT_LT(servos.back().t, healed) << "nothing ran once the link was back";
  expectBrakedWithinTheStoppingDistance(sim);
  if (fault.whole_link)
  {
    // The goal ended while the controller was out of reach: the stop was
    // owed until its robot mode data showed the program gone.
    EXPECT_TRUE(
        waitFor([&] { return node.output().find("The stop owed to the controller is paid") != std::string::npos; },
                "the owed stop paid"))
        << node.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingServoStream,
                         ::testing::Values(StreamFault{ "Stall200ms", 100, 200ms },
                                           StreamFault{ "FivePercentLoss", 5, 0ms },
                                           StreamFault{ "Partition2s", 100, 2000ms, true },
                                           // Past receive_timeout (1 s): the program's last words
                                           // cannot come, and the node's setpoints time out.
                                           StreamFault{ "ReverseLinkGone2s", 100, 2000ms, false,
                                                        "Connection to robot was lost: timed out, the robot "
                                                        "acknowledged nothing for 1.000 s (receive_timeout)" }),
                         [](const ::testing::TestParamInfo<StreamFault>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Faults, FailingWaypointLink,
                         ::testing::Values(WaypointLinkFault{ "SilentFor3s", 100, 3000ms },
                                           WaypointLinkFault{ "FivePercentLoss", 5, 0ms },
                                           WaypointLinkFault{ "Partition2s", 100, 2000ms, true }),
                         [](const ::testing::TestParamInfo<WaypointLinkFault>& info) { return info.param.name; });
}  // namespace
