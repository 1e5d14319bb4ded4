/*
 * Builds the node's diagnostics: the health of each packet stream, the robot's mode, the
 * trajectory execution and the node's own setup. Each monitor takes a plain sample of its source,
 * has a free function judge or report it, and writes a summary and the details behind it into the
 * status. The judges keep no state; what must last between two runs, such as the previous stream
 * sample or the last robot mode word, stays in the monitor. DiagnosticsPublisher owns the updater
 * and runs the tasks added to it once at start and then every second.
 */
#include "tessera/ros/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <diagnostic_msgs/DiagnosticStatus.h>

namespace
{
using diagnostic_msgs::DiagnosticStatus;
using diagnostic_updater::DiagnosticStatusWrapper;

constexpr double NS_PER_S = 1e9;
// A rate is judged only over at least this long a window of one connection:
// a shorter one holds too few packets of a 10 Hz stream to tell.
constexpr double MIN_RATE_WINDOW_S = 0.5;
// The rate may be off the controller's by this factor before it warns: a
// busy host reads packets in bunches, which a one-second window sees.
constexpr double RATE_TOLERANCE = 1.25;

// The format must hold exactly one conversion, for a double. Text beyond 63 characters is cut off
// by snprintf.
std::string formatted(const char* format, double value)
{
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string yesNo(bool value)
{
  return value ? "yes" : "no";
}

// Bits of RobotMonitor's mode word.
constexpr uint64_t KNOWN = 1u << 16;
constexpr uint64_t RUNNING_MODE = 1u << 17;
constexpr uint64_t POWER_ON = 1u << 18;
constexpr uint64_t EMERGENCY_STOPPED = 1u << 19;
constexpr uint64_t PROTECTIVE_STOPPED = 1u << 20;
constexpr uint64_t PROGRAM_RUNNING = 1u << 21;
}  // namespace

// Compares two samples of a stream, where `before` with at_ns 0 means there is no earlier one. The
// checks run from worst to mildest and the first that applies decides: disconnected, silent too
// long, no packet yet, wrong rate, recent fault. The rate is worked out ahead of them, so that it
// is reported along with whatever verdict follows, and stays NAN where it cannot be told.
StreamVerdict judgeStream(const StreamSample& now, const StreamSample& before, double expected_rate,
                          const std::string& recent_fault)
{
  StreamVerdict v{ DiagnosticStatus::OK, "Streaming", NAN };

  // Packets of a connection made since the previous sample cannot be told
  // from those of the one before it, so the rate waits for the next sample.
  const int64_t window_start = std::max(before.at_ns, now.counts.connected_since_ns);
  const double window_s = static_cast<double>(now.at_ns - window_start) / NS_PER_S;
  // 125 packets more after 1 s give a rate of 125; samples 0.2 s apart give none, nor does a
  // connection made after the previous sample.
  if (before.at_ns != 0 && now.connected && now.counts.connected_since_ns <= before.at_ns &&
      window_s >= MIN_RATE_WINDOW_S)
    v.rate = static_cast<double>(now.counts.packets - before.counts.packets) / window_s;

  if (!now.connected)
  {
    // Negative once the planned time has passed, which then reads as connecting. Rounding up shows
    // 2.3 s left as 3 s, so the message never counts down to 0.
    const double pause_s = static_cast<double>(now.reconnecting_at_ns - now.at_ns) / NS_PER_S;
    v.level = DiagnosticStatus::ERROR;
    v.message = now.reconnecting_at_ns != 0 && pause_s > 0 ?
                    formatted("Disconnected, reconnecting in %.0f s", std::ceil(pause_s)) :
                    "Disconnected, connecting";
    return v;
  }

  // The last packet may belong to an earlier connection. With that packet at 7 s, a reconnection
  // at 10 s and now at 11 s, the silence is 1 s and not 4 s, so a new connection gets its full
  // time to deliver.
  const bool since_connection = now.counts.last_packet_ns >= now.counts.connected_since_ns;
  const double silent_s = static_cast<double>(now.at_ns - (since_connection ? now.counts.last_packet_ns :
                                                                              now.counts.connected_since_ns)) /
                          NS_PER_S;
  if (silent_s > std::chrono::duration<double>(staleAfter(expected_rate)).count())
  {
    v.level = DiagnosticStatus::ERROR;
    v.message = formatted(since_connection ? "No packet for %.1f s" : "Connected, no packet in %.1f s", silent_s);
    return v;
  }
  // Reached while the connection is still within its allowed silence, so this is a warning and not
  // yet an error.
  if (!since_connection)
  {
    v.level = DiagnosticStatus::WARN;
    v.message = "Connected, no packet yet";
    return v;
  }
  // With 125 packets/s expected this warns below 100 and above 156.25. An unknown rate is passed
  // over.
  if (!std::isnan(v.rate) && (v.rate * RATE_TOLERANCE < expected_rate || v.rate > expected_rate * RATE_TOLERANCE))
  {
    v.level = DiagnosticStatus::WARN;
    v.message = formatted("%.0f packets/s", v.rate) + formatted(", the controller's version sends %.0f", expected_rate);
    return v;
  }
  // Comes last, so a past fault shows only when nothing is wrong with the stream right now.
  if (!recent_fault.empty())
  {
    v.level = DiagnosticStatus::WARN;
    v.message = recent_fault;
  }
  return v;
}

StreamMonitor::StreamMonitor(const std::string& name, const std::string& host, int port, double expected_rate,
                             std::function<StreamSample()> sample)
  : DiagnosticTask(name)
  , address_(host + ":" + std::to_string(port))
  , expected_rate_(expected_rate)
  , sample_(std::move(sample))
{
}

// Each run is compared with the one before, so the first has no rate and no fault to tell: it just
// sets the baseline.
void StreamMonitor::run(DiagnosticStatusWrapper& stat)
{
  const StreamSample now = sample_();
  const StreamCounts& c = now.counts;

  // Faults are counted as they happen; a sample only sees that the counts
  // grew, and keeps the newest of them in view for a while.
  if (previous_.at_ns != 0)
  {
    // If several counts grew in the same interval one text is shown, with dropped packets ahead of
    // the others. The totals of all three are still listed below.
    if (now.overflows > previous_.overflows)
      fault_ = "Packets dropped: the node did not keep up";
    else if (c.oversized > previous_.counts.oversized)
      fault_ = "Oversized packets discarded";
    else if (c.bad_lengths > previous_.counts.bad_lengths)
      fault_ = "Connection dropped on a bad packet length";
    // Any growth restarts the hold time, so a fault that keeps recurring stays in view without a
    // break.
    if (now.overflows > previous_.overflows || c.oversized > previous_.counts.oversized ||
        c.bad_lengths > previous_.counts.bad_lengths)
      fault_at_ns_ = now.at_ns;
  }
  if (!fault_.empty() && now.at_ns - fault_at_ns_ > FAULT_HOLD_NS)
    fault_.clear();

  const StreamVerdict v = judgeStream(now, previous_, expected_rate_, fault_);
  // Replaced only after the faults and the rate have been worked out, since both need the older
  // sample.
  previous_ = now;

  stat.summary(v.level, v.message);
  stat.add("Controller", address_);
  stat.add("Connected", yesNo(now.connected));
  stat.add("Packets per second", std::isnan(v.rate) ? std::string("-") : formatted("%.1f", v.rate));
  stat.add("Expected packets per second", formatted("%.0f", expected_rate_));
  stat.add("Last packet age (s)", c.last_packet_ns == 0 ?
                                      std::string("none yet") :
                                      formatted("%.3f", static_cast<double>(now.at_ns - c.last_packet_ns) / NS_PER_S));
  stat.add("Packets received", c.packets);
  // The first connection is no reconnection: 3 connections count as 2. The test for 0 keeps the
  // count from dropping below zero before the first one.
  stat.add("Reconnections", c.connections > 0 ? c.connections - 1 : 0);
  stat.add("Reconnection pause left (s)",
           now.reconnecting_at_ns == 0 ?
               std::string("none") :
               formatted("%.1f", std::max(0.0, static_cast<double>(now.reconnecting_at_ns - now.at_ns) / NS_PER_S)));
  stat.add("Packets dropped (queue full)", now.overflows);
  stat.add("Packets discarded as oversized", c.oversized);
  stat.add("Connections dropped on a bad length", c.bad_lengths);
}

// The first condition that holds gives the verdict. Missing or outdated data comes first, since
// the flags tested after it say nothing about the robot as it is now, and the stops come ahead of
// the robot mode so that the cause is named.
RobotVerdict judgeRobot(const RobotSample& r)
{
  if (!r.known)
    return { DiagnosticStatus::STALE, "No robot mode data yet" };
  if (r.age_s > std::chrono::duration<double>(staleAfter(STATE_MESSAGES_PER_SECOND)).count())
    return { DiagnosticStatus::STALE, formatted("No robot mode data for %.0f s", r.age_s) };
  if (r.emergency_stopped)
    return { DiagnosticStatus::ERROR, "Emergency stopped" };
  if (r.protective_stopped)
    return { DiagnosticStatus::ERROR, "Protective stopped" };
  if (!r.running_mode)
    return { DiagnosticStatus::WARN, "Not running: robot mode " + robotModeName(r.generation, r.robot_mode) };
  if (r.awaiting_enable)
    return { DiagnosticStatus::WARN, std::string("Waiting for corvid/robot_enable (require_activation ") +
                                         activationModeName(r.activation) + ")" };
  // Needs goals_watched: without a source for goals, goal_running is false as well, and every
  // running program would raise this warning.
  if (r.program_running && r.goals_watched && !r.goal_running)
    return { DiagnosticStatus::WARN, "Running, a program runs with no goal of the node's" };
  return { DiagnosticStatus::OK, r.program_running ? "Running, program running" : "Running" };
}

RobotMonitor::RobotMonitor(std::string controller_version)
  : DiagnosticTask("Robot"), version_(std::move(controller_version))
{
}

// Packs one message into a single word, so that a reader gets the mode and the flags of the same
// message without a lock. Bits 0 to 7 hold the mode, 8 to 15 the generation, and the flags start
// at bit 16: generation 3 with mode 7 and no other flag set is 0x10307.
void RobotMonitor::store(const SharedRobotModeData& data, int generation, uint8_t mode, bool running_mode)
{
  uint64_t word = mode | static_cast<uint64_t>(generation) << 8 | KNOWN;
  word |= running_mode ? RUNNING_MODE : 0;
  word |= data.robot_power_on ? POWER_ON : 0;
  word |= data.emergency_stopped ? EMERGENCY_STOPPED : 0;
  word |= data.protective_stopped ? PROTECTIVE_STOPPED : 0;
  word |= data.program_running ? PROGRAM_RUNNING : 0;
  mode_word_.store(word, std::memory_order_relaxed);
  // The time of arrival is kept beside the word; sample() derives the data's age from it.
  mode_at_ns_.store(StreamCounters::now(), std::memory_order_relaxed);
}

// The master board messages hold nothing this monitor reports, so all three overloads leave them
// unused.
bool RobotMonitor::consume(MasterBoardData_V1_X& data)
{
  (void)data;
  return true;
}
bool RobotMonitor::consume(MasterBoardData_V3_0__1& data)
{
  (void)data;
  return true;
}
bool RobotMonitor::consume(MasterBoardData_V3_2& data)
{
  (void)data;
  return true;
}
bool RobotMonitor::consume(RobotModeData_V1_X& data)
{
  // The generation is stored with the mode because robotModeName() needs both to name it; the 3.0
  // and 3.2 messages share generation 3.
  store(data, 1, static_cast<uint8_t>(data.robot_mode), isRunningMode(data.robot_mode));
  return true;
}
bool RobotMonitor::consume(RobotModeData_V3_0__1& data)
{
  store(data, 3, static_cast<uint8_t>(data.robot_mode), isRunningMode(data.robot_mode));
  return true;
}
bool RobotMonitor::consume(RobotModeData_V3_2& data)
{
  store(data, 3, static_cast<uint8_t>(data.robot_mode), isRunningMode(data.robot_mode));
  return true;
}

void RobotMonitor::onRobotStateChange(RobotState state)
{
  // Shown as a detail of its own next to the raw mode; judgeRobot() does not look at it.
  delivered_ = state;
}

RobotSample RobotMonitor::sample() const
{
  RobotSample r;
  const uint64_t word = mode_word_.load(std::memory_order_relaxed);
  r.known = (word & KNOWN) != 0;
  // Means nothing until a first message has been stored, so `known` has to be tested before the
  // age is used.
  r.age_s = static_cast<double>(StreamCounters::now() - mode_at_ns_.load(std::memory_order_relaxed)) / NS_PER_S;
  r.robot_mode = static_cast<uint8_t>(word & 0xff);
  r.generation = static_cast<int>((word >> 8) & 0xff);
  r.running_mode = (word & RUNNING_MODE) != 0;
  r.power_on = (word & POWER_ON) != 0;
  r.emergency_stopped = (word & EMERGENCY_STOPPED) != 0;
  r.protective_stopped = (word & PROTECTIVE_STOPPED) != 0;
  r.program_running = (word & PROGRAM_RUNNING) != 0;
  r.delivered = delivered_;
  // goals_ and stopper_ may be null. The sample then says that goals are not watched, that the
  // activation mode is Never and that no enable is awaited.
  r.goals_watched = goals_ != nullptr;
  r.goal_running = goals_ && goals_->status().running;
  r.activation = stopper_ ? stopper_->activationMode() : ActivationMode::Never;
  r.awaiting_enable = stopper_ && stopper_->awaitingEnable();
  return r;
}

void RobotMonitor::run(DiagnosticStatusWrapper& stat)
{
  const RobotSample r = sample();
  const RobotVerdict v = judgeRobot(r);
  stat.summary(v.level, v.message);
  stat.add("Controller version", version_);
  // Until a first message has come these would be zeros that look like real readings, so they are
  // left out.
  if (r.known)
  {
    stat.add("Robot mode", robotModeName(r.generation, r.robot_mode));
    stat.add("Emergency stop", yesNo(r.emergency_stopped));
    stat.add("Protective stop", yesNo(r.protective_stopped));
    stat.add("Power", r.power_on ? "on" : "off");
    stat.add("Program running", yesNo(r.program_running));
    stat.add("Robot mode data age (s)", formatted("%.3f", r.age_s));
  }
  stat.add("Robot state for motion", robotStateName(r.delivered));
  stat.add("require_activation", activationModeName(r.activation));
  // The share of the planned speed trajectories run at: the operator's
  // slider, a reduced mode, 0 while paused or stopped.
  if (pace_)
    stat.add("Speed scaling", pace_->known() ? formatted("%.2f", pace_->scaling()) : std::string("-"));
}

TrajectoryMonitor::TrajectoryMonitor(std::function<TrajectoryStatus()> status, const ReverseFollower* follower)
  : DiagnosticTask("Trajectory execution"), status_(std::move(status)), follower_(follower)
{
}

void TrajectoryMonitor::run(DiagnosticStatusWrapper& stat)
{
  // The follower's report must come second: it may extend the summary that this call writes.
  reportTrajectory(status_(), std::chrono::steady_clock::now(), stat);
  if (follower_)
    reportFollower(sampleFollower(*follower_), stat);
}

// Reports the running goal if there is one, and otherwise how the last one ended. `now` is passed
// in and has to be of the same clock as running_since.
void reportTrajectory(const TrajectoryStatus& s, std::chrono::steady_clock::time_point now,
                      DiagnosticStatusWrapper& stat)
{
  if (s.running)
  {
    const double elapsed_s = std::chrono::duration<double>(now - s.running_since).count();
    // 3 s into a 12 s trajectory is 25 %. A run that overstays its duration is held at 100 %, and
    // a duration of 0 shows 100 % instead of dividing by it.
    const double progress = s.running_duration_s > 0 ? std::min(100.0, 100.0 * elapsed_s / s.running_duration_s) :
                                                       100.0;
    stat.summary(DiagnosticStatus::OK, "Running goal " + s.running_id + formatted(", %.0f %%", progress));
    stat.add("State", "running");
    stat.add("Goal", s.running_id);
    stat.add("Progress (%)", formatted("%.0f", progress));
    stat.add("Trajectory duration (s)", formatted("%.3f", s.running_duration_s));
  }
  else
  {
    // An abort warns, and so does a success that came with a text, since the text has something to
    // tell. Any other outcome reads as Idle, with its code and text among the details below.
    if (s.last_aborted)
      stat.summary(DiagnosticStatus::WARN,
                   "Last goal aborted: " + s.last_text + " (code " + std::to_string(s.last_code) + ")");
    else if (s.has_result && s.last_code == 0 && !s.last_text.empty())
      stat.summary(DiagnosticStatus::WARN, "Last goal succeeded: " + s.last_text);
    else
      stat.summary(DiagnosticStatus::OK, "Idle");
    stat.add("State", "idle");
  }
  stat.add("Goals received", s.goals_received);
  stat.add("Last result", s.has_result ? s.last_state : std::string("none yet"));
  if (s.has_result)
  {
    stat.add("Last result goal", s.last_id);
    stat.add("Last result code", s.last_code);
    stat.add("Last result text", s.last_text);
  }
}

FollowerSample sampleFollower(const ReverseFollower& follower)
{
  FollowerSample sample;
  sample.connections = follower.reverseConnections();
  sample.programs_ended_early = follower.programsEndedEarly();
  // Both calls fill their argument and return whether there was anything to fill in; the values
  // count only where the flag beside them is true.
  sample.lateness_known = follower.lastLateness(sample.lateness);
  sample.link_known = follower.linkHealth(sample.link);
  return sample;
}

// Adds the follower's details and, after a troubled link, a warning. It appends to the present
// message and takes the higher of the two levels, so an earlier summary is kept and an ERROR is
// not lowered. A link that was backed up warns even with 0 retransmissions.
void reportFollower(const FollowerSample& follower, DiagnosticStatusWrapper& stat)
{
  stat.add("Reverse connections accepted", follower.connections.accepted);
  stat.add("Reverse connections refused", follower.connections.refused);
  stat.add("Robot programs ended before their trajectory", follower.programs_ended_early);
  // The source counts in microseconds: 1500 is shown as 1.500.
  auto ms = [](std::chrono::microseconds us) { return formatted("%.3f", static_cast<double>(us.count()) / 1000.0); };
  const bool known = follower.lateness_known;
  stat.add("Setpoints of the last goal", known ? std::to_string(follower.lateness.setpoints) : "none");
  stat.add("Setpoint lateness p99 over the last goal (ms)", known ? ms(follower.lateness.p99) : "none");
  stat.add("Setpoint lateness worst over the last goal (ms)", known ? ms(follower.lateness.worst) : "none");
  const bool link = follower.link_known;
  stat.add("TCP retransmissions to the robot over the last goal",
           link ? std::to_string(follower.link.retransmissions) : "none");
  stat.add("Unacknowledged bytes to the robot, most over the last goal",
           link ? std::to_string(follower.link.most_unacknowledged_bytes) : "none");
  // Said beside what the goal's status says (mergeSummary would replace an
  // OK message by the warning).
  if (link && (follower.link.retransmissions > 0 || follower.link.backed_up))
    stat.summary(std::max<uint8_t>(stat.level, DiagnosticStatus::WARN),
                 stat.message + "; " + std::to_string(follower.link.retransmissions) +
                     " TCP retransmissions to the robot over the last goal, up to " +
                     std::to_string(follower.link.most_unacknowledged_bytes) + " bytes unacknowledged");
}

void reportNode(const NodeFacts& node, DiagnosticStatusWrapper& stat)
{
  // Without this address the robot has nowhere to connect back to, so it is an error whatever the
  // mode; the details are listed in both cases.
  if (node.local_address.empty())
    stat.summary(DiagnosticStatus::ERROR, "The address the robot connects back to is not known");
  else
    stat.summary(DiagnosticStatus::OK, "Serving: " + node.mode);
  stat.add("Local address the robot connects back to", node.local_address);
  stat.add("Reverse port", node.reverse_port);
  stat.add("Mode", node.mode);
}

DiagnosticsPublisher::DiagnosticsPublisher(const std::string& hardware_id)
{
  updater_.setHardwareID(hardware_id);
}

void DiagnosticsPublisher::add(diagnostic_updater::DiagnosticTask& task)
{
  // The updater keeps a pointer to the task and not a copy, so the task has to live as long as the
  // updater can run.
  updater_.add(task);
}

void DiagnosticsPublisher::add(const std::string& name, std::function<void(DiagnosticStatusWrapper&)> task)
{
  updater_.add(name, std::move(task));
}

void DiagnosticsPublisher::update()
{
  // force_update, not update: update publishes only once ros::Time has
  // passed the updater's own deadline, which a timer of the same period
  // misses every other time.
  updater_.force_update();
}

void DiagnosticsPublisher::start()
{
  // Reports at once instead of after the first period, which also gives the stream monitors the
  // baseline for their first rate.
  update();
  timer_ = ros::NodeHandle().createSteadyTimer(ros::WallDuration(1.0),
                                               [this](const ros::SteadyTimerEvent&) { update(); });
}
