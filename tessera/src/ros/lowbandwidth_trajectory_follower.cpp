#include "tessera/ros/lowbandwidth_trajectory_follower.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include <ros/ros.h>

#include "program_template.h"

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
const std::string POSITION_PROGRAM = R"(
def driveRobotLowBandwidthTrajectory():
  global JOINT_NUM = 6
  global TIME_INTERVAL = {{TIME_INTERVAL}}
  global SERVOJ_TIME = {{SERVOJ_TIME}}
  global SERVOJ_TIME_WAITING = {{SERVOJ_TIME_WAITING}}
  global MAX_WAITING_TIME = {{MAX_WAITING_TIME}}
  global EMPTY_VALUES = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
  global SERVOJ_GAIN = {{SERVOJ_GAIN}}
  global SERVOJ_LOOKAHEAD_TIME = {{SERVOJ_LOOKAHEAD_TIME}}
  global CONNECTION_NAME = "reverse_connection"
  global REVERSE_IP = "{{REVERSE_IP}}"
  global REVERSE_PORT = {{REVERSE_PORT}}
  global MAX_JOINT_DIFFERENCE = {{MAX_JOINT_DIFFERENCE}}

  global g_position_previous = EMPTY_VALUES
  global g_position_target = EMPTY_VALUES
  global g_position_next = EMPTY_VALUES
  global g_velocity_previous = EMPTY_VALUES
  global g_velocity_target = EMPTY_VALUES
  global g_velocity_next = EMPTY_VALUES
  global g_time_previous = 0.0
  global g_time_target = 0.0
  global g_time_next = 0.0
  global g_num_previous = -1
  global g_num_target = -1
  global g_num_next = -1
  global g_received_waypoints_number = -1
  global g_requested_waypoints_number = -1
  global g_total_elapsed_time = 0
  global g_stopping = False

  def send_message(message):
    socket_send_string(message, CONNECTION_NAME)
    socket_send_byte(10, CONNECTION_NAME)
  end

  def is_waypoint_sentinel(waypoint):
    i = 2
    while i <= 14:
      if waypoint[i] != 0.0:
        return False
      end
      i = i + 1
    end
    return True
  end

  def is_final_position_reached(position):
    actual = get_actual_joint_positions()
    i = 0
    while i < JOINT_NUM:
      if norm(position[i] - actual[i]) > MAX_JOINT_DIFFERENCE:
        return False
      end
      i = i + 1
    end
    return True
  end

  def interpolate(time_within_segment, total_segment_time, start_pos, l_end_pos, l_start_vel, end_vel):
    a = start_pos
    b = l_start_vel
    c = (-3 * a + 3 * l_end_pos - 2 * total_segment_time * b - total_segment_time * end_vel) / pow(total_segment_time, 2)
    d = (2 * a - 2 * l_end_pos + total_segment_time * b + total_segment_time * end_vel) / pow(total_segment_time, 3)
    return a + b * time_within_segment + c * pow(time_within_segment, 2) + d * pow(time_within_segment, 3)
  end

  # Only inside a critical section.
  def shift_in_waypoint(waypoint):
    global g_position_previous = g_position_target
    global g_velocity_previous = g_velocity_target
    global g_time_previous = g_time_target
    global g_num_previous = g_num_target
    global g_position_target = g_position_next
    global g_velocity_target = g_velocity_next
    global g_time_target = g_time_next
    global g_num_target = g_num_next
    global g_num_next = waypoint[1]
    global g_position_next = [waypoint[2], waypoint[3], waypoint[4], waypoint[5], waypoint[6], waypoint[7]]
    global g_velocity_next = [waypoint[8], waypoint[9], waypoint[10], waypoint[11], waypoint[12], waypoint[13]]
    global g_time_next = waypoint[14]
    global g_received_waypoints_number = waypoint[1]
  end

  def add_next_waypoint(waypoint):
    enter_critical
    shift_in_waypoint(waypoint)
    exit_critical
  end

  thread controllingThread():
    l_current_position = get_actual_joint_positions()
    enter_critical
    global g_requested_waypoints_number = 2
    exit_critical
    l_finished = False
    while not l_finished:
      enter_critical
      l_requested_waypoints_number = g_requested_waypoints_number
      l_received_waypoints_number = g_received_waypoints_number
      exit_critical
      l_waiting_time_left = MAX_WAITING_TIME
      while (l_received_waypoints_number < l_requested_waypoints_number) and (l_waiting_time_left > 0):
        servoj(l_current_position, t=SERVOJ_TIME_WAITING, lookahead_time=SERVOJ_LOOKAHEAD_TIME, gain=SERVOJ_GAIN)
        enter_critical
        l_received_waypoints_number = g_received_waypoints_number
        exit_critical
        l_waiting_time_left = l_waiting_time_left - SERVOJ_TIME_WAITING
      end
      if l_waiting_time_left <= 0:
        textmsg("Closing the connection on waiting too long.")
        socket_close(CONNECTION_NAME)
        halt
      end

      enter_critical
      l_start_position = g_position_previous
      l_start_velocity = g_velocity_previous
      l_start_time = g_time_previous
      l_end_position = g_position_target
      l_end_velocity = g_velocity_target
      l_end_time = g_time_target
      l_total_elapsed_time = g_total_elapsed_time
      l_stopping_after_next_interpolation = g_stopping
      global g_requested_waypoints_number = g_requested_waypoints_number + 1
      exit_critical

      l_segment_duration = l_end_time - l_start_time
      if l_segment_duration <= 0:
        textmsg("Stopping: a waypoint is not later than the one before it.")
        socket_close(CONNECTION_NAME)
        halt
      end
      l_current_position = l_start_position
      while l_total_elapsed_time <= l_end_time:
        j = 0
        while j < JOINT_NUM:
          l_current_position[j] = interpolate(l_total_elapsed_time - l_start_time, l_segment_duration, l_start_position[j], l_end_position[j], l_start_velocity[j], l_end_velocity[j])
          j = j + 1
        end
        servoj(l_current_position, t=SERVOJ_TIME, lookahead_time=SERVOJ_LOOKAHEAD_TIME, gain=SERVOJ_GAIN)
        enter_critical
        global g_total_elapsed_time = g_total_elapsed_time + TIME_INTERVAL
        l_total_elapsed_time = g_total_elapsed_time
        exit_critical
      end

      if l_stopping_after_next_interpolation:
        while not is_final_position_reached(l_end_position):
          textmsg("Catching up on final position not reached first time.")
          servoj(l_end_position, t=SERVOJ_TIME, lookahead_time=SERVOJ_LOOKAHEAD_TIME, gain=SERVOJ_GAIN)
        end
        textmsg("Finishing the controlling thread. Final position reached.")
        l_finished = True
      end
    end
  end

  thread sendingThread():
    controlling_thread = run controllingThread()
    l_sent_waypoints_number = -1
    enter_critical
    l_requested_waypoints_number = g_requested_waypoints_number
    l_stopping = g_stopping
    exit_critical
    while not l_stopping:
      while (l_sent_waypoints_number == l_requested_waypoints_number) and (not l_stopping):
        sleep(SERVOJ_TIME_WAITING)
        enter_critical
        l_requested_waypoints_number = g_requested_waypoints_number
        l_stopping = g_stopping
        exit_critical
      end
      if not l_stopping:
        send_message(l_sent_waypoints_number + 1)
        l_sent_waypoints_number = l_sent_waypoints_number + 1
      end
    end
    join controlling_thread
  end

  thread receivingThread():
    sending_thread = run sendingThread()
    l_receiving = True
    while l_receiving:
      received_waypoint = socket_read_ascii_float(JOINT_NUM * 2 + 2, CONNECTION_NAME)
      if received_waypoint[0] == 0:
        textmsg("Not received trajectory for the last 2 seconds. Quitting")
        enter_critical
        global g_stopping = True
        exit_critical
        l_receiving = False
      elif received_waypoint[0] != JOINT_NUM * 2 + 2:
        textmsg("Received wrong number of floats in trajectory. This is certainly not OK.")
        textmsg(received_waypoint[0])
        enter_critical
        global g_stopping = True
        exit_critical
        l_receiving = False
      elif is_waypoint_sentinel(received_waypoint):
        enter_critical
        shift_in_waypoint(received_waypoint)
        global g_stopping = True
        global g_received_waypoints_number = g_received_waypoints_number + 1
        exit_critical
        l_receiving = False
      else:
        add_next_waypoint(received_waypoint)
      end
    end
    join sending_thread
  end

  socket_open(REVERSE_IP, REVERSE_PORT, CONNECTION_NAME)
  receiving_thread = run receivingThread()
  join receiving_thread
  socket_close(CONNECTION_NAME)
  textmsg("Exiting the program")
end

)";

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

  std::string program(POSITION_PROGRAM);
  replaceFirst(program, TIME_INTERVAL, fixedText(waypoints_.time_interval, 6));
  replaceFirst(program, SERVOJ_TIME_WAITING, fixedText(waypoints_.servoj_time_waiting, 6));
  replaceFirst(program, SERVOJ_TIME, fixedText(servoj_.time, 6));
  replaceFirst(program, MAX_WAITING_TIME, fixedText(waypoints_.max_waiting_time, 6));
  replaceFirst(program, SERVOJ_GAIN, fixedText(servoj_.gain, 6));
  replaceFirst(program, SERVOJ_LOOKAHEAD_TIME, fixedText(servoj_.lookahead_time, 6));
  replaceFirst(program, REVERSE_PORT, std::to_string(reverse_port));
  replaceFirst(program, MAX_JOINT_DIFFERENCE, fixedText(waypoints_.max_joint_difference, 6));
  listen(program, REVERSE_IP, reverse_ip);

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
