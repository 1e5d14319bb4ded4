#include "tessera/ros/program_stop_debt.h"

#include <ros/console.h>

#include "tessera/ros/stream_freshness.h"
#include "tessera/ur/factory.h"

ProgramStopDebt::ProgramStopDebt(URCommander& commander, double stop_acceleration)
  : commander_(commander), stop_acceleration_(stop_acceleration)
{
}

void ProgramStopDebt::store(const SharedRobotModeData& data, bool running_mode)
{
  std::lock_guard<std::mutex> lock(sample_mutex_);
  sample_.known = true;
  sample_.at = Clock::now();
  sample_.program_running = data.program_running;
  sample_.can_move = running_mode && !data.emergency_stopped && !data.protective_stopped;
}

bool ProgramStopDebt::consume(RobotModeData_V1_X& data)
{
  store(data, isRunningMode(data.robot_mode));
  return true;
}

bool ProgramStopDebt::consume(RobotModeData_V3_0__1& data)
{
  store(data, isRunningMode(data.robot_mode));
  return true;
}

bool ProgramStopDebt::consume(RobotModeData_V3_2& data)
{
  store(data, isRunningMode(data.robot_mode));
  return true;
}

ProgramStopDebt::Sample ProgramStopDebt::latest() const
{
  std::lock_guard<std::mutex> lock(sample_mutex_);
  return sample_;
}

void ProgramStopDebt::becomeOwed(const char* why)
{
  state_ = State::Owed;
  stops_sent_ = 0;
  last_stop_ = Clock::time_point{};
  ROS_WARN("The robot program of the last goal may still run on the controller (%s): a stopj is owed, sent over the "
           "realtime port once the controller can be reached, until its robot mode data shows no program running",
           why);
}

void ProgramStopDebt::owe(bool reachable, Clock::time_point now)
{
  since_ = now;
  const Sample s = latest();
  // Data that has stopped coming: the stop the follower sent cannot be taken
  // to have arrived.
  if (!reachable || !s.known || now - s.at > staleAfter(STATE_MESSAGES_PER_SECOND))
  {
    if (state_ != State::Owed)
      becomeOwed("the controller cannot be reached");
    return;
  }
  if (state_ == State::None)
    state_ = State::Awaited;
}

void ProgramStopDebt::programReplaced()
{
  if (state_ == State::Owed)
    ROS_WARN("The stop owed to the controller is void: the next goal's program replaces whatever runs there");
  state_ = State::None;
}

void ProgramStopDebt::settle(Clock::time_point now)
{
  const State state = state_;
  if (state == State::None)
    return;
  const Sample s = latest();
  // Only data that left the controller after the goal ended tells what runs
  // there now; only data from the last few periods says it can be reached.
  const bool after_end = s.known && s.at > since_;
  if (after_end && !s.program_running)
  {
    if (state == State::Owed)
      ROS_WARN("The stop owed to the controller is paid: its robot mode data shows no program running (%u stopj "
               "sent)",
               stops_sent_);
    state_ = State::None;
    return;
  }
  if (state == State::Awaited)
  {
    if (now - since_ >= CONFIRM_LIMIT)
      becomeOwed("its robot mode data still shows a program running after the goal's stop");
    return;
  }
  const bool reachable = after_end && now - s.at <= staleAfter(STATE_MESSAGES_PER_SECOND);
  // An arm in a stop, or out of its running mode, cannot move: the program
  // is stopped once the arm could move again.
  if (!reachable || !s.program_running || !s.can_move || now - last_stop_ < RESEND_PERIOD)
    return;
  // A failed write is a realtime stream not connected yet: sent again later.
  if (commander_.stopj(stop_acceleration_))
    ++stops_sent_;
  last_stop_ = now;
}
