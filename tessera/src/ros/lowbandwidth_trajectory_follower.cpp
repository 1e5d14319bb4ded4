#include "tessera/ros/lowbandwidth_trajectory_follower.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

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

// The leading decimal integer of a request line (optional white space and
// sign); 0 when there is none. Taken modulo 2^32, as the unsigned number the
// robot means.
uint32_t requestNumber(const char* line)
{
  return static_cast<uint32_t>(std::strtoll(line, nullptr, 10));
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
  listen(program, REVERSE_IP, reverse_ip, URServer::LinkUse::IdleBetweenMessages);

  ROS_INFO("Low Bandwidth Trajectory Follower is initialized!");
}

bool LowBandwidthTrajectoryFollower::start(const std::atomic<bool>& interrupt)
{
  ROS_INFO("Starting LowBandwidthTrajectoryFollower");
  return ReverseFollower::start(interrupt);
}

bool LowBandwidthTrajectoryFollower::execute(const std::array<double, 6>& positions,
                                             const std::array<double, 6>& velocities, double sample_number,
                                             double time_in_seconds)
{
  if (!running())
    return false;

  std::ostringstream out;
  out << "(" << sample_number << ",";
  for (double p : positions)
    out << p << ",";
  for (double v : velocities)
    out << v << ",";
  out << time_in_seconds << ")\r\n";

  const std::string text = out.str();
  ROS_DEBUG("Sending message %s", text.c_str());
  size_t written = 0;
  // The NUL terminator is part of every message.
  return server_.write(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, written);
}

bool LowBandwidthTrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt)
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
  // played the whole trajectory, which takes at least its duration (its
  // clock advances time_interval per servoj of servoj_time). A connection
  // that ends before is a program that stopped or a lost link.
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  const double duration_s = (points->back().time_from_start - points->front().time_from_start).count() / 1e6;
  // A little less, for the two clocks.
  const auto shortest_play = std::chrono::duration<double>(0.99 * duration_s / timeScale());
  bool sentinel_sent = false;

  bool res = true;
  char line[50];
  while (!interrupt)
  {
    // Waits in short slices so that an interrupt is seen while the robot
    // is between requests (a segment may last many seconds).
    if (!server_.clientReadable(std::chrono::milliseconds(10)))
      continue;
    if (!server_.readLine(line, sizeof(line)))
    {
      ROS_DEBUG("Connection closed. Finishing!");
      const std::chrono::duration<double> played = Clock::now() - begin;
      if (!sentinel_sent || played < shortest_play)
      {
        ROS_WARN("The robot closed the connection before the end of the trajectory: after %.3f s of at least "
                 "%.3f s, %s",
                 played.count(), shortest_play.count(),
                 sentinel_sent ? "with every waypoint served" : "before its last waypoint was served");
        res = false;
      }
      break;
    }

    const uint32_t n = requestNumber(line);
    ROS_DEBUG("Received request %i", static_cast<int>(n));
    if (n < points->size())
    {
      const TrajectoryPoint& p = (*points)[n];
      res = execute(p.positions, p.velocities, n, p.time_from_start.count() / 1000000.0);
    }
    else
    {
      res = execute(EMPTY_VALUES, EMPTY_VALUES, n, 0);
      sentinel_sent = sentinel_sent || res;
    }
    if (!res)
      break;
  }

  if (interrupt)
  {
    // The program interpolates on its own and may hold every remaining
    // waypoint already: without a command it would move on to the end of
    // the trajectory (or, at its end, go on catching up with the last
    // point). A statement of its own replaces the running program.
    ROS_INFO("Stopping the robot program");
    commander_.stopj(1.0);
  }
  return res;
}

double LowBandwidthTrajectoryFollower::timeScale() const
{
  const double scale = waypoints_.time_interval / servoj_.time;
  return std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
}
