// The dashboard server on port 29999: the greeting, the commands of each
// controller generation and their answers, the power, brake and safety
// state machine as the state stream reports it, the loaded program's play,
// pause and stop, and the knobs that close the port or silence it.

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

using namespace sim_test;

namespace
{
constexpr int kDashboard = 29999;
constexpr const char* kGreeting = "Connected: Universal Robots Dashboard Server";

// One dashboard connection: greeted at construction, then one answer per command.
class Dashboard
{
public:
  // The greeting has to be read before the first command, or ask() would take it for the answer.
  explicit Dashboard(const std::string& address) : fd_(connectTo(address, kDashboard))
  {
    greeting_ = readAnswer();
  }
  ~Dashboard()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  const std::string& greeting() const
  {
    return greeting_;
  }
  // Failures come back as text in angle brackets, so a comparison shows them and the silent
  // dashboard's test can expect them.
  std::string ask(const std::string& command)
  {
    if (!sendAll(fd_, command + "\n"))
      return "<not sent>";
    return readAnswer();
  }
  int fd() const
  {
    return fd_;
  }

private:
  std::string readAnswer()
  {
    std::string line;
    if (!readLine(fd_, line, std::chrono::seconds(2)))
      return "<no answer>";
    // Takes off the newline, so expected answers are written without one.
    line.pop_back();
    return line;
  }

  int fd_;
  std::string greeting_;
};

// Robot mode data of the next state message on `fd`: offsets behind its 5-byte header.
struct ModeData
{
  // nextModeData() fills these by position, so the order must stay that of its return statement.
  bool power_on, emergency_stopped, protective_stopped, program_running, program_paused;
  int robot_mode;
};

// Reads on until a robot state message comes. If the stream fails, the result is all false with
// mode 0, which some conditions would accept; the recorded failure still fails the test.
ModeData nextModeData(int fd)
{
  for (;;)
  {
    std::string p;
    if (!readPacket(fd, p))
    {
      ADD_FAILURE() << "no state message";
      return {};
    }
    // Byte 4 ends the 5-byte header, behind the length, and holds the message type; other types
    // are skipped.
    if (u8(p, 4) != 16)
      continue;
    // The robot mode data is the first sub-package.
    const size_t at = 5;
    // Counted from the start of the message, the power flag is byte 20 and the robot mode byte 25.
    return { u8(p, at + 15) != 0, u8(p, at + 16) != 0, u8(p, at + 17) != 0,
             u8(p, at + 18) != 0, u8(p, at + 19) != 0, u8(p, at + 20) };
  }
}

// Waits until the state stream shows `done`.
::testing::AssertionResult stateShows(int fd, const std::function<bool(const ModeData&)>& done, const std::string& what)
{
  // Each attempt reads on to the next state message, so those sent before a command took effect
  // are passed over.
  return waitFor([&] { return done(nextModeData(fd)); }, what);
}

// `since` is compared with the Generation's number; 99 is above them all, so that row is refused
// everywhere. `before` serves "load installation": a 1.x controller takes it for "load" with a
// file called "installation default.installation".
struct Command
{
  const char* command;
  int since;           // the first generation that knows it
  const char* answer;  // on a running arm with nothing loaded
  // What an older generation answers; "could not understand" when null.
  const char* before = nullptr;
};

// Commands that change nothing on a running arm, and what each generation answers.
const Command kCommands[] = {
  { "robotmode", 1, "Robotmode: RUNNING" },
  { "running", 1, "Program running: false" },
  { "get loaded program", 1, "No program loaded" },
  { "programState", 1, "STOPPED <unnamed>" },
  { "play", 1, "Failed to execute: play" },
  { "stop", 1, "Failed to execute: stop" },
  { "pause", 1, "Failed to execute: pause" },
  { "load missing.urp", 1, "File not found: /programs/missing.urp" },
  { "popup Hello operator", 1, "showing popup" },
  { "close popup", 1, "closing popup" },
  { "addToLog from the test", 1, "Added log message" },
  { "safetymode", 3, "Safetymode: NORMAL" },
  { "close safety popup", 3, "closing safety popup" },
  { "isProgramSaved", 3, "false" },
  { "load installation default.installation", 3, "Loading installation: /programs/default.installation",
    "File not found: /programs/installation default.installation" },
  { "brake release", 3, "Brake releasing" },
  { "is in remote control", 5, "true" },
  { "get operational mode", 5, "NONE" },
  { "no such command", 99, "" },
};

struct Generation
{
  const char* version;
  int generation;
};

class DashboardCommands : public ::testing::TestWithParam<Generation>
{
};
}  // namespace

