// Bringing the arm up through the dashboard, against the controller
// simulator: power on, brake release once the arm is idle, and every way it
// must stop short without touching the arm.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "simulator.h"
#include "tessera/ur/arm_bring_up.h"
#include "tessera/ur/dashboard.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::kTimeScale;
using tessera_test::LogCapture;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using Outcome = ArmBringUp::Outcome;

namespace
{
// One bring-up scenario: how the simulator starts, how long the bring-up may take, and the three
// things it is judged by, namely its outcome, the commands it sent and its log.
struct Case
{
  const char* name;
  std::string version;
  std::vector<std::string> sim_args;
  // Written for a machine of normal speed; the test multiplies it by kTimeScale.
  std::chrono::milliseconds timeout;
  Outcome outcome;
  std::vector<std::string> commands;  // the commands that change the arm, in the order sent
  std::string log;                    // a line that says how it ended
};

void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}

// Splits at the first dot and reads each side as a whole number, so "3.5" gives 3 and 5, and
// "3.10" would give 10, not 1. The text must contain a dot with a number on either side; std::stoi
// throws when it finds no digits.
DashboardDialect dialectOf(const std::string& version)
{
  const size_t dot = version.find('.');
  return DashboardDialect(static_cast<uint8_t>(std::stoi(version.substr(0, dot))),
                          static_cast<uint8_t>(std::stoi(version.substr(dot + 1))));
}

// The simulator's version and the dialect of the Dashboard both come from the same Case, so the
// two ends agree on the software generation.
SimulatorOptions simulatorFor(const Case& c)
{
  SimulatorOptions options;
  options.version = c.version;
  options.extra_args = c.sim_args;
  return options;
}

// The order of the members matters, as they are built from top to bottom. The log capture comes
// first to see what the others write, the client needs the simulator's address, and the dashboard
// needs the client. They are destroyed in reverse, so the client is gone before the simulator.
class BringUp : public ::testing::TestWithParam<Case>
{
protected:
  LogCapture log;
  Simulator sim{ simulatorFor(GetParam()) };
  DashboardClient client{ sim.address(), Simulator::kDashboardPort, 2s * kTimeScale, 50ms };
  Dashboard dashboard{ client, dialectOf(GetParam().version) };
};

// The commands of the dashboard's record that are not queries.
std::vector<std::string> actions(Simulator& sim)
{
  // Queries are dropped so that a Case lists just the commands that act on the arm. An empty
  // result is then the proof that a bring-up stopped short without touching it.
  std::vector<std::string> out;
  for (const auto& c : sim.dashboardCommands())
    if (c.command != "robotmode" && c.command != "safetymode")
      out.push_back(c.command);
  return out;
}
}  // namespace

TEST_P(BringUp, EndsAsTheArmAllows)
{
  const Case& c = GetParam();
  // The client is started before the bring-up, which talks to the arm through it.
  client.start();
  ArmBringUp bring_up(dashboard, c.timeout * kTimeScale, 50ms);
  // The simulator's own output is added to a failure, as the cause is often visible there and not
  // in the outcome.
  EXPECT_EQ(bring_up.bringUp(), c.outcome) << sim.process().output();
  // The whole list is compared, so a missing, repeated, extra or misplaced command fails the test.
  EXPECT_EQ(actions(sim), c.commands);
  EXPECT_EQ(log.countContaining(c.log), 1u) << c.log;
  // Asks the simulator and does not rely on the bring-up's word: the arm must be running when the
  // outcome says so, and must not be in any other case.
  EXPECT_EQ(sim.state("robot_mode_name") == "RUNNING", c.outcome == Outcome::Running);
}

