// The controller's dashboard through the corvid executable, called with
// ROS service clients and rosservice, against the simulated controller:
// bringing the arm up from power off, unlocking a protective stop, an
// emergency stop that stays, the commands each generation lacks, a
// controller without a dashboard and a dashboard that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <std_srvs/Trigger.h>
#include <tessera_msgs/DashboardCommand.h>
#include <ur_msgs/SetIO.h>

#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_test::Inbox;
using tessera_test::kTimeScale;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::TrajectoryClient;
using tessera_test::waitFor;
using GoalState = actionlib::SimpleClientGoalState;

namespace
{
// Relative names, so they resolve in the test node's own namespace. The trailing slash lets
// callers append a bare service name.
const std::string SERVICES = "corvid/dashboard/";

SimulatorOptions controller(const std::string& version, std::vector<std::string> args)
{
  SimulatorOptions options;
  options.version = version;
  options.extra_args = std::move(args);
  return options;
}

// The node's parameters with the dashboard's answer time-out, unless `seconds` is 0.
std::vector<std::string> withAnswerTimeout(std::vector<std::string> params, double seconds)
{
  // The time-out is stretched by the same factor as the test's own waits, so the two keep their
  // proportion on a slow machine. Without a positive value the node runs on its own setting.
  if (seconds > 0)
    params.push_back("_dashboard_timeout:=" + std::to_string(seconds * kTimeScale));
  return params;
}

bool contains(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}

// A simulated controller, the node against it, and the clients a user has.
struct Rig
{
  // `sim_args` go to the simulator and `params` to the node. The node's initialiser calls
  // sim.address(), so the simulator has to exist by then; the member order below sees to that.
  explicit Rig(const std::string& version, std::vector<std::string> sim_args = {}, std::vector<std::string> params = {},
               double answer_timeout = 2.0)
    : sim(controller(version, std::move(sim_args))), corvid(sim.address(), withAnswerTimeout(params, answer_timeout))
  {
  }

  ::testing::AssertionResult ready()
  {
    // The checks run in the order the node comes up, and each failure carries the node's output.
    // Call this before the other helpers.
    if (!corvid.started())
      return ::testing::AssertionFailure() << "the node did not start\n" << corvid.output();
    if (!ros::service::waitForService(SERVICES + "command", ros::Duration(20 * kTimeScale)))
      return ::testing::AssertionFailure() << "no dashboard services\n" << corvid.output();
    if (!client.waitForServer(ros::Duration(20 * kTimeScale)))
      return ::testing::AssertionFailure() << "no action server\n" << corvid.output();
    // move() starts from the last joint_states message, so at least one must have arrived.
    return waitFor([&] { return joints.size() > 0; }, "joint_states");
  }

  // Blocks until the node answers. A call that fails in transport records a test failure and
  // returns a default response, with success false and an empty message. Inside a polling waitFor
  // such a failure stays recorded even if a later poll succeeds; a plain refusal by the node does
  // not count as one.
  std_srvs::TriggerResponse trigger(const std::string& name)
  {
    std_srvs::Trigger srv;
    EXPECT_TRUE(ros::service::call(SERVICES + name, srv)) << name << "\n" << corvid.output();
    return srv.response;
  }

  // As trigger(), for services that take an argument; the response also has the controller's own
  // reply in `answer`.
  tessera_msgs::DashboardCommandResponse command(const std::string& name, const std::string& argument)
  {
    tessera_msgs::DashboardCommand srv;
    srv.request.argument = argument;
    EXPECT_TRUE(ros::service::call(SERVICES + name, srv)) << name << "\n" << corvid.output();
    return srv.response;
  }

  // Two robot_status messages showing the arm free to move: the robot state
  // watch, which sees each state packet after the status publisher, has seen
  // the first of them.
  ::testing::AssertionResult free()
  {
    // Drops messages from before the call; otherwise two old ones from before a stop could satisfy
    // the count at once.
    status.clear();
    return waitFor(
        [&] {
          // One copy serves both iterators, since further messages can arrive while counting. The
          // two matches need not be consecutive.
          auto all = status.messages();
          return std::count_if(all.begin(), all.end(), [](const industrial_msgs::RobotStatus& s) {
                   // These are tri-state fields in which -1 means unknown, so comparing with 0 and
                   // 1 keeps an unknown state from passing as free.
                   return s.e_stopped.val == 0 && s.in_error.val == 0 && s.motion_possible.val == 1;
                 }) >= 2;
        },
        "the arm to be free to move", 20s);
  }

