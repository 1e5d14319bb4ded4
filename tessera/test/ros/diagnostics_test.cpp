// The levels of the node's diagnostic statuses: what a stream's and the
// robot's samples make of them, and how long a stream's fault stays in view;
// the trajectory follower's details.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <diagnostic_msgs/DiagnosticStatus.h>
#include <diagnostic_updater/DiagnosticStatusWrapper.h>

#include "tessera/ros/diagnostics.h"

using diagnostic_msgs::DiagnosticStatus;

namespace
{
// Checks how diagnostic samples become a level and a message, by building samples by hand and
// comparing the exact words that come out. The stream and robot tests call the judging functions
// directly with plain structs and literal times, so no socket, node or wait is involved. The
// monitor test feeds a StreamMonitor one sample per run and depends on the order of those runs,
// because the monitor remembers earlier ones. The trajectory tests hand a status wrapper to the
// reporting functions and read back its level, message and key-value details. Levels are compared
// by name so that a failure prints a word instead of a number.
constexpr int64_t S = 1'000'000'000;  // ns
// Far enough from zero that the earlier moments the tests derive, down to T0 - 10 s, stay
// positive.
constexpr int64_t T0 = 1000 * S;      // some steady-clock moment

// A stream connected at T0 - 10 s that has delivered `rate` packets a second since.
StreamSample streaming(int64_t at, double rate)
{
  // The packet count is a running total since the connection began, not a rate, so a rate only
  // shows up between two samples. With rate 125, the sample at T0 holds 1250 packets and the one
  // at T0 - 1 s holds 1125, which makes 125 over the second between them.
  StreamSample s;
  s.at_ns = at;
  s.connected = true;
  s.counts.connections = 1;
  s.counts.connected_since_ns = T0 - 10 * S;
  s.counts.packets = static_cast<uint64_t>(rate * static_cast<double>(at - s.counts.connected_since_ns) / S);
  // One millisecond before the sample, so silence plays no part unless a case moves this time
  // back.
  s.counts.last_packet_ns = at - S / 1000;
  return s;
}

std::string levelName(DiagnosticLevel level)
{
  // Indexed by the numeric value of the level, so the order must match the constants of
  // DiagnosticStatus, OK = 0 to STALE = 3. A value beyond the table gives "?" instead of reading
  // past its end.
  const char* names[] = { "OK", "WARN", "ERROR", "STALE" };
  return level < 4 ? names[level] : "?";
}
}  // namespace

