#include "tessera/ros/trajectory_follower.h"

#include <endian.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <ros/ros.h>

#include "program_template.h"
#include "robot_program.h"
#include "setpoint_pacer.h"
#include "trajectory_path.h"

namespace
{
const std::string JOINT_STATE_REPLACE = "{{JOINT_STATE_REPLACE}}";
const std::string SERVO_J_REPLACE = "{{SERVO_J_REPLACE}}";
const std::string SERVER_IP_REPLACE = "{{SERVER_IP_REPLACE}}";
const std::string SERVER_PORT_REPLACE = "{{SERVER_PORT_REPLACE}}";
const std::string STOP_ACCELERATION = "{{STOP_ACCELERATION}}";
const std::string SETPOINT_GRACE_PERIODS = "{{SETPOINT_GRACE_PERIODS}}";
const std::string SETPOINT_SILENCE = "{{SETPOINT_SILENCE}}";

// Raises the calling thread to FIFO scheduling while it lives, so that the
// setpoint stream keeps its pace on a busy machine (the program brakes after
// the grace of a few servoj periods without a setpoint), and gives the thread its own
// scheduling back afterwards. Without the privilege it changes nothing and
// says so once.
class RealtimeSection
{
public:
  explicit RealtimeSection(bool wanted)
  {
    if (!wanted || pthread_getschedparam(pthread_self(), &policy_, &param_) != 0)
      return;
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO) + 40;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
    raised_ = error == 0;
    static std::atomic<bool> told{ false };
    if (!raised_ && !told.exchange(true))
      ROS_WARN("Setpoints are streamed without real-time priority (%s): on a busy machine the arm may brake",
               std::strerror(error));
  }
  ~RealtimeSection()
  {
    if (raised_)
      pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  RealtimeSection(const RealtimeSection&) = delete;
  RealtimeSection& operator=(const RealtimeSection&) = delete;

private:
  bool raised_ = false;
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

// Millionths of a radian, truncated toward zero. Out-of-range values are
// saturated rather than converted (which would be undefined).
int32_t toWire(double position)
{
  double scaled = std::trunc(position * TrajectoryFollower::MULT_JOINTSTATE_);
  scaled = std::max<double>(std::numeric_limits<int32_t>::min(),
                            std::min<double>(std::numeric_limits<int32_t>::max(), scaled));
  return static_cast<int32_t>(scaled);
}

// Sleeps until `due`; false as soon as `interrupt` is seen. The pause between
// setpoints is a quarter of the servoj period: a long one (25 ms at the
// longest servoj time) is cut into slices, so that a cancel or a stop does
// not wait for all of it. A pause of the usual few milliseconds is one
// sleep, so the stream keeps its pace.
bool pauseUntil(std::chrono::steady_clock::time_point due, const std::atomic<bool>& interrupt)
{
  constexpr auto SLICE = std::chrono::milliseconds(10);
  while (!interrupt)
  {
    const auto now = std::chrono::steady_clock::now();
    if (due - now <= SLICE)
    {
      std::this_thread::sleep_until(due);
      return !interrupt;
    }
    std::this_thread::sleep_for(SLICE);
  }
  return false;
}
}  // namespace

TrajectoryFollower::TrajectoryFollower(URCommander& commander, const std::string& reverse_ip, int reverse_port,
                                       bool version_3, const ReverseFollowerSettings& settings)
  : ReverseFollower(commander, reverse_port, settings)
{
  std::string servoj_args = "t=" + fixedText(servoj_.time, 4);
  if (version_3)
    servoj_args += ", lookahead_time=" + fixedText(servoj_.lookahead_time, 4) + ", gain=" + fixedText(servoj_.gain, 4);

  // The program on the robot. Each setpoint received replaces the previous
  // one; the servo thread executes the newest once per servoj period, rides
  // out the grace's periods without one and brakes on the next.
  const int grace = gracePeriods(servoj_.time);
  std::string program = readRobotProgram("servo_program.script");
  replaceFirst(program, JOINT_STATE_REPLACE, std::to_string(MULT_JOINTSTATE_));
  replaceFirst(program, SERVO_J_REPLACE, servoj_args);
  replaceFirst(program, STOP_ACCELERATION, fixedText(servoj_.stop_acceleration, 4));
  replaceFirst(program, SETPOINT_GRACE_PERIODS, std::to_string(grace));
  replaceFirst(program, SETPOINT_SILENCE, fixedText((grace + 1) * servoj_.time * 1000.0, 0) + " ms");
  replaceFirst(program, SERVER_PORT_REPLACE, std::to_string(reverse_port));
  listen(program, SERVER_IP_REPLACE, reverse_ip, URServer::LinkUse::Streaming);
}

int TrajectoryFollower::gracePeriods(double servoj_time)
{
  const double periods = std::round(std::chrono::duration<double>(SETPOINT_GRACE).count() / servoj_time);
  return static_cast<int>(std::max(1.0, std::min(periods, 1000.0)));
}

size_t TrajectoryFollower::append(uint8_t* at, int32_t value)
{
  std::memcpy(at, &value, sizeof(value));
  return sizeof(value);
}

bool TrajectoryFollower::execute(const std::array<double, 6>& positions, bool keep_alive)
{
  if (!running())
    return false;

  // A position that is not a number has no wire form; nothing is sent
  // rather than a made-up target.
  for (double p : positions)
    if (!std::isfinite(p))
      return false;

  uint8_t buffer[SETPOINT_SIZE];
  uint8_t* at = buffer;
  for (double p : positions)
    at += append(at, static_cast<int32_t>(htobe32(static_cast<uint32_t>(toWire(p)))));
  at += append(at, static_cast<int32_t>(htobe32(keep_alive ? nextNumber() : 0u)));

  size_t written = 0;
  return server_.write(buffer, sizeof(buffer), written);
}

bool TrajectoryFollower::start(const std::atomic<bool>& interrupt)
{
  const bool connected = running();
  if (!ReverseFollower::start(interrupt))
    return false;
  // Each program counts from the first setpoint it gets.
  if (!connected)
    next_number_ = 1;
  return true;
}

uint32_t TrajectoryFollower::nextNumber()
{
  // Positive, so that every number keeps the program going. The program
  // takes only a number above the last it took: after the wrap (months of
  // streaming on one connection) it would take none, brake and end.
  const uint32_t number = next_number_;
  next_number_ = number >= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? 1u : number + 1u;
  return number;
}

bool TrajectoryFollower::execute(const std::array<double, 6>& positions)
{
  return execute(positions, true);
}

double TrajectoryFollower::interpolate(double t, double T, double p0_pos, double p1_pos, double p0_vel, double p1_vel)
{
  return trajectory_path::position(t, T, p0_pos, p1_pos, p0_vel, p1_vel);
}

bool TrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt)
{
  TrajectoryClock clock;
  clock.start(std::chrono::steady_clock::now());
  return execute(trajectory, interrupt, clock);
}