// The rows that wait for something that does not come, a confirmation or a dashboard, get 1 s
// where the others get 20 s, as they have to use up their time. An arm that already runs counts as
// a success with no commands sent. The last argument turns a row's name into the test's name, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Arms, BringUp,
    ::testing::Values(
        Case{ "PoweredOff",
              "3.5",
              { "--powered-off" },
              20s,
              Outcome::Running,
              { "power on", "brake release" },
              "Arm bring-up done: the arm is powered on with its brakes released" },
        Case{ "AlreadyRunning", "5.1", {}, 20s, Outcome::Running, {}, "Arm bring-up done" },
        Case{ "ProtectiveStopped",
              "3.5",
              { "--powered-off", "--pstop" },
              20s,
              Outcome::Failed,
              {},
              "Arm bring-up stopped: the safety mode is PROTECTIVE_STOP; inspect its cause, then unlock it" },
        Case{ "EmergencyStopped",
              "3.5",
              { "--powered-off", "--estop" },
              20s,
              Outcome::Failed,
              {},
              "Arm bring-up stopped: the safety mode is ROBOT_EMERGENCY_STOP; release the emergency stop" },
        Case{ "OneX",
              "1.8",
              { "--robot-mode", "7" },
              20s,
              Outcome::Failed,
              {},
              "Arm bring-up skipped: 'power on' needs a controller of the 3.x generation or later; this one runs "
              "software 1.8 (1.x)" },
        Case{ "WaitingForSafetyConfirmation",
              "3.5",
              { "--robot-mode", "1" },
              1s,
              Outcome::Failed,
              {},
              "Arm bring-up timed out after" },
        Case{ "NoDashboard",
              "3.5",
              { "--powered-off", "--no-dashboard" },
              1s,
              Outcome::Failed,
              {},
              "Arm bring-up failed: no connection to the dashboard server at" }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The brakes are released only once the robot mode shows the arm idle.
TEST(BringUpOrder, BrakeReleaseFollowsIdle)
{
  LogCapture log;
  SimulatorOptions options;
  options.extra_args = { "--powered-off" };
  Simulator sim(options);
  DashboardClient client(sim.address(), Simulator::kDashboardPort, 2s * kTimeScale, 50ms);
  Dashboard dashboard(client, DashboardDialect(3, 5));
  client.start();
  ArmBringUp bring_up(dashboard, 20s * kTimeScale, 50ms);
  ASSERT_EQ(bring_up.bringUp(), Outcome::Running);

  // Zero stands for "never seen", which is checked below. The loop overwrites the value, so it
  // ends with the last time the controller reported IDLE.
  double idle = 0.0;
  for (const auto& e : sim.events())
    if (e.program == "controller" && e.what.rfind("robot mode IDLE", 0) == 0)
      idle = e.t;
  // Kept in a variable because the iterator found next points into it.
  const auto commands = sim.dashboardCommands();
  auto release = std::find_if(commands.begin(), commands.end(),
                              [](const tessera_test::SimDashboardCommand& c) { return c.command == "brake release"; });
  // These two must stop the test: without an IDLE event the comparison would pass against 0.0, and
  // without a release the iterator must not be read.
  ASSERT_GT(idle, 0.0);
  ASSERT_NE(release, commands.end());
  EXPECT_GT(release->t, idle) << "brake release before the arm was idle";
  EXPECT_EQ(log.countContaining("Arm bring-up: robot mode IDLE"), 1u);
}

TEST(BringUpStop, StopEndsAWaitingBringUp)
{
  SimulatorOptions options;
  // In this mode the arm waits for a confirmation that the test does not give, so the bring-up
  // cannot finish by itself.
  options.extra_args = { "--robot-mode", "1" };
  Simulator sim(options);
  DashboardClient client(sim.address(), Simulator::kDashboardPort, 2s * kTimeScale, 50ms);
  Dashboard dashboard(client, DashboardDialect(3, 5));
  client.start();
  LogCapture log;
  // The 600 s are far beyond the 10 s allowed for stop() at normal speed, so a prompt return
  // cannot be a timeout that happened to come at the right moment.
  ArmBringUp bring_up(dashboard, 600s, 50ms);
  bring_up.start();
  // Waiting for this line first makes sure that stop() meets a bring-up already busy waiting, and
  // not one that has yet to begin.
  ASSERT_TRUE(tessera_test::waitFor([&] { return log.countContaining("robot mode CONFIRM_SAFETY") == 1; },
                                    "the bring-up to wait for the arm"));
  const auto start = std::chrono::steady_clock::now();
  bring_up.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s * kTimeScale);
  // Being stopped must not be reported to the user as running out of time.
  EXPECT_EQ(log.countContaining("Arm bring-up timed out"), 0u);
}