// All rows go over one connection to one simulator, which works because none of them changes what
// a later row reports.
TEST_P(DashboardCommands, EachGenerationAnswersItsOwnCommandsAndNotTheOthers)
{
  Sim sim(GetParam().version, { "--quiet" });
  Dashboard dashboard(sim.address());
  EXPECT_EQ(dashboard.greeting(), kGreeting);
  for (const Command& c : kCommands)
  {
    // For "safetymode", known since 3, the 1.8 controller must answer "could not understand:
    // 'safetymode'", while 3.5 and 5.1 give the table's answer.
    const std::string expected = GetParam().generation >= c.since ? c.answer :
                                 c.before                         ? c.before :
                                            "could not understand: '" + std::string(c.command) + "'";
    EXPECT_EQ(dashboard.ask(c.command), expected) << c.command;
  }
  // Commands are words, whatever their case; their arguments are kept as given.
  EXPECT_EQ(dashboard.ask("ROBOTMODE"), "Robotmode: RUNNING");
  EXPECT_EQ(dashboard.ask("load Missing.urp"), "File not found: /programs/Missing.urp");
  // The two added are the case checks above. Commands that were not understood count as well, and
  // "quit" is yet to be sent.
  EXPECT_EQ(sim.lines("dashboard-received").size(), std::size(kCommands) + 2) << "every command is recorded";
  EXPECT_EQ(dashboard.ask("quit"), "Disconnected");
  EXPECT_TRUE(closedByPeer(dashboard.fd()));
}

INSTANTIATE_TEST_SUITE_P(Generations, DashboardCommands,
                         ::testing::Values(Generation{ "1.8", 1 }, Generation{ "3.5", 3 }, Generation{ "5.1", 5 }),
                         [](const ::testing::TestParamInfo<Generation>& info) {
                           // Test names may not hold a dot, so the generation's number is used
                           // instead of the version: V1, V3, V5.
                           return "V" + std::to_string(info.param.generation);
                         });

TEST(DashboardPower, PowerOnIdleBrakeReleaseRunningAsTheStateStreamReports)
{
  // Starts without power, so the first state message can be checked without waiting for a change.
  Sim sim("3.5", { "--quiet", "--powered-off" });
  int state = connectTo(sim.address(), 30002);
  Dashboard dashboard(sim.address());
  ModeData off = nextModeData(state);
  EXPECT_EQ(off.robot_mode, 3);
  EXPECT_FALSE(off.power_on);
  EXPECT_EQ(dashboard.ask("robotmode"), "Robotmode: POWER_OFF");
  EXPECT_EQ(dashboard.ask("brake release"), "Failed to execute: brake release") << "the arm has no power";

  EXPECT_EQ(dashboard.ask("power on"), "Powering on");
  // Has to be asked within the 0.5 s that powering up takes.
  EXPECT_EQ(dashboard.ask("robotmode"), "Robotmode: POWER_ON");
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return m.robot_mode == 5 && m.power_on; }, "IDLE with power"));
  EXPECT_EQ(dashboard.ask("robotmode"), "Robotmode: IDLE");
  EXPECT_EQ(dashboard.ask("brake release"), "Brake releasing");
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return m.robot_mode == 7; }, "RUNNING"));
  EXPECT_EQ(dashboard.ask("robotmode"), "Robotmode: RUNNING");
  EXPECT_EQ(dashboard.ask("power on"), "Powering on") << "an arm that runs is already on";

  EXPECT_EQ(dashboard.ask("load tessera.urp"), "Loading program: /programs/tessera.urp");
  // Something has to be running for the power off below to end.
  EXPECT_EQ(dashboard.ask("play"), "Starting program");
  EXPECT_EQ(dashboard.ask("power off"), "Powering off");
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return m.robot_mode == 3 && !m.power_on && !m.program_running; },
      "POWER_OFF with the program ended"));
  EXPECT_EQ(dashboard.ask("running"), "Program running: false");
  // The program is still loaded, since powerOff() keeps it; the refusal comes from starting it.
  EXPECT_EQ(dashboard.ask("play"), "Failed to execute: play") << "nothing runs without power";
  close(state);
}

