#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "tessera/ur/commander.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"

// A stop the node owes the controller. A goal that ends on this host without
// the robot program's own end (a cancel, an abort on stale data, a lost
// connection) leaves the program to be stopped; the follower sends its stop
// then, but with the controller cut off that stop never arrives, and a
// program that holds its path (the low-bandwidth one) or a connection half
// open would run on, unobserved, once the link is back. So every such end is
// remembered until the robot mode data, received after it, shows no program
// running:
//
// - with the controller's data current at the goal's end, the program's own
//   end or the follower's stop is awaited for CONFIRM_LIMIT without a word;
// - with it stale (the controller cannot be reached), or once that limit has
//   passed with a program still running, the stop is owed: one warning, and
//   from then on a stopj at the node's stop acceleration over the realtime
//   port (which the node reconnects) every RESEND_PERIOD while the
//   controller's current data shows a program running and an arm that can
//   move; one warning more when the data shows the program gone.
//
// A goal whose program is uploaded meanwhile replaces whatever runs: the
// debt is void then.
//
// Threads: owe, programReplaced and settle on the action server's trajectory
// thread; the consume calls on the state pipeline's consumer thread (one
// short lock per robot mode data, ten times a second); owed on any.
class ProgramStopDebt final : public URRobotModeConsumer
{
public:
  using Clock = std::chrono::steady_clock;

  // How long a stop sent with the controller in reach may take to show in
  // its robot mode data: the program's end, a stopj from the top speed of
  // an arm at the lowest stop acceleration, and a state period or two.
  static constexpr std::chrono::milliseconds CONFIRM_LIMIT{ 4000 };
  // How often an owed stop is sent again while the program runs on.
  static constexpr std::chrono::milliseconds RESEND_PERIOD{ 500 };

  // `commander` writes to the realtime stream; `stop_acceleration` is the
  // node's ("~stop_acceleration"), rad/s².
  ProgramStopDebt(URCommander& commander, double stop_acceleration);

  // A goal ended without its program's own end; `reachable`: the
  // controller's data was current then (as the goals judge it).
  void owe(bool reachable, Clock::time_point now = Clock::now());
  // A new goal's program is about to be uploaded: it replaces any program
  // that runs, and the debt is void.
  void programReplaced();
  // While no goal runs, about every 100 ms: looks at the latest robot mode
  // data and stops the program as owed, or clears the debt.
  void settle(Clock::time_point now = Clock::now());

  // Whether a stop is owed (not merely awaited).
  bool owed() const
  {
    return state_.load(std::memory_order_relaxed) == State::Owed;
  }

  using URRobotModeConsumer::consume;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1& data) override;
  bool consume(RobotModeData_V3_2& data) override;

private:
  enum class State
  {
    None,
    Awaited,  // the follower's stop was sent to a controller in reach
    Owed,
  };

  // The latest robot mode data, as the state consumer thread saw it.
  struct Sample
  {
    bool known = false;
    Clock::time_point at{};
    bool program_running = false;
    bool can_move = false;  // in its running mode, out of every stop
  };

  void store(const SharedRobotModeData& data, bool running_mode);
  Sample latest() const;
  void becomeOwed(const char* why);

  URCommander& commander_;
  const double stop_acceleration_;

  mutable std::mutex sample_mutex_;
  Sample sample_;

  // Trajectory thread only, but state_ (read by owed()).
  std::atomic<State> state_{ State::None };
  Clock::time_point since_{};      // when the goal ended
  Clock::time_point last_stop_{};  // the latest stopj sent
  unsigned stops_sent_ = 0;
};
