// The corvid executable's health as a cell's monitoring reads it: a
// /diagnostics subscriber sees each status turn to the level the fault
// calls for while the simulator drops and refuses its ports, stops the robot
// or sends a bad packet, and turn back to OK once the controller is back;
// and the trajectory status follow goals from an actionlib client as they
// run and end, with the reverse connections taken and refused and the
// lateness of the last goal's setpoints.
#include <gtest/gtest.h>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <diagnostic_msgs/DiagnosticStatus.h>
#include <ros/ros.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "loopback.h"
#include "robot_end.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using diagnostic_msgs::DiagnosticStatus;
using tessera_e2e::CorvidNode;
using tessera_test::Inbox;
using tessera_test::Simulator;
using tessera_test::waitFor;

namespace
{
const std::vector<std::string> STATUSES = { "corvid: Realtime stream", "corvid: State stream", "corvid: Robot",
                                            "corvid: Trajectory execution", "corvid: Node" };

const char* levelName(int level)
{
  const char* names[] = { "OK", "WARN", "ERROR", "STALE" };
  return level >= 0 && level < 4 ? names[level] : "none";
}

class Statuses
{
public:
  // The newest status of that name, with level -1 when none has come yet.
  DiagnosticStatus latest(const std::string& name) const
  {
    const auto all = inbox_.messages();
    for (auto msg = all.rbegin(); msg != all.rend(); ++msg)
      for (const auto& s : msg->status)
        if (s.name == name)
          return s;
    DiagnosticStatus none;
    none.level = static_cast<unsigned char>(-1);
    return none;
  }

  // Waits until the newest status of that name has the level and a message
  // holding `text`; the failure shows what it had instead.
  ::testing::AssertionResult reaches(const std::string& name, int level, const std::string& text,
                                     std::chrono::milliseconds within)
  {
    auto matches = [&] {
      const auto s = latest(name);
      return s.level == level && s.message.find(text) != std::string::npos;
    };
    if (waitFor(matches, name + " at " + levelName(level), within))
      return ::testing::AssertionSuccess();
    const auto s = latest(name);
    return ::testing::AssertionFailure() << name << " is " << levelName(s.level) << " \"" << s.message << "\", not "
                                         << levelName(level) << " \"" << text << "\"";
  }

  ::testing::AssertionResult allOk(std::chrono::milliseconds within)
  {
    for (const auto& name : STATUSES)
    {
      auto ok = reaches(name, DiagnosticStatus::OK, "", within);
      if (!ok)
        return ok;
    }
    return ::testing::AssertionSuccess();
  }

  std::string value(const std::string& name, const std::string& key) const
  {
    for (const auto& kv : latest(name).values)
      if (kv.key == key)
        return kv.value;
    return "(no " + key + ")";
  }

private:
  Inbox<diagnostic_msgs::DiagnosticArray> inbox_{ "/diagnostics", 1000 };
};

struct Expected
{
  std::string status;
  int level;
  std::string message;
  std::chrono::milliseconds within;
};

// Updates come once a second: a status turns within two.
constexpr auto TURNS = 2s;

struct Fault
{
  std::string what;
  std::function<void(Simulator&)> apply;
  std::vector<Expected> expected;
  // Ends the fault; empty when it ends by itself.
  std::function<void(Simulator&)> undo;
};
}  // namespace

TEST(Diagnostics, EachStatusShowsItsFaultAndRecovers)
{
  Simulator sim;
  CorvidNode corvid(sim.address());
  Statuses statuses;
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(statuses.allOk(20s)) << corvid.output();
  EXPECT_EQ(statuses.latest("corvid: Realtime stream").hardware_id, sim.address());
  EXPECT_EQ(statuses.value("corvid: Node", "Reverse port"), std::to_string(corvid.reversePort()));
  EXPECT_EQ(statuses.value("corvid: Robot", "Controller version"), "3.5");

  const std::vector<Fault> faults = {
    { "realtime port dropped",
      [](Simulator& s) { s.dropConnections(Simulator::kRealtimePort); },
      { { "corvid: Realtime stream", DiagnosticStatus::ERROR, "Disconnected", TURNS } },
      nullptr },
    { "state port refused for 5 s",
      [](Simulator& s) { s.refusePort(Simulator::kSecondaryPort, 5); },
      { { "corvid: State stream", DiagnosticStatus::ERROR, "Disconnected, reconnecting in", TURNS },
        // Robot mode data comes on the state stream only.
        { "corvid: Robot", DiagnosticStatus::STALE, "No robot mode data for", 5s } },
      nullptr },
    { "emergency stop",
      [](Simulator& s) { s.setEmergencyStop(true); },
      { { "corvid: Robot", DiagnosticStatus::ERROR, "Emergency stopped", TURNS } },
      [](Simulator& s) { s.setEmergencyStop(false); } },
    { "protective stop",
      [](Simulator& s) { s.setProtectiveStop(true); },
      { { "corvid: Robot", DiagnosticStatus::ERROR, "Protective stopped", TURNS } },
      [](Simulator& s) { s.setProtectiveStop(false); } },
    { "idle robot",
      [](Simulator& s) { s.setRobotMode(5); },
      { { "corvid: Robot", DiagnosticStatus::WARN, "Not running: robot mode idle", TURNS } },
      [](Simulator& s) { s.setRobotMode(7); } },
    // A program the node did not start: the node has no goal for it.
    { "program of someone else's",
      [](Simulator& s) {
        const int fd = tessera_test::connectTo(s.address(), Simulator::kSecondaryPort);
        const std::string program = "def someone_elses():\n  sleep(60)\nend\n";
        ASSERT_EQ(::send(fd, program.data(), program.size(), MSG_NOSIGNAL), static_cast<ssize_t>(program.size()));
        ::close(fd);
      },
      { { "corvid: Robot", DiagnosticStatus::WARN, "Running, a program runs with no goal of the node's", TURNS } },
      [](Simulator& s) { s.stopProgram(); } },
    // Last: the warning stays in view for 10 s.
    { "oversized realtime packet",
      [](Simulator& s) { s.sendMalformed(Simulator::kRealtimePort, "oversized"); },
      { { "corvid: Realtime stream", DiagnosticStatus::WARN, "Oversized packets discarded", TURNS } },
      nullptr },
  };
  for (const auto& f : faults)
  {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(statuses.allOk(30s)) << "before the fault\n" << corvid.output();
    f.apply(sim);
    for (const auto& e : f.expected)
      EXPECT_TRUE(statuses.reaches(e.status, e.level, e.message, e.within)) << corvid.output();
    if (f.undo)
      f.undo(sim);
  }
  EXPECT_EQ(statuses.value("corvid: Realtime stream", "Packets discarded as oversized"), "1");
  EXPECT_EQ(statuses.value("corvid: Realtime stream", "Reconnections"), "1");
  EXPECT_EQ(statuses.value("corvid: State stream", "Reconnections"), "1");
}