  // Two robot_status messages showing the stop: the robot state watch has seen it.
  ::testing::AssertionResult stopped()
  {
    // Cleared for the same reason as in free(): only messages that arrive from now on count.
    status.clear();
    return waitFor(
        [&] {
          auto all = status.messages();
          return std::count_if(all.begin(), all.end(), [](const industrial_msgs::RobotStatus& s) {
                   // Either flag is enough, so the same wait serves the protective and the
                   // emergency stop.
                   return s.e_stopped.val == 1 || s.in_error.val == 1;
                 }) >= 2;
        },
        "the stop on corvid/robot_status");
  }

  // A short move from where the arm is, and how it ended.
  ::testing::AssertionResult move(GoalState::StateEnum state, const std::string& error)
  {
    // One snapshot supplies both names and positions, so the indices found in one fit the other.
    const sensor_msgs::JointState now = joints.last();
    std::vector<double> from(6), to(6);
    for (size_t j = 0; j < 6; ++j)
    {
      // Joints are looked up by name because the order in joint_states need not be that of the
      // goal.
      auto at = std::find(now.name.begin(), now.name.end(), tessera_test::defaultJointNames()[j]);
      if (at == now.name.end())
        return ::testing::AssertionFailure() << "joint_states lacks " << tessera_test::defaultJointNames()[j];
      from[j] = now.position[static_cast<size_t>(at - now.name.begin())];
      // Each joint moves by a different amount: 0.02 rad for the first, 0.04 for the second, up to
      // 0.12 for the sixth.
      to[j] = from[j] + 0.02 * static_cast<double>(j + 1);
    }
    const std::vector<double> still(6, 0.0);
    // Two points at rest: the present position at 0 s and the target at 0.8 s.
    client.sendGoal(
        tessera_test::goalOf(tessera_test::defaultJointNames(), { { from, still, 0.0 }, { to, still, 0.8 } }));
    if (!client.waitForResult(ros::Duration(30 * kTimeScale)))
      return ::testing::AssertionFailure() << "the goal never ended\n" << corvid.output();
    const auto result = client.getResult();
    // The null check comes before error_string is read. A rejected goal is matched by its exact
    // text, a successful one by an empty string.
    if (client.getState().state_ != state || !result || result->error_string != error)
      return ::testing::AssertionFailure()
             << "the goal ended " << client.getState().toString() << " with '"
             << (result ? result->error_string : "no result") << "', not '" << error << "'\n"
             << corvid.output();
    return ::testing::AssertionSuccess();
  }

  // Declaration order matters: the simulator is built first because the node needs its address.
  // Destruction runs in reverse, so the client and inboxes go first, then the node, and the
  // simulator last.
  Simulator sim;
  CorvidNode corvid;
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
  // With false the action client starts no spin thread of its own; its callbacks depend on the
  // global queue being spun elsewhere.
  TrajectoryClient client{ "follow_joint_trajectory", false };
};
}  // namespace

