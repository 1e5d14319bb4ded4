#include "tessera/ros/lowbandwidth_trajectory_follower.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <charconv>

#include <ros/ros.h>

#include "program_template.h"
#include "robot_program.h"

namespace
{
const std::array<double, 6> EMPTY_VALUES = { 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };

const std::string TIME_INTERVAL = "{{TIME_INTERVAL}}";
const std::string SERVOJ_TIME = "{{SERVOJ_TIME}}";
const std::string SERVOJ_TIME_WAITING = "{{SERVOJ_TIME_WAITING}}";
const std::string MAX_WAITING_TIME = "{{MAX_WAITING_TIME}}";
const std::string SERVOJ_GAIN = "{{SERVOJ_GAIN}}";
const std::string SERVOJ_LOOKAHEAD_TIME = "{{SERVOJ_LOOKAHEAD_TIME}}";
const std::string REVERSE_IP = "{{REVERSE_IP}}";
const std::string REVERSE_PORT = "{{REVERSE_PORT}}";
const std::string MAX_JOINT_DIFFERENCE = "{{MAX_JOINT_DIFFERENCE}}";
const std::string STOP_ACCELERATION = "{{STOP_ACCELERATION}}";
const std::string HOST_SILENCE_TIME = "{{HOST_SILENCE_TIME}}";

// The heartbeat's number: no request asks for it.
constexpr int64_t HEARTBEAT_NUMBER = -1;

// The idle connection's own time-out (URServer::setLinkTimeout: a second at
// least per probe, the idle time and five probes) must not end it before the
// host has seen the link fall silent for as long as the program waits.
static_assert(LowBandwidthTrajectoryFollower::PROGRAM_HOST_SILENCE_LIMIT +
                      LowBandwidthTrajectoryFollower::HEARTBEAT_PERIOD <
                  std::chrono::seconds(1 + URServer::KEEPALIVE_PROBES),
              "the heartbeat's silence limit within the link's user time-out");

// The leading decimal integer of a request line (optional white space and
// sign); 0 when there is none. Taken modulo 2^32, as the unsigned number the
// robot means.
uint32_t requestNumber(const char* line)
{
  return static_cast<uint32_t>(std::strtoll(line, nullptr, 10));
}

// As few digits as read back to the same double, in fixed notation: the
// program reads no exponent form, and six significant digits would merge
// points microseconds apart.
void appendNumber(std::string& out, double value)
{
  char buffer[512];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

// Seconds to the microsecond, exactly: "10.000004", "0.5", "3".
void appendSeconds(std::string& out, std::chrono::microseconds t)
{
  const int64_t us = t.count();
  out += std::to_string(us / 1000000);
  std::string fraction = std::to_string(1000000 + us % 1000000).substr(1);
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  if (!fraction.empty())
    out += "." + fraction;
}
}  // namespace

LowBandwidthTrajectoryFollower::LowBandwidthTrajectoryFollower(URCommander& commander, const std::string& reverse_ip,
                                                               int reverse_port, bool version_3,
                                                               const ReverseFollowerSettings& settings,
                                                               const WaypointSettings& waypoints)
  : ReverseFollower(commander, reverse_port, settings), waypoints_(waypoints)
{
  if (!version_3)
  {
    ROS_ERROR("Low Bandwidth Trajectory Follower only works for interface version > 3");
    std::exit(-1);
  }

  // The program on the robot: three threads. receivingThread reads waypoints
  // into the previous/target/next slots, sendingThread asks for the next
  // number whenever controllingThread begins a segment, and controllingThread
  // interpolates each segment with servoj, holding its position while a
  // waypoint is missing. The sentinel is stored and announced in one critical
  // section, so a segment never starts with the sentinel's zeros as its end.
  // The program's clock runs on through every segment: one without duration
  // (which the host never sends) would divide by zero, and skipping it would
  // start the next one part-way through, with a jump; the program stops
  // instead.
  std::string program = readRobotProgram("lowbandwidth_program.script");
  replaceFirst(program, TIME_INTERVAL, fixedText(waypoints_.time_interval, 6));
  replaceFirst(program, SERVOJ_TIME_WAITING, fixedText(waypoints_.servoj_time_waiting, 6));
  replaceFirst(program, SERVOJ_TIME, fixedText(servoj_.time, 6));
  replaceFirst(program, MAX_WAITING_TIME, fixedText(waypoints_.max_waiting_time, 6));
  replaceFirst(program, SERVOJ_GAIN, fixedText(servoj_.gain, 6));
  replaceFirst(program, SERVOJ_LOOKAHEAD_TIME, fixedText(servoj_.lookahead_time, 6));
  replaceFirst(program, REVERSE_PORT, std::to_string(reverse_port));
  replaceFirst(program, MAX_JOINT_DIFFERENCE, fixedText(waypoints_.max_joint_difference, 6));
  replaceFirst(program, STOP_ACCELERATION, fixedText(servoj_.stop_acceleration, 6));
  replaceFirst(program, HOST_SILENCE_TIME,
               fixedText(std::chrono::duration<double>(PROGRAM_HOST_SILENCE_LIMIT).count(), 6));
  listen(program, REVERSE_IP, reverse_ip, URServer::LinkUse::IdleBetweenMessages);

  ROS_INFO("Low Bandwidth Trajectory Follower is initialized!");
}

bool LowBandwidthTrajectoryFollower::start(const std::atomic<bool>& interrupt)
{
  ROS_INFO("Starting LowBandwidthTrajectoryFollower");
  return ReverseFollower::start(interrupt);
}

std::string LowBandwidthTrajectoryFollower::message(int64_t number, const std::array<double, 6>& positions,
                                                    const std::array<double, 6>& velocities,
                                                    std::chrono::microseconds time_from_start)
{
  // Times are never negative (the goal checks refuse such goals).
  std::string text = "(" + std::to_string(number) + ",";
  for (double p : positions)
  {
    appendNumber(text, p);
    text += ",";
  }
  for (double v : velocities)
  {
    appendNumber(text, v);
    text += ",";
  }
  appendSeconds(text, time_from_start);
  text += ")\r\n";
  return text;
}

const std::string& LowBandwidthTrajectoryFollower::heartbeat()
{
  static const std::string text = message(HEARTBEAT_NUMBER, EMPTY_VALUES, EMPTY_VALUES, std::chrono::microseconds(0));
  return text;
}

bool LowBandwidthTrajectoryFollower::write(const std::string& text)
{
  if (!running())
    return false;
  size_t written = 0;
  // The NUL terminator is part of every message.
  return server_.write(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, written);
}

bool LowBandwidthTrajectoryFollower::execute(const std::array<double, 6>& positions,
                                             const std::array<double, 6>& velocities, uint32_t sample_number,
                                             std::chrono::microseconds time_from_start)
{
  if (!running())
    return false;
  const std::string text = message(sample_number, positions, velocities, time_from_start);
  ROS_DEBUG("Sending message %s", text.c_str());
  return write(text);
}

bool LowBandwidthTrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt)
{
  TrajectoryClock clock(nullptr, timeScale());
  clock.start(std::chrono::steady_clock::now());
  return execute(trajectory, interrupt, clock);
}