TEST(StreamStatus, LevelFollowsConnectionSilenceRateAndFaults)
{
  using Change = std::function<void(StreamSample&)>;
  // Leaves the sample as streaming() made it, for rows where the rate or the fault text alone
  // decides.
  const Change none = [](StreamSample&) {};
  struct Case
  {
    std::string what;
    double rate;    // packets per second since the sample before
    Change change;  // to the sample at T0
    std::string fault;
    DiagnosticLevel level;
    std::string message;
  };
  // The rates fix the tolerance around 125 only loosely: 110 still passes, 90 and 500 warn. The
  // silences do the same for the time limit, as 0.4 s is accepted and 0.6 s is an error. Moving a
  // limit within those gaps breaks no row here.
  const std::vector<Case> cases = {
    { "packets at the controller's rate", 125, none, "", DiagnosticStatus::OK, "Streaming" },
    { "a rate a busy host bunches", 110, none, "", DiagnosticStatus::OK, "Streaming" },
    { "too slow for the version", 90, none, "", DiagnosticStatus::WARN,
      "90 packets/s, the controller's version sends 125" },
    { "faster than the version sends", 500, none, "", DiagnosticStatus::WARN,
      "500 packets/s, the controller's version sends 125" },
    { "a fault in view", 125, none, "Oversized packets discarded", DiagnosticStatus::WARN,
      "Oversized packets discarded" },
    { "disconnected", 125, [](StreamSample& s) { s.connected = false; }, "", DiagnosticStatus::ERROR,
      "Disconnected, connecting" },
    { "disconnected, pausing", 125,
      [](StreamSample& s) {
        s.connected = false;
        // 3.5 s remain at T0 and the message says 4 s, so the remaining time must not be cut down
        // to whole seconds.
        s.reconnecting_at_ns = T0 + 3 * S + S / 2;
      },
      "", DiagnosticStatus::ERROR, "Disconnected, reconnecting in 4 s" },
    { "connected but silent", 125, [](StreamSample& s) { s.counts.last_packet_ns = T0 - 600'000'000; }, "",
      DiagnosticStatus::ERROR, "No packet for 0.6 s" },
    { "a gap below the silence limit", 125, [](StreamSample& s) { s.counts.last_packet_ns = T0 - 400'000'000; }, "",
      DiagnosticStatus::OK, "Streaming" },
    { "reconnected, nothing since", 125,
      [](StreamSample& s) {
        // The last packet is older than the connection and therefore belongs to the one before.
        // The message has to count from the new connection, 2.0 s, and not from that packet, 3 s.
        s.counts.connected_since_ns = T0 - 2 * S;
        s.counts.last_packet_ns = T0 - 3 * S;
      },
      "", DiagnosticStatus::ERROR, "Connected, no packet in 2.0 s" },
    { "reconnected a moment ago", 125,
      [](StreamSample& s) {
        // Same order of times as the row above, but the connection is only 0.1 s old, so the
        // missing packet is a warning and not yet an error.
        s.counts.connected_since_ns = T0 - S / 10;
        s.counts.last_packet_ns = T0 - 3 * S;
      },
      "", DiagnosticStatus::WARN, "Connected, no packet yet" },
    // The few packets of a new connection say nothing about its rate.
    { "reconnected since the sample before, few packets", 3,
      [](StreamSample& s) { s.counts.connected_since_ns = T0 - S / 2; }, "", DiagnosticStatus::OK, "Streaming" },
  };
  for (const auto& c : cases)
  {
    StreamSample now = streaming(T0, c.rate);
    // Only the later sample is changed. The one a second before remains an undisturbed stream, so
    // a changed connected_since_ns also makes the two samples differ in their connection.
    c.change(now);
    // The text in c.fault stands for a fault already found in view. How long one stays there is
    // the monitor's matter, tested further down.
    const StreamVerdict v = judgeStream(now, streaming(T0 - S, c.rate), 125, c.fault);
    EXPECT_EQ(levelName(v.level), levelName(c.level)) << c.what << ": " << v.message;
    EXPECT_EQ(v.message, c.message) << c.what;
  }
}

TEST(StreamStatus, RateIsMeasuredOverOneConnectionOnly)
{
  // This sample serves as the earlier one twice: first with the same connected_since_ns as the
  // later sample, then with a different one.
  const StreamSample before = streaming(T0 - S, 125);
  EXPECT_NEAR(judgeStream(streaming(T0, 125), before, 125, "").rate, 125, 1);
  StreamSample reconnected = streaming(T0, 125);
  reconnected.counts.connected_since_ns = T0 - S / 2;
  // NaN marks a rate that could not be measured, which keeps it apart from a measured rate of 0.
  // It needs isnan, as NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(judgeStream(reconnected, before, 125, "").rate));
  EXPECT_TRUE(std::isnan(judgeStream(streaming(T0, 125), StreamSample(), 125, "").rate)) << "no sample before";
}