double TrajectoryFollower::brakeShare(const std::array<double, 6>& path_velocities, double rate, double share,
                                      double dt, double deceleration)
{
  // The joints' speed is the path's (per second of trajectory time) times
  // the clock's rate: the fastest joint slows by `deceleration` over `dt`,
  // and the others with it, on the path.
  double path_speed = 0.0;
  for (double v : path_velocities)
    path_speed = std::max(path_speed, std::fabs(v));
  const double per_share = path_speed * rate;
  if (!(per_share > 1e-9))
    return 0.0;
  const double slower = std::max(0.0, per_share * share - deceleration * dt);
  return std::min(share, slower / per_share);
}

bool TrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt,
                                 TrajectoryClock& clock)
{
  TrajectoryHandover none;
  return execute(trajectory, interrupt, clock, none);
}

bool TrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt,
                                 TrajectoryClock& first_clock, TrajectoryHandover& handover)
{
  if (!running() || trajectory.empty())
    return false;

  using namespace std::chrono;
  // A monotonic clock: a wall-clock step would otherwise move the
  // interpolation to another place on the trajectory at once.
  using Clock = steady_clock;

  std::optional<trajectory_path::Sampler> path(std::in_place, trajectory);
  TrajectoryClock* clock = &first_clock;
  if (!clock->started())
    clock->start(Clock::now());
  // The trajectory that took over, kept while it is streamed.
  TrajectoryHandover::Next taken;
  const milliseconds pause(static_cast<int64_t>(std::floor(servoj_.time * 1000.0 / 4.0)));
  lateness_.clear();
  failure_.clear();
  SetpointPacer pacer(pause, Clock::now(), &lateness_);
  std::array<double, 6> positions, velocities;
  // A stream that pauses between setpoints runs at real-time priority; one
  // without pauses (a servoj time below 4 ms) would hold a core, so it does not.
  RealtimeSection realtime(pause.count() > 0);

  // Once the clock stands the arm, which follows its setpoints with the
  // servoj lookahead, is given the point it stopped at a little longer, so
  // that the program's brake on the missing setpoint finds it at rest there.
  const auto settle = duration_cast<Clock::duration>(duration<double>(servoj_.lookahead_time + 4 * servoj_.time));
  bool stopping = false;
  Clock::time_point previous = Clock::now();
  Clock::time_point still_until{};
  watchLink(previous, true);
  while (true)
  {
    const Clock::time_point now = Clock::now();
    stopping = stopping || interrupt;
    // A replacement takes over at its start, from the point the old one
    // reached then; one that comes while the arm stops is not taken.
    if (!stopping && handover.take(now, taken))
    {
      path.emplace(*taken.points);
      clock = taken.clock;
      taken.begin(taken.at);
    }
    // Up to the last point's time the path; from then on the last point
    // itself, exactly, for as long as the caller lets the arm come to rest
    // there: the program would brake the arm wherever a missing setpoint
    // found it.
    const nanoseconds played = clock->at(now);
    path->at(played, positions, velocities);
    if (stopping && still_until == Clock::time_point{})
    {
      const double share = brakeShare(velocities, clock->scaledRate(), clock->brake(),
                                      duration<double>(now - previous).count(), servoj_.stop_acceleration);
      clock->setBrake(share, now);
      if (share == 0.0)
        still_until = now + settle;
    }
    previous = now;
    if (programEnded(played, path->end()) || !execute(positions, true))
    {
      watchLink(now, false, true);
      keepLateness();
      return false;
    }
    watchLink(now);
    if (still_until != Clock::time_point{} && now >= still_until)
      break;
    // A stop is seen within a long pause too; once stopping, every pause
    // is kept whole.
    const std::atomic<bool> never{ false };
    if (pause.count() > 0)
      pauseUntil(pacer.next(Clock::now()), stopping ? never : interrupt);
  }
  watchLink(Clock::now(), false, true);
  keepLateness();
  return true;
}