bool LowBandwidthTrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt,
                                             TrajectoryClock& clock)
{
  if (!running())
    return false;

  // A single point would give the program one segment from its empty
  // initial slot (all zeros, time 0) to that point. Served as the point
  // followed by the same point one interpolation step later, the only
  // segment holds the point instead.
  std::vector<TrajectoryPoint> held;
  const std::vector<TrajectoryPoint>* points = &trajectory;
  if (trajectory.size() == 1)
  {
    TrajectoryPoint hold = trajectory.front();
    hold.velocities = EMPTY_VALUES;
    hold.time_from_start += std::chrono::microseconds(
        std::max<int64_t>(1000, std::llround(waypoints_.time_interval * 1e6)));
    held = { trajectory.front(), hold };
    points = &held;
  }

  // The program closes the connection after it has read the sentinel and
  // played the whole trajectory, which takes at least its duration on the
  // trajectory's clock (the program's own advances time_interval per servoj
  // of servoj_time, and the controller stretches each servoj by its speed
  // scaling, as the clock does). A connection that ends before is a program
  // that stopped or a lost link.
  using Clock = std::chrono::steady_clock;
  if (!clock.started())
    clock.start(Clock::now());
  const double duration_s = (points->back().time_from_start - points->front().time_from_start).count() / 1e6;
  // A little less, for the two clocks.
  const double shortest_play = 0.99 * duration_s;
  bool sentinel_sent = false;
  failure_.clear();
  std::string end_cause;

  bool res = true;
  char line[50];
  // Every write, answers and heartbeats alike, tells the program that this
  // host is there; a heartbeat goes out whenever nothing else has for a
  // heartbeat period.
  Clock::time_point last_write = Clock::now();
  bool link_failed = false;
  // Since when the robot has acknowledged nothing of what was outstanding.
  Clock::time_point unacknowledged_since{};
  while (!interrupt)
  {
    const Clock::time_point now = Clock::now();
    if (!link_failed && now - last_write >= HEARTBEAT_PERIOD)
    {
      // A failed write is a connection that has ended or failed: what the
      // program said before is still read below, then its end.
      link_failed = !write(heartbeat());
      last_write = now;
    }
    // Nothing acknowledged for the program's silence limit: the program has
    // heard nothing for as long and brakes by itself. The line in which it
    // says so may never come (a connection that comes back after the
    // program has closed its end is reset, and what was on its way with
    // it is lost): the goal ends now, with what the program does.
    const auto unacknowledged = server_.unacknowledgedFor();
    if (unacknowledged.count() == 0)
      unacknowledged_since = Clock::time_point{};
    else if (unacknowledged_since == Clock::time_point{})
      unacknowledged_since = now;
    if (end_cause.empty() && unacknowledged >= PROGRAM_HOST_SILENCE_LIMIT &&
        now - unacknowledged_since >= PROGRAM_HOST_SILENCE_LIMIT)
    {
      const double played = std::chrono::duration<double>(clock.at(now)).count();
      ROS_WARN("The robot has acknowledged nothing for %.3f s: its program hears this host no more and brakes the arm",
               unacknowledged.count() / 1000.0);
      failure_ = "The link to the robot program was silent for " + fixedText(unacknowledged.count() / 1000.0, 3) +
                 " s, " + fixedText(played, 3) + " s into the trajectory's " + fixedText(duration_s, 3) +
                 " s: the program brakes the arm and ends";
      countEarlyEnd();
      res = false;
      break;
    }
    // Waits in short slices so that an interrupt is seen while the robot
    // is between requests (a segment may last many seconds).
    if (!server_.clientReadable(link_failed ? HEARTBEAT_PERIOD : std::chrono::milliseconds(10)) && !link_failed)
      continue;
    if (!server_.readLine(line, sizeof(line)))
    {
      ROS_DEBUG("Connection closed. Finishing!");
      const double played = std::chrono::duration<double>(clock.at(Clock::now())).count();
      if (!sentinel_sent || played < shortest_play || !end_cause.empty())
      {
        ROS_WARN("The robot closed the connection before the end of the trajectory: after %.3f s of at least "
                 "%.3f s, %s",
                 played, shortest_play,
                 sentinel_sent ? "with every waypoint served" : "before its last waypoint was served");
        // Without a word from the program, the link may as well have gone.
        if (!end_cause.empty())
          failure_ = "The robot program ended after " + fixedText(played, 3) + " s of the trajectory's " +
                     fixedText(duration_s, 3) + " s: " + end_cause;
        res = false;
      }
      break;
    }
    std::string cause;
    if (endCause(line, cause))
    {
      ROS_WARN("The robot program ends early: %s", cause.c_str());
      // The first is the cause; a wait that runs out after it follows from it.
      if (end_cause.empty())
      {
        end_cause = cause;
        countEarlyEnd();
      }
      continue;
    }

    const uint32_t n = requestNumber(line);
    ROS_DEBUG("Received request %i", static_cast<int>(n));
    if (n < points->size())
    {
      const TrajectoryPoint& p = (*points)[n];
      res = execute(p.positions, p.velocities, n, p.time_from_start);
    }
    else
    {
      res = execute(EMPTY_VALUES, EMPTY_VALUES, n, std::chrono::microseconds(0));
      sentinel_sent = sentinel_sent || res;
    }
    last_write = Clock::now();
    if (!res)
      break;
  }

  // The program interpolates on its own and may hold every remaining
  // waypoint already: without a command it would move on to the end of the
  // trajectory (or, at its end, go on catching up with the last point),
  // unobserved once its connection is gone. So every end the program did
  // not make itself, an interrupt or a connection lost without its word,
  // replaces it by a statement of its own over the realtime port.
  if (interrupt || (!res && end_cause.empty()))
  {
    ROS_INFO("Stopping the robot program");
    commander_.stopj(servoj_.stop_acceleration);
  }
  return res;
}

std::string LowBandwidthTrajectoryFollower::failure() const
{
  return failure_;
}

double LowBandwidthTrajectoryFollower::timeScale() const
{
  const double scale = waypoints_.time_interval / servoj_.time;
  return std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
}