TEST(StreamStatus, AFaultStaysInViewForTenSecondsAfterTheSampleThatSawIt)
{
  // The monitor's sampling function reads this variable by reference, so it is declared before the
  // monitor and outlives it.
  StreamSample next = streaming(T0, 125);
  StreamMonitor monitor("Realtime stream", "127.0.0.1", 30003, 125, [&next] { return next; });
  // Replaces the sample first and then runs the monitor once, so each call is one diagnostic
  // period at the given time. The time comes from at_ns in the sample, which lets the test cover
  // 13 s without waiting.
  auto levelAt = [&](int64_t at, uint64_t oversized) {
    next = streaming(at, 125);
    next.counts.oversized = oversized;
    diagnostic_updater::DiagnosticStatusWrapper stat;
    monitor.run(stat);
    return levelName(stat.level) + " " + stat.message;
  };
  // The oversized count is cumulative, and a fault is a rise of it between runs. It goes from 0 to
  // 1 at T0 + 1 s, so the warning still holds at T0 + 10 s, 9 s later, and is gone at T0 + 12 s,
  // 11 s later, though the count is still 1. The rise to 2 starts a new warning. Reordering these
  // calls changes what each one sees.
  EXPECT_EQ(levelAt(T0, 0), "OK Streaming");
  EXPECT_EQ(levelAt(T0 + S, 1), "WARN Oversized packets discarded");
  EXPECT_EQ(levelAt(T0 + 10 * S, 1), "WARN Oversized packets discarded");
  EXPECT_EQ(levelAt(T0 + 12 * S, 1), "OK Streaming");
  EXPECT_EQ(levelAt(T0 + 13 * S, 2), "WARN Oversized packets discarded") << "a second fault";
}

