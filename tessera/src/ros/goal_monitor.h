#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/trajectory_clock.h"
#include "trajectory_path.h"

using Joints = std::array<double, 6>;

// One joint's tolerances, position (rad) and velocity (rad/s); 0: not checked.
struct StateTolerance
{
  double position = 0.0;
  double velocity = 0.0;
};
using ToleranceTable = std::array<StateTolerance, 6>;

// The tolerances a goal runs with, in the controller's joint order.
struct GoalTolerances
{
  ToleranceTable path;                      // while the trajectory runs: desired minus actual
  ToleranceTable goal;                      // after its last point: the last point minus actual, and the arm's velocity
  std::chrono::nanoseconds goal_time{ 0 };  // how long after the last point's time the arm may take
  // The arm counts as at rest at its last point only below these speeds, the
  // joint's own and its target's, rad/s: its goal velocity tolerance, or
  // where the goal removed that check, the node's stopped velocity.
  std::array<double, 6> at_rest{};
};

// An arm counts as having gone to the last point once the controller's own
// target (realtime q_target) is this near it, or this much nearer than when
// the trajectory began: a tenth of the default goal tolerance, so that a goal
// that begins within its tolerance of its last point does not pass before
// the arm has moved.
constexpr double TARGET_AT_POINT = 1e-3;  // rad

// The shortest spell of the controller's target far below the path's speed
// that counts as a stall: a target lags a speed change of the controller's
// scaling, or a path that turns sharply, by a few packets (measured up to
// 32 ms); a brake or a stall leaves it standing for the rest of the goal.
constexpr std::chrono::milliseconds STALL_SPELL{ 50 };

// The quantity furthest beyond its tolerance, relative to that tolerance.
struct Deviation
{
  size_t joint = 0;
  bool velocity = false;  // the velocity, not the position
  double error = 0.0;     // rad or rad/s, signed
  double tolerance = 0.0;
};

// True when every checked quantity of `table` is within its tolerance;
// otherwise false, with `worst` the one furthest beyond it.
bool withinTolerances(const ToleranceTable& table, const Joints& position_error, const Joints& velocity_error,
                      Deviation& worst);

// A running goal as the realtime stream sees it: its trajectory in the
// controller's order, its tolerances, and where the arm was against where the
// follower commands it, packet by packet.
//
// Made by the action server's trajectory thread, which alone ends the goal;
// the follower's thread says when the trajectory began (begin); the realtime
// consumer thread compares every packet with the trajectory (observe) and
// notes what it found for the trajectory thread to act on (report). Nothing
// is allocated after construction.
class GoalMonitor
{
public:
  using Clock = std::chrono::steady_clock;

  // `pace`: the controller's speed scaling, which the trajectory's clock
  // follows (none: 1); `time_scale`: seconds of trajectory time the robot
  // plays per second at full speed.
  GoalMonitor(std::vector<TrajectoryPoint> trajectory, const GoalTolerances& tolerances, const ControllerPace* pace,
              double time_scale);

  GoalMonitor(const GoalMonitor&) = delete;
  GoalMonitor& operator=(const GoalMonitor&) = delete;

  std::vector<TrajectoryPoint>& trajectory()
  {
    return trajectory_;
  }
  const GoalTolerances& tolerances() const
  {
    return tolerances_;
  }

  // The trajectory's own time, which the follower commands by.
  TrajectoryClock& clock()
  {
    return clock_;
  }

  // Follower's thread: the trajectory's time 0 is `t0`.
  void begin(Clock::time_point t0);
  // Any thread: whether it began; how far its clock is past the last point's
  // time at `now` (negative before it).
  bool begun() const;
  std::chrono::nanoseconds pastEnd(Clock::time_point now);
  // Trajectory thread: where the trajectory puts the arm at `when`, with its
  // path velocities (per second of trajectory time), judged at `now` by its
  // clock's pace then. A time before its start gives the first point.
  void desiredAt(Clock::time_point now, Clock::time_point when, Joints& positions, Joints& velocities);

  struct Sample
  {
    std::chrono::nanoseconds time{ 0 };  // trajectory time of the packet
    Joints desired_positions{}, desired_velocities{};
    Joints actual_positions{}, actual_velocities{};
  };

  // What a realtime packet shows of the arm: where it is and how fast it
  // moves, and where the controller commands it.
  struct Observed
  {
    Joints positions{}, velocities{};
    Joints target_positions{}, target_velocities{};
  };
  // Realtime consumer thread, once per packet. True when this packet showed
  // the first path violation or the arrival: the trajectory thread should
  // act now rather than at its next look.
  bool observe(const Observed& arm, Clock::time_point now);

  struct Report
  {
    uint64_t samples = 0;        // packets observed
    Sample latest;               // the latest of them
    bool path_violated = false;  // while moving, some packet was beyond the path tolerance
    Deviation path;              // the first such
    bool goal_checked = false;   // a packet after the last point's time was checked
    // One showed the arm at rest at the last point: gone there (see
    // TARGET_AT_POINT), within the goal tolerance, no joint and no target
    // faster than its at_rest.
    bool arrived = false;
    Deviation goal;  // the latest packet's worst against the goal tolerance
    // How long the controller's own target stood or slowed to less than
    // half the path's speed mid-path (its program braked, or the setpoints
    // stopped coming), summed over the packets that showed it, in spells of
    // STALL_SPELL or longer.
    std::chrono::nanoseconds target_stalled{ 0 };
  };
  // Any thread.
  Report report() const;

private:
  // The largest distance of the controller's target from the last point.
  double targetDistance(const Observed& arm) const;
  // Whether the controller's target moves far slower than the path at
  // trajectory time `t`, at `rate` of its speed, mid-path.
  bool targetStalled(const Observed& arm, std::chrono::nanoseconds t, double rate);

  std::vector<TrajectoryPoint> trajectory_;
  const GoalTolerances tolerances_;
  TrajectoryClock clock_;
  std::atomic<bool> begun_{ false };
  trajectory_path::Sampler sampler_;  // realtime consumer thread only
  // Realtime consumer thread only: the path a while before each packet's
  // time, and the previous packet's arrival.
  trajectory_path::Sampler lagged_sampler_;
  Clock::time_point previous_packet_{};
  // The current spell of stalled packets, not yet counted while shorter
  // than STALL_SPELL.
  std::chrono::nanoseconds stall_spell_{ 0 };
  bool stall_spell_counted_ = false;

  // Realtime consumer thread only: how far the controller's target was
  // from the last point at the first packet of the run (negative: none yet).
  double start_distance_ = -1.0;

  mutable std::mutex mutex_;
  Report report_;
};