TEST(DashboardBringUp, FromPowerOffPowerOnThenBrakeReleaseThenATrajectorySucceeds)
{
  Rig rig("3.5", { "--powered-off" });
  ASSERT_TRUE(rig.ready());
  EXPECT_EQ(rig.trigger("get_robot_mode").message, "Robotmode: POWER_OFF");
  // Sent while the arm is still off, this shows that the success at the end comes from the
  // bring-up.
  EXPECT_TRUE(rig.move(GoalState::REJECTED, "Robot is not ready, check robot_mode"));

  // This one call goes through the command-line tool, so the reply is checked as the YAML text a
  // user sees.
  auto call = tessera_e2e::rosTool({ "rosservice", "call", "corvid/dashboard/power_on" });
  ASSERT_TRUE(call->wait(30s)) << call->output();
  EXPECT_EQ(call->exitCode(), 0) << call->output();
  EXPECT_TRUE(contains(call->output(), "success: True")) << call->output();
  EXPECT_TRUE(contains(call->output(), "message: \"Powering on\"")) << call->output();

  const auto release = rig.trigger("brake_release");
  EXPECT_TRUE(release.success) << release.message;
  EXPECT_EQ(release.message, "Brake releasing");
  // The reply to brake_release only says that releasing has begun, so the mode is polled until it
  // gets to RUNNING.
  EXPECT_TRUE(waitFor([&] { return rig.trigger("get_robot_mode").message == "Robotmode: RUNNING"; }, "RUNNING"));
  // The dashboard's mode and the node's robot state arrive by different ways; a goal sent before
  // the node has seen the arm free could still be rejected.
  ASSERT_TRUE(rig.free());
  EXPECT_TRUE(rig.move(GoalState::SUCCEEDED, ""));
  EXPECT_TRUE(rig.sim.dashboardReceived("power on"));
  EXPECT_TRUE(rig.sim.dashboardReceived("brake release"));
}

TEST(DashboardBringUp, TheStartUpOptionBringsTheArmUpOnItsOwn)
{
  Rig rig("3.5", { "--powered-off" }, { "_dashboard_bring_up:=true" });
  ASSERT_TRUE(rig.ready());
  // Waiting for the closing line first means the opening line must already be in the output when
  // it is checked next.
  ASSERT_TRUE(rig.corvid.process().waitForOutput("Arm bring-up done", 30s * kTimeScale)) << rig.corvid.output();
  EXPECT_TRUE(rig.corvid.process().outputContains("Arm bring-up: powering the arm on and releasing its brakes"));
  ASSERT_TRUE(rig.free());
  EXPECT_TRUE(rig.move(GoalState::SUCCEEDED, ""));
}

TEST(DashboardSafety, AProtectiveStopIsUnlockedAfterItsHoldAndTheNextGoalSucceeds)
{
  Rig rig("3.5");
  ASSERT_TRUE(rig.ready());
  // Set before the stop, so that the hold is in force when the stop occurs.
  rig.sim.setProtectiveStopHold(2.0);
  rig.sim.setProtectiveStop(true);
  EXPECT_TRUE(waitFor([&] { return rig.trigger("get_safety_mode").message == "Safetymode: PROTECTIVE_STOP"; },
                      "the protective stop"));
  // Without this wait the goal could reach the node before it knows of the stop.
  ASSERT_TRUE(rig.stopped());
  EXPECT_TRUE(rig.move(GoalState::REJECTED, "Robot is protective stopped"));

  // This has to come within the 2 s hold, and the steps since the stop use up part of it. Slow
  // steps added above would call for a longer hold and a changed message below.
  const auto early = rig.trigger("unlock_protective_stop");
  EXPECT_FALSE(early.success);
  EXPECT_TRUE(contains(early.message, "Cannot unlock protective stop until 2s after occurrence")) << early.message;
  // Each poll sends a real unlock; those refused during the hold just return success false, and
  // the first accepted one ends the wait.
  EXPECT_TRUE(waitFor([&] { return rig.trigger("unlock_protective_stop").success; }, "the unlock to be accepted"));
  EXPECT_EQ(rig.trigger("get_safety_mode").message, "Safetymode: NORMAL");
  ASSERT_TRUE(rig.free());
  EXPECT_TRUE(rig.move(GoalState::SUCCEEDED, ""));
}

TEST(DashboardSafety, AnEmergencyStopIsNotClearedFromTheDashboard)
{
  Rig rig("3.5");
  ASSERT_TRUE(rig.ready());
  // With no hold, a refused unlock below cannot be put down to unlocking too early.
  rig.sim.setProtectiveStopHold(0.0);
  rig.sim.setEmergencyStop(true);
  EXPECT_TRUE(waitFor([&] { return rig.trigger("get_safety_mode").message == "Safetymode: ROBOT_EMERGENCY_STOP"; },
                      "the emergency stop"));
  for (const char* service : { "unlock_protective_stop", "power_on" })
  {
    const auto response = rig.trigger(service);
    EXPECT_FALSE(response.success) << service;
    EXPECT_TRUE(contains(response.message, "Failed to execute")) << service << ": " << response.message;
  }
  // Asks the simulator itself, so the check does not rest on what the node reports.
  EXPECT_EQ(rig.sim.state("estop"), "1");
  ASSERT_TRUE(rig.stopped());
  EXPECT_TRUE(rig.move(GoalState::REJECTED, "Robot is emergency stopped"));
}