TEST(RobotStatus, LevelFollowsTheRobotModeData)
{
  // A healthy robot, from which each row below departs in a few fields. A field changed here
  // changes the starting point of the whole table.
  RobotSample running;
  running.known = true;
  running.age_s = 0.05;
  running.generation = 3;
  running.robot_mode = 7;
  running.running_mode = true;
  running.power_on = true;
  running.delivered = RobotState::Running;

  struct Case
  {
    std::string what;
    RobotSample robot;
    DiagnosticLevel level;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({ "running", running, DiagnosticStatus::OK, "Running" });
  // Works on a copy of running, so one row's change does not leak into the next. The change is a
  // generic parameter because each lambda has its own type.
  auto with = [&](std::string what, auto change, DiagnosticLevel level, std::string message) {
    RobotSample r = running;
    change(r);
    cases.push_back({ std::move(what), r, level, std::move(message) });
  };
  // A table, a row per case, aligned by hand.
  // clang-format off
  with("a program runs", [](RobotSample& r) { r.program_running = true; }, DiagnosticStatus::OK,
       "Running, program running");
  // The same running program is judged by two more fields: with goals_watched set, it is OK while
  // goal_running is set and a warning without it. In the row above neither is set, and the program
  // alone is no reason to warn.
  with("a program runs for the node's goal", [](RobotSample& r) { r.program_running = r.goals_watched = r.goal_running = true; },
       DiagnosticStatus::OK, "Running, program running");
  with("a program runs with no goal of the node's", [](RobotSample& r) { r.program_running = r.goals_watched = true; },
       DiagnosticStatus::WARN, "Running, a program runs with no goal of the node's");
  // The other fields still describe a running robot, so this row and the next show that missing or
  // old data outranks what the data says.
  with("no data yet", [](RobotSample& r) { r.known = false; }, DiagnosticStatus::STALE, "No robot mode data yet");
  with("old data", [](RobotSample& r) { r.age_s = 4.2; }, DiagnosticStatus::STALE, "No robot mode data for 4 s");
  // Both stops are set, and the emergency stop must be the one reported.
  with("emergency stop", [](RobotSample& r) { r.emergency_stopped = r.protective_stopped = true; },
       DiagnosticStatus::ERROR, "Emergency stopped");
  with("protective stop", [](RobotSample& r) { r.protective_stopped = true; }, DiagnosticStatus::ERROR,
       "Protective stopped");
  with("idle", [](RobotSample& r) {
         r.robot_mode = 5;
         r.running_mode = false;
       }, DiagnosticStatus::WARN,
       "Not running: robot mode idle");
  with("1.x without power", [](RobotSample& r) {
         // Mode 7 is also the number in the healthy sample of generation 3. Here it must read as
         // "no power", so the name of a mode depends on the generation and not on the number
         // alone.
         r.generation = 1;
         r.robot_mode = 7;
         r.running_mode = false;
       },
       DiagnosticStatus::WARN, "Not running: robot mode no power");
  with("a mode of no enumerator", [](RobotSample& r) {
         // A number without a name is kept in the message, so the reader can still look it up.
         r.robot_mode = 42;
         r.running_mode = false;
       },
       DiagnosticStatus::WARN, "Not running: robot mode unknown (42)");
  with("running, not yet enabled",
       [](RobotSample& r) {
         // The mode data stays healthy and only the delivered state and the wait for enabling
         // differ, so a warning has to come from these even when the robot itself runs.
         r.delivered = RobotState::Error;
         r.activation = ActivationMode::Always;
         r.awaiting_enable = true;
       },
       DiagnosticStatus::WARN, "Waiting for corvid/robot_enable (require_activation Always)");
  // clang-format on

  for (const auto& c : cases)
  {
    const RobotVerdict v = judgeRobot(c.robot);
    EXPECT_EQ(levelName(v.level), levelName(c.level)) << c.what << ": " << v.message;
    EXPECT_EQ(v.message, c.message) << c.what;
  }
}

TEST(TrajectoryStatus, FollowerDetailsInMillisecondsOrNoneBeforeTheFirstGoal)
{
  FollowerSample streamed;
  streamed.connections = { 3, 2 };
  streamed.programs_ended_early = 4;
  streamed.lateness_known = true;
  // Given in microseconds and reported in milliseconds with three decimals: 1234 becomes "1.234"
  // and 25000 becomes "25.000".
  streamed.lateness = { 1500, std::chrono::microseconds(1234), std::chrono::microseconds(25000) };
  streamed.link_known = true;
  streamed.link = { 0, 56 };
  FollowerSample resent = streamed;
  // The third member is set in the two samples expected to warn and left out of streamed, whose 56
  // unacknowledged bytes are no cause for a warning.
  resent.link = { 7, 840, true };
  FollowerSample backed_up = streamed;
  // No segment was sent again, yet the case warns, so the retransmission count alone must not
  // decide.
  backed_up.link = { 0, 2800, true };
  // Neither lateness_known nor link_known is set. The details must then say "none", as a "0" would
  // look like a measured result.
  FollowerSample unstreamed;
  unstreamed.connections = { 1, 0 };

  struct Case
  {
    const char* what;
    FollowerSample sample;
    std::vector<std::pair<std::string, std::string>> details;
    uint8_t level;  // over an OK summary of the goal's own
    std::string message;
  };
  using diagnostic_msgs::DiagnosticStatus;
  const Case cases[] = {
    { "after a goal streamed as setpoints",
      streamed,
      { { "Reverse connections accepted", "3" },
        { "Reverse connections refused", "2" },
        { "Robot programs ended before their trajectory", "4" },
        { "Setpoints of the last goal", "1500" },
        { "Setpoint lateness p99 over the last goal (ms)", "1.234" },
        { "Setpoint lateness worst over the last goal (ms)", "25.000" },
        { "TCP retransmissions to the robot over the last goal", "0" },
        { "Unacknowledged bytes to the robot, most over the last goal", "56" } },
      DiagnosticStatus::OK,
      "Idle" },
    { "a goal whose link resent segments",
      resent,
      { { "Reverse connections accepted", "3" },
        { "Reverse connections refused", "2" },
        { "Robot programs ended before their trajectory", "4" },
        { "Setpoints of the last goal", "1500" },
        { "Setpoint lateness p99 over the last goal (ms)", "1.234" },
        { "Setpoint lateness worst over the last goal (ms)", "25.000" },
        { "TCP retransmissions to the robot over the last goal", "7" },
        { "Unacknowledged bytes to the robot, most over the last goal", "840" } },
      DiagnosticStatus::WARN,
      "Idle; 7 TCP retransmissions to the robot over the last goal, up to 840 bytes unacknowledged" },
    { "a goal whose link stopped acknowledging for a while",
      backed_up,
      { { "Reverse connections accepted", "3" },
        { "Reverse connections refused", "2" },
        { "Robot programs ended before their trajectory", "4" },
        { "Setpoints of the last goal", "1500" },
        { "Setpoint lateness p99 over the last goal (ms)", "1.234" },
        { "Setpoint lateness worst over the last goal (ms)", "25.000" },
        { "TCP retransmissions to the robot over the last goal", "0" },
        { "Unacknowledged bytes to the robot, most over the last goal", "2800" } },
      DiagnosticStatus::WARN,
      "Idle; 0 TCP retransmissions to the robot over the last goal, up to 2800 bytes unacknowledged" },
    { "before the first, or with a program that interpolates by itself",
      unstreamed,
      { { "Reverse connections accepted", "1" },
        { "Reverse connections refused", "0" },
        { "Robot programs ended before their trajectory", "0" },
        { "Setpoints of the last goal", "none" },
        { "Setpoint lateness p99 over the last goal (ms)", "none" },
        { "Setpoint lateness worst over the last goal (ms)", "none" },
        { "TCP retransmissions to the robot over the last goal", "none" },
        { "Unacknowledged bytes to the robot, most over the last goal", "none" } },
      DiagnosticStatus::OK,
      "Idle" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    diagnostic_updater::DiagnosticStatusWrapper stat;
    // The goal's own summary has to be in place first, because summary() replaces level and
    // message. The follower's warning is then expected to raise the level and follow "Idle" after
    // a semicolon.
    stat.summary(DiagnosticStatus::OK, "Idle");
    reportFollower(c.sample, stat);
    std::vector<std::pair<std::string, std::string>> details;
    for (const auto& kv : stat.values)
      details.emplace_back(kv.key, kv.value);
    // Compares whole vectors, so the order of the details counts as well as their keys and values.
    EXPECT_EQ(details, c.details);
    EXPECT_EQ(levelName(static_cast<DiagnosticLevel>(stat.level)), levelName(static_cast<DiagnosticLevel>(c.level)));
    EXPECT_EQ(stat.message, c.message);
  }
}

// A goal that succeeded through a degraded stream says so in its result,
// and the status warns until the next goal begins, as after an abort.
TEST(TrajectoryStatus, ASuccessWithWordsWarnsAsAnAbortDoes)
{
  using diagnostic_msgs::DiagnosticStatus;
  TrajectoryStatus clean;
  clean.has_result = true;
  clean.last_state = "SUCCEEDED";
  // Differs from clean only by its text, so the text alone must turn a success into a warning.
  TrajectoryStatus degraded = clean;
  degraded.last_text = "Trajectory executed through a degraded stream: 3 TCP retransmissions to the robot, up to "
                       "280 bytes unacknowledged";
  TrajectoryStatus aborted = clean;
  aborted.last_state = "ABORTED";
  // The code appears in the message of the abort, "(code -100)", while the message of the degraded
  // success carries none.
  aborted.last_code = -100;
  aborted.last_text = "Connection to robot was lost";
  aborted.last_aborted = true;
  const std::pair<TrajectoryStatus, std::string> cases[] = {
    { clean, "OK Idle" },
    { degraded, "WARN Last goal succeeded: " + degraded.last_text },
    { aborted, "WARN Last goal aborted: Connection to robot was lost (code -100)" },
  };
  for (const auto& c : cases)
  {
    diagnostic_updater::DiagnosticStatusWrapper stat;
    reportTrajectory(c.first, std::chrono::steady_clock::now(), stat);
    EXPECT_EQ(levelName(static_cast<DiagnosticLevel>(stat.level)) + " " + stat.message, c.second);
  }
}