void TrajectoryFollower::watchLink(std::chrono::steady_clock::time_point now, bool first, bool last)
{
  if (!first && !last && now < next_link_look_)
    return;
  next_link_look_ = now + LINK_LOOK_PERIOD;
  LinkState state;
  if (!server_.linkState(state))
    return;
  if (first)
  {
    link_retransmissions_at_start_ = state.retransmissions;
    link_most_unacknowledged_.store(0, std::memory_order_relaxed);
    link_backed_up_.store(false, std::memory_order_relaxed);
    link_known_.store(true, std::memory_order_relaxed);
  }
  // A connection of its own for every program, so the count only grows
  // while this one streams.
  link_retransmissions_.store(state.retransmissions - std::min(state.retransmissions, link_retransmissions_at_start_),
                              std::memory_order_relaxed);
  if (state.unacknowledged_bytes > link_most_unacknowledged_.load(std::memory_order_relaxed))
    link_most_unacknowledged_.store(state.unacknowledged_bytes, std::memory_order_relaxed);
  // A link that keeps up holds the setpoints of a round trip in flight, a
  // few at most; two servoj periods' worth means the acknowledgements
  // stopped for that long.
  const uint64_t backed_up = static_cast<uint64_t>(8 * SETPOINT_SIZE);
  if (state.unacknowledged_bytes > backed_up)
    link_backed_up_.store(true, std::memory_order_relaxed);
}

bool TrajectoryFollower::linkHealth(LinkHealth& health) const
{
  if (!link_known_.load(std::memory_order_relaxed))
    return false;
  health.retransmissions = link_retransmissions_.load(std::memory_order_relaxed);
  health.most_unacknowledged_bytes = link_most_unacknowledged_.load(std::memory_order_relaxed);
  health.backed_up = link_backed_up_.load(std::memory_order_relaxed);
  return true;
}

bool TrajectoryFollower::programEnded(std::chrono::nanoseconds played, std::chrono::nanoseconds duration)
{
  // The robot says nothing on this connection but its last line: a poll
  // that finds nothing costs the stream one system call.
  if (!server_.clientReadable(std::chrono::milliseconds(0)))
    return false;
  char line[50];
  std::string cause;
  if (server_.readLine(line, sizeof(line)) && endCause(line, cause))
  {
    failure_ = "The robot program ended after " + fixedText(played.count() / 1e9, 3) + " s of the trajectory's " +
               fixedText(duration.count() / 1e9, 3) + " s: " + cause;
    ROS_WARN("The robot program ends early: %s", cause.c_str());
    countEarlyEnd();
  }
  return true;
}

std::string TrajectoryFollower::failure() const
{
  return failure_;
}

void TrajectoryFollower::keepLateness()
{
  const SetpointLateness summary = lateness_.summary();
  std::lock_guard<std::mutex> lock(last_lateness_mutex_);
  last_lateness_ = summary;
  has_last_lateness_ = true;
}

bool TrajectoryFollower::lastLateness(SetpointLateness& lateness) const
{
  std::lock_guard<std::mutex> lock(last_lateness_mutex_);
  if (!has_last_lateness_)
    return false;
  lateness = last_lateness_;
  return true;
}