// A brake release asked for while the arm powers up waits for it to be idle.
TEST(DashboardPower, BrakeReleaseDuringPowerUpFollowsIdle)
{
  Sim sim("3.5", { "--quiet", "--powered-off" });
  Dashboard dashboard(sim.address());
  EXPECT_EQ(dashboard.ask("power on"), "Powering on");
  // Accepted in POWER_ON, where the request is kept until IDLE; RUNNING follows about 1 s after
  // power on.
  EXPECT_EQ(dashboard.ask("brake release"), "Brake releasing");
  ASSERT_TRUE(waitFor([&] { return dashboard.ask("robotmode") == "Robotmode: RUNNING"; }, "RUNNING"));
  // The recorded events hold the whole sequence, POWER_ON and IDLE included, which polling for the
  // mode could miss.
  std::vector<std::string> modes;
  for (const auto& e : sim.lines("events"))
    if (e.find("\tcontroller\trobot mode ") != std::string::npos)
      modes.push_back(e.substr(e.find("robot mode ")));
  EXPECT_EQ(modes,
            (std::vector<std::string>{ "robot mode POWER_OFF (started powered off)", "robot mode POWER_ON (power on)",
                                       "robot mode IDLE (powered on)", "robot mode RUNNING (brakes released)" }));
}

TEST(DashboardSafety, ProtectiveStopUnlocksOnlyAfterItsHoldTime)
{
  Sim sim("3.5", { "--quiet" });
  int state = connectTo(sim.address(), 30002);
  Dashboard dashboard(sim.address());
  EXPECT_EQ(dashboard.ask("unlock protective stop"), "Failed to execute: unlock protective stop")
      << "nothing to unlock";
  // One second instead of five keeps the test short, yet leaves time for the refused attempt
  // below.
  sim.ok("pstop-hold 1");
  sim.ok("pstop on");
  EXPECT_EQ(dashboard.ask("safetymode"), "Safetymode: PROTECTIVE_STOP");
  EXPECT_EQ(dashboard.ask("unlock protective stop"),
            "Cannot unlock protective stop until 1s after occurrence. Always inspect cause of protective stop before "
            "unlocking");
  EXPECT_EQ(dashboard.ask("brake release"), "Failed to execute: brake release");
  // Trying again does not restart the hold, which counts from when the stop was first seen.
  ASSERT_TRUE(waitFor([&] { return dashboard.ask("unlock protective stop") == "Protective stop releasing"; },
                      "the unlock to be accepted after the hold time", std::chrono::seconds(5)));
  EXPECT_EQ(dashboard.ask("safetymode"), "Safetymode: NORMAL");
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return !m.protective_stopped && m.robot_mode == 7; },
      "the stop cleared in the state stream"));

  // A new stop waits the hold time of its own.
  sim.ok("pstop on");
  // Were the first stop's start time kept, its hold would be over by now and this would succeed.
  // The unlock clears the mark so that the next stop is timed afresh.
  EXPECT_NE(dashboard.ask("unlock protective stop"), "Protective stop releasing");
  close(state);
}

TEST(DashboardSafety, EmergencyStopIsNotClearedFromTheDashboard)
{
  Sim sim("3.5", { "--quiet" });
  Dashboard dashboard(sim.address());
  // With no hold, a refused unlock below cannot be for coming too soon; the emergency stop is the
  // reason.
  sim.ok("pstop-hold 0");
  sim.ok("estop on");
  sim.ok("pstop on");
  EXPECT_EQ(dashboard.ask("safetymode"), "Safetymode: ROBOT_EMERGENCY_STOP");
  EXPECT_EQ(dashboard.ask("unlock protective stop"), "Failed to execute: unlock protective stop");
  EXPECT_EQ(dashboard.ask("power on"), "Failed to execute: power on");
  EXPECT_EQ(dashboard.ask("power off"), "Powering off");
  // From POWER_OFF, power on would normally start the arm; the emergency stop still refuses it.
  EXPECT_EQ(dashboard.ask("power on"), "Failed to execute: power on");
  EXPECT_EQ(dashboard.ask("safetymode"), "Safetymode: ROBOT_EMERGENCY_STOP");
  sim.ok("estop off");
  // The protective stop stood behind the emergency stop all along and shows now that the latter is
  // released.
  EXPECT_EQ(dashboard.ask("safetymode"), "Safetymode: PROTECTIVE_STOP");
  EXPECT_EQ(dashboard.ask("unlock protective stop"), "Protective stop releasing");
}

// On 1.x the stops show as robot modes.
TEST(DashboardSafety, OneXReportsItsStopsAsRobotModes)
{
  Sim sim("1.8", { "--quiet" });
  Dashboard dashboard(sim.address());
  sim.ok("pstop on");
  EXPECT_EQ(dashboard.ask("robotmode"), "Robotmode: SECURITY_STOPPED");
  sim.ok("estop on");
  EXPECT_EQ(dashboard.ask("robotmode"), "Robotmode: EMERGENCY_STOPPED");
}