TEST(Diagnostics, TrajectoryStatusFollowsGoalsAsTheyRunAndEnd)
{
  Simulator sim;
  CorvidNode corvid(sim.address());
  Statuses statuses;
  tessera_test::TrajectoryClient client("follow_joint_trajectory", true);
  ASSERT_TRUE(client.waitForServer(ros::Duration(30.0 * tessera_test::kTimeScale))) << corvid.output();
  const std::string status = "corvid: Trajectory execution";
  ASSERT_TRUE(statuses.reaches(status, DiagnosticStatus::OK, "Idle", 20s)) << corvid.output();
  EXPECT_EQ(statuses.value(status, "Last result"), "none yet");
  EXPECT_EQ(statuses.value(status, "Reverse connections accepted"), "0");
  EXPECT_EQ(statuses.value(status, "Setpoint lateness p99 over the last goal (ms)"), "none");

  // 3 s out by 0.2 rad on every joint from where the arm is.
  auto goalFromHere = [&] {
    std::vector<double> target;
    for (double q : sim.jointPositions())
      target.push_back(q + 0.2);
    return tessera_test::goalOf(tessera_test::defaultJointNames(), { { target, std::vector<double>(6, 0.0), 3.0 } });
  };

  client.sendGoal(goalFromHere());
  EXPECT_TRUE(statuses.reaches(status, DiagnosticStatus::OK, "Running goal ", TURNS)) << corvid.output();
  EXPECT_EQ(statuses.value(status, "State"), "running");
  ASSERT_TRUE(client.waitForResult(ros::Duration(30.0 * tessera_test::kTimeScale)));
  ASSERT_EQ(client.getState(), actionlib::SimpleClientGoalState::SUCCEEDED) << client.getResult()->error_string;
  EXPECT_TRUE(statuses.reaches(status, DiagnosticStatus::OK, "Idle", TURNS));
  EXPECT_EQ(statuses.value(status, "Last result"), "SUCCEEDED");
  EXPECT_EQ(statuses.value(status, "Last result code"), "0");
  EXPECT_EQ(statuses.value(status, "Reverse connections accepted"), "1");
  EXPECT_EQ(statuses.value(status, "Reverse connections refused"), "0");
  // The servo follower streams about four setpoints per 8 ms servoj period
  // for the goal's 3 s and the arm's coming to rest.
  const std::string setpoints = statuses.value(status, "Setpoints of the last goal");
  EXPECT_GT(std::atoll(setpoints.c_str()), 1000) << setpoints;
  const std::string p99 = statuses.value(status, "Setpoint lateness p99 over the last goal (ms)");
  EXPECT_NE(p99.find('.'), std::string::npos) << p99;

  // A stranger that connects to the reverse port is refused when the next
  // program is uploaded.
  const std::string stranger_address = tessera_test::freeLoopbackAddressOtherThan(sim.address());
  tessera_test::RobotEnd stranger(corvid.reversePort(), stranger_address);
  ASSERT_TRUE(stranger.connected());

  // A goal the robot's emergency stop aborts warns until the next goal begins.
  client.sendGoal(goalFromHere());
  ASSERT_TRUE(statuses.reaches(status, DiagnosticStatus::OK, "Running goal ", TURNS)) << corvid.output();
  sim.setEmergencyStop(true);
  ASSERT_TRUE(client.waitForResult(ros::Duration(30.0 * tessera_test::kTimeScale)));
  EXPECT_EQ(client.getState(), actionlib::SimpleClientGoalState::ABORTED);
  EXPECT_TRUE(statuses.reaches(status, DiagnosticStatus::WARN,
                               "Last goal aborted: Robot safety stop: emergency stop (code -100)", TURNS));
  sim.setEmergencyStop(false);
  ASSERT_TRUE(statuses.reaches("corvid: Robot", DiagnosticStatus::OK, "Running", 10s));
  client.sendGoal(goalFromHere());
  EXPECT_TRUE(statuses.reaches(status, DiagnosticStatus::OK, "Running goal ", TURNS)) << corvid.output();
  EXPECT_EQ(statuses.value(status, "Goals received"), "3");
  EXPECT_TRUE(waitFor([&] { return statuses.value(status, "Reverse connections refused") == "1"; },
                      "the stranger's refusal in the status", TURNS))
      << statuses.value(status, "Reverse connections refused");
  client.cancelGoal();
}