namespace
{
struct Generation
{
  std::string version;
  const char* lacking;    // a service of a command this generation does not have
  const char* command;    // that command
  const char* needs;      // the generation it needs
  const char* available;  // a service this generation has, beyond those of 1.x
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Generation. Failures then show the version instead of raw bytes.
void PrintTo(const Generation& g, std::ostream* os)
{
  *os << g.version;
}

class Generations : public ::testing::TestWithParam<Generation>
{
};
}  // namespace

TEST_P(Generations, CommandsTheGenerationLacksAreRefusedUnsentAndProgramsPlayAndStop)
{
  const Generation& g = GetParam();
  Rig rig(g.version);
  ASSERT_TRUE(rig.ready());
  // Tests the first character, so an empty string skips the block. The pointer must not be null.
  if (*g.lacking)
  {
    const auto refused = rig.trigger(g.lacking);
    EXPECT_FALSE(refused.success);
    // For 1.8 this gives: 'power on' needs a controller of the 3.x generation or later; this one
    // runs software 1.8 (1.x); not sent. Taking one character for the generation assumes a
    // single-digit major version.
    EXPECT_EQ(refused.message, "'" + std::string(g.command) + "' needs a controller of the " + g.needs +
                                   " generation or later; this one runs software " + g.version + " (" +
                                   g.version.substr(0, 1) + ".x); not sent");
    // The same command as free text through the general service, which must be refused just as the
    // named one is.
    const auto raw = rig.command("command", g.command);
    EXPECT_FALSE(raw.success);
    EXPECT_TRUE(raw.answer.empty());
    EXPECT_FALSE(rig.sim.dashboardReceived(g.command)) << "never sent";
  }
  if (*g.available)
  {
    const auto answered = rig.trigger(g.available);
    EXPECT_TRUE(answered.success) << g.available << ": " << answered.message;
  }

  const auto load = rig.command("load_program", "tessera.urp");
  EXPECT_TRUE(load.success) << load.message;
  EXPECT_EQ(load.answer, "Loading program: /programs/tessera.urp");
  const auto play = rig.trigger("play");
  EXPECT_TRUE(play.success) << play.message;
  EXPECT_EQ(play.message, "Starting program");
  // The program's start is awaited on the simulator before the node is asked, so the next answer
  // cannot come too early.
  EXPECT_TRUE(waitFor([&] { return rig.sim.programRunning(); }, "the program to run on the controller"));
  EXPECT_EQ(rig.trigger("program_running").message, "Program running: true");
  const auto stop = rig.trigger("stop");
  EXPECT_TRUE(stop.success) << stop.message;
  EXPECT_EQ(stop.message, "Stopped");
  EXPECT_FALSE(rig.sim.programRunning());
  const auto again = rig.trigger("stop");
  EXPECT_FALSE(again.success) << "nothing runs any more";
  EXPECT_EQ(again.message, "Failed to execute: stop");
}

INSTANTIATE_TEST_SUITE_P(Versions, Generations,
                         ::testing::Values(Generation{ "1.8", "power_on", "power on", "3.x", "" },
                                           Generation{ "3.5", "is_in_remote_control", "is in remote control", "5.x",
                                                       "get_safety_mode" },
                                           Generation{ "5.1", "", "", "", "is_in_remote_control" }),
                         [](const ::testing::TestParamInfo<Generation>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so 3.5 becomes V3_5.
                           std::string name = "V" + info.param.version;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST(DashboardAbsent, AClosedPortCostsOneWarningAndTheNodeServesOn)
{
  Rig rig("3.5", { "--no-dashboard" });
  ASSERT_TRUE(rig.ready());
  // Waits until the node has met the closed port, whose reason the refusal below quotes.
  ASSERT_TRUE(rig.corvid.process().waitForOutput("cannot be used: Connection refused"));

  const auto refused = rig.trigger("power_on");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "No connection to the dashboard server at " + rig.sim.address() +
                                 ":29999 (Connection refused); 'power on' was not sent");
  ur_msgs::SetIO set_io;
  set_io.request.fun = 1;
  set_io.request.pin = 2;
  set_io.request.state = 1.0f;
  // I/O and the trajectory that follows must work with no dashboard at all.
  EXPECT_TRUE(ros::service::call("corvid/set_io", set_io));
  EXPECT_TRUE(set_io.response.success);
  EXPECT_TRUE(rig.move(GoalState::SUCCEEDED, ""));

  rig.sim.setDashboard("open");
  EXPECT_TRUE(waitFor([&] { return rig.trigger("get_robot_mode").success; }, "the dashboard to be found", 20s));
  // Counted after the refused call and all the polling, so a warning repeated per attempt would
  // show here.
  EXPECT_EQ(rig.corvid.process().countInOutput("cannot be used"), 1u) << "one warning for the whole outage";
  EXPECT_TRUE(rig.corvid.process().running());
}

TEST(DashboardSilent, AnAnswerThatNeverComesTimesOutAndTheCommandBehindItIsSentOnceTheDashboardAnswers)
{
  // The answer time-out is 3 s, because the set_io call and the operator's stop must both fit in
  // while the query is still waiting.
  Rig rig("3.5", {}, {}, 3.0);
  ASSERT_TRUE(rig.ready());
  // A program runs, for the operator's stop below to end.
  ASSERT_TRUE(rig.command("load_program", "tessera.urp").success);
  ASSERT_TRUE(rig.trigger("play").success);
  // Switched only now, since loading and playing the program need answers.
  rig.sim.setDashboard("silent");
  // The call blocks until the time-out, so it gets its own thread. Should an ASSERT return early,
  // the future's destructor waits for the call before `rig`, which the lambda holds by reference,
  // is destroyed.
  auto pending = std::async(std::launch::async, [&] { return rig.trigger("get_robot_mode"); });
  ASSERT_TRUE(waitFor([&] { return rig.sim.dashboardReceived("robotmode"); }, "the command at the controller"));

  // The node's other callbacks do not wait for the dashboard's answer.
  ur_msgs::SetIO set_io;
  set_io.request.fun = 1;
  set_io.request.pin = 4;
  set_io.request.state = 1.0f;
  EXPECT_TRUE(ros::service::call("corvid/set_io", set_io));
  // A zero wait only looks at the state: the query must still be unanswered after set_io has
  // returned.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "set_io was answered while the dashboard call waited";

  // An operator's stop comes while the query waits, and the dashboard
  // answers again meanwhile: the stop goes out on the next connection.
  auto stop = std::async(std::launch::async, [&] { return rig.trigger("stop"); });
  rig.sim.setDashboard("open");

  // Reopening the dashboard does not rescue the query already sent; it still ends by its time-out.
  const auto timed_out = pending.get();
  EXPECT_FALSE(timed_out.success);
  // The text is matched only up to "within", as the seconds after it depend on the time scale.
  EXPECT_TRUE(contains(timed_out.message,
                       "No answer from the dashboard server at " + rig.sim.address() + ":29999 to 'robotmode' within"))
      << timed_out.message;
  EXPECT_TRUE(contains(timed_out.message, "whether the controller carried it out is not known"));

  const auto stopped = stop.get();
  EXPECT_TRUE(stopped.success) << stopped.message << "\n" << rig.corvid.output();
  EXPECT_EQ(stopped.message, "Stopped");
  // Called once, without polling, so a brief refusal after the time-out would fail the test.
  const auto next = rig.trigger("get_robot_mode");
  EXPECT_EQ(next.message, "Robotmode: RUNNING") << "the next call is served at once, not refused for a moment";
  EXPECT_TRUE(rig.corvid.process().running());
}