TEST(DashboardProgram, PlayPauseAndStopShowInTheStateStream)
{
  Sim sim("1.8", { "--quiet" });
  int state = connectTo(sim.address(), 30002);
  Dashboard dashboard(sim.address());
  EXPECT_EQ(dashboard.ask("load /programs/tessera.urp"), "Loading program: /programs/tessera.urp");
  EXPECT_EQ(dashboard.ask("get loaded program"), "Loaded program: /programs/tessera.urp");
  EXPECT_EQ(dashboard.ask("play"), "Starting program");
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return m.program_running && !m.program_paused; }, "running"));
  EXPECT_EQ(dashboard.ask("programState"), "PLAYING /programs/tessera.urp");
  // Refused as busy, even for the file that is already loaded.
  EXPECT_EQ(dashboard.ask("load tessera.urp"), "Error while loading program: /programs/tessera.urp")
      << "not while it plays";
  EXPECT_EQ(dashboard.ask("pause"), "Pausing program");
  // Paused means ended in the runtime with the paused flag set, so the running flag must be down
  // as well.
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return !m.program_running && m.program_paused; }, "paused"));
  EXPECT_EQ(dashboard.ask("programState"), "PAUSED /programs/tessera.urp");
  EXPECT_EQ(dashboard.ask("play"), "Starting program");
  EXPECT_EQ(dashboard.ask("running"), "Program running: true");
  EXPECT_EQ(dashboard.ask("stop"), "Stopped");
  EXPECT_TRUE(stateShows(
      state, [](const ModeData& m) { return !m.program_running && !m.program_paused; }, "stopped"));
  // Stopping clears the paused flag but not the loaded path, hence the name.
  EXPECT_EQ(dashboard.ask("programState"), "STOPPED /programs/tessera.urp");

  // A program sent as URScript is the running program: stop ends it, play
  // does not replace it.
  int rt = connectTo(sim.address(), 30003);
  // The sleep outlasts the checks, and the function's name, waiting, is the program name reported
  // below.
  ASSERT_TRUE(sendAll(rt, "def waiting():\n  sleep(30)\nend\n"));
  ASSERT_TRUE(waitFor([&] { return dashboard.ask("running") == "Program running: true"; }, "the URScript program"));
  // A different program from the loaded one is running, so play() refuses; had it been the loaded
  // one, it would have reported success.
  EXPECT_EQ(dashboard.ask("play"), "Failed to execute: play");
  EXPECT_EQ(dashboard.ask("programState"), "PLAYING waiting");
  EXPECT_EQ(dashboard.ask("stop"), "Stopped");
  EXPECT_EQ(dashboard.ask("running"), "Program running: false");
  close(rt);
  close(state);
}

TEST(DashboardKnobs, ClosedRefusesSilentNeverAnswersOpenServesAgain)
{
  Sim sim("3.5", { "--quiet", "--no-dashboard" });
  EXPECT_TRUE(connectionRefused(sim.address(), kDashboard)) << "a controller without a dashboard";
  sim.ok("dashboard open");
  // The port is polled, so the test does not depend on its being open the moment the knob answers.
  ASSERT_TRUE(waitFor([&] { return !connectionRefused(sim.address(), kDashboard); }, "the port to open"));

  Dashboard open(sim.address());
  EXPECT_EQ(open.greeting(), kGreeting);
  sim.ok("dashboard silent");
  // Takes the full two seconds that readAnswer() waits.
  EXPECT_EQ(open.ask("robotmode"), "<no answer>");
  Dashboard silent(sim.address());
  EXPECT_EQ(silent.greeting(), kGreeting) << "a silent dashboard still greets";
  EXPECT_EQ(silent.ask("power on"), "<no answer>");
  const auto received = sim.lines("dashboard-received");
  // One command from each connection: silence holds back answers, not the recording. The count is
  // asserted because received[1] is read next.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].find("\tpower on"), std::string::npos) << received[1];
  // Neither connection was dropped by going silent.
  EXPECT_EQ(sim.ok("clients 29999"), "2");

  sim.ok("dashboard closed");
  EXPECT_TRUE(closedByPeer(open.fd())) << "closing ends the connections";
  EXPECT_TRUE(closedByPeer(silent.fd()));
  EXPECT_TRUE(connectionRefused(sim.address(), kDashboard));
  sim.ok("dashboard open");
  ASSERT_TRUE(waitFor([&] { return !connectionRefused(sim.address(), kDashboard); }, "the port to open again"));
  // The earlier connections were ended by the closing, so a new one is needed.
  Dashboard again(sim.address());
  EXPECT_EQ(again.ask("robotmode"), "Robotmode: RUNNING");
  // status() rather than ok(), as the refusal itself is the expected result.
  EXPECT_EQ(sim.status("dashboard ajar"), "ERR dashboard open|closed|silent, got 'ajar'");
}
