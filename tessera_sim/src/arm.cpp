/*
 * Steps a simulated joint motion along a fixed time grid and reports it with the IO, stop and mode
 * state. No thread runs here: a motion query or command takes mutex_, and advanceLocked makes up
 * the steps due since the last call and refreshes s_. Commands wait in pending_ until their due
 * step, when that catch-up hands them to motion_. Outside the constructor the Locked helpers rely
 * on the caller's lock, and as the mutex is not recursive they must not call the public methods
 * that take it.
 */
#include "arm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tessera_sim
{
Arm::Arm(const ControllerVersion& version, const Joints& initial, double actual_offset, Clock clock)
  : version_(version)
  , actual_offset_(actual_offset)
  , clock_(std::move(clock))
  , motion_(initial, kArmLimits)
  , origin_(clock_())
{
  // Must precede advanceLocked, which reports a speed scaling of 0 when the mode is not the
  // running one, as the default 0 would be on 3.x.
  s_.robot_mode = runningMode();
  // Inputs and outputs start with a few bits set in each bank, so that every
  // bit position of the masterboard words is checkable.
  s_.io.digital_in = version.isV1() ? 0x165 : (0x165 | (1u << 10) | (1u << 17));
  s_.io.digital_out = version.isV1() ? 0x042 : (0x042 | (1u << 12));
  advanceLocked();
}

void Arm::advanceLocked()
{
  const double now = clock_();
  const double pace = paceLocked();
  // An arm at rest with nothing ahead of it stays as it is: skip the steps.
  if (pending_.empty() && (motion_.atRest() || !canMoveLocked()))
  {
    // Jumps to one step short of the present and leaves the last to the loop, whose comparison
    // decides despite rounding. From step 100 at 0.5004 s the floor is 500, so this goes to 499
    // and the loop makes step 500. The max keeps steps_ from going back.
    const int64_t to = std::max(steps_, static_cast<int64_t>(std::floor((now - origin_) / kStep)) - 1);
    motion_time_ += static_cast<double>(to - steps_) * kStep * pace;
    steps_ = to;
  }
  while (origin_ + static_cast<double>(steps_ + 1) * kStep <= now)
  {
    // A command due at step 105 is applied when steps_ is 105, so it first shapes the move to step
    // 106. Several due together are applied in queue order, and the last one governs.
    while (!pending_.empty() && pending_.front().due_step <= steps_)
    {
      motion_.apply(pending_.front().command);
      pending_.pop_front();
    }
    // A stopped robot stands still.
    if (canMoveLocked() && stalled_)
      motion_.stepHeld(kStep);
    else if (canMoveLocked())
      motion_.step(kStep, pace);
    motion_time_ += kStep * pace;
    ++steps_;
  }
  s_.time = origin_ + static_cast<double>(steps_) * kStep;
  const Joints& q = motion_.position();
  for (int j = 0; j < 6; ++j)
  {
    s_.q_target[j] = q[j];
    // The offset grows with the joint: 0.001 puts the first joint off by 0.001 and the sixth by
    // 0.006. Being constant, it leaves the actual velocity equal to the target one.
    s_.q_actual[j] = q[j] + actual_offset_ * (j + 1);
  }
  s_.qd_target = s_.qd_actual = motion_.velocity();
  s_.qdd_target = motion_.acceleration();
  s_.speed_scaling = canMoveLocked() ? pace : 0.0;
}

double Arm::paceLocked() const
{
  // A slider at 0.8 gives 0.4 in reduced mode.
  return s_.speed_fraction * (s_.reduced ? kReducedScaling : 1.0);
}

double Arm::motionTime()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return motion_time_;
}

ArmSnapshot Arm::snapshot()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return s_;
}

Joints Arm::actual()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return s_.q_actual;
}

Joints Arm::target()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return s_.q_target;
}

Joints Arm::velocity()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return s_.qd_target;
}

bool Arm::canMoveLocked() const
{
  return !s_.emergency_stopped && !s_.protective_stopped && s_.robot_mode == runningMode();
}

std::string Arm::whyNotMoving() const
{
  // Tests the conditions of canMoveLocked, so a new reason to stand still belongs in both. It
  // needs no advance, since stepping the motion changes none of them.
  std::lock_guard<std::mutex> lock(mutex_);
  if (s_.emergency_stopped)
    return "emergency stopped";
  if (s_.protective_stopped)
    return "protective stopped";
  if (s_.robot_mode != runningMode())
    return "robot mode " + std::to_string(s_.robot_mode);
  return "";
}

bool Arm::commandLocked(const MotionCommand& command)
{
  advanceLocked();
  if (!std::isfinite(command.t) || !std::isfinite(command.a))
    return false;
  for (double x : command.q)
    if (!std::isfinite(x))
      return false;
  if (!canMoveLocked())
    return false;
  // In the order given, also when the lag was shortened meanwhile.
  int64_t due = steps_ + lag_steps_;
  // A command given at step 100 with a lag of 50 is due at 150. If the lag then drops to 0, one
  // given at step 110 is raised from 110 to 150 and still follows it.
  if (!pending_.empty())
    due = std::max(due, pending_.back().due_step);
  pending_.push_back({ due, command });
  return true;
}

bool Arm::servo(const Joints& q, double t)
{
  MotionCommand c;
  c.kind = MotionCommand::Kind::Servo;
  c.q = q;
  c.t = t;
  std::lock_guard<std::mutex> lock(mutex_);
  return commandLocked(c);
}

bool Arm::brake(double a, ArmSnapshot* given)
{
  MotionCommand c;
  c.kind = MotionCommand::Kind::Brake;
  c.a = a;
  std::lock_guard<std::mutex> lock(mutex_);
  // commandLocked advances before it can refuse, so s_ is current even when the brake is not
  // taken.
  const bool taken = commandLocked(c);
  if (given)
    *given = s_;
  return taken;
}

bool Arm::speed(const Joints& qd, double a)
{
  MotionCommand c;
  c.kind = MotionCommand::Kind::Speed;
  c.q = qd;
  c.a = a;
  std::lock_guard<std::mutex> lock(mutex_);
  return commandLocked(c);
}

bool Arm::move(const Joints& q, double a, double v, double t)
{
  MotionCommand c;
  c.kind = MotionCommand::Kind::Move;
  c.q = q;
  c.a = a;
  c.v = v;
  c.t = t;
  // commandLocked checks t, a and q but not v, which is therefore checked here.
  if (!std::isfinite(v))
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return commandLocked(c);
}

bool Arm::speedReached()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  // While a command is still waiting, motion_ can only answer for an earlier one.
  return pending_.empty() && (motion_.speedReached() || !canMoveLocked());
}

void Arm::hold()
{
  MotionCommand c;
  c.kind = MotionCommand::Kind::Brake;
  c.a = 0.0;  // at the joints' own limits
  std::lock_guard<std::mutex> lock(mutex_);
  commandLocked(c);
}

bool Arm::atRest()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return pending_.empty() && (motion_.atRest() || !canMoveLocked());
}

void Arm::setStalled(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // The time up to now has to be stepped under the old flag, or the change would reach back to the
  // last query.
  advanceLocked();
  stalled_ = on;
}

bool Arm::stalled() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_;
}

bool Arm::setLag(double seconds)
{
  // Written as a negated range so that NaN is refused too.
  if (!(seconds >= 0.0 && seconds <= kMaxLag))
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  // Rounds to the nearest step: 0.0126 s becomes 13 steps, and lag() then returns 0.013. Commands
  // already queued keep their due step.
  lag_steps_ = std::llround(seconds / kStep);
  return true;
}

double Arm::lag() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<double>(lag_steps_) * kStep;
}

// Callers advance first, then set the stop or mode, then call this. The closing advance puts the
// stopped motion and the zero speed scaling into s_. Dropped commands do not return when the stop
// is lifted.
void Arm::stopDeadLocked()
{
  pending_.clear();
  motion_.stopDead();
  advanceLocked();
}

void Arm::setDigitalOutput(unsigned bit, bool on)
{
  // Shifting a 32-bit value by 32 or more is undefined, so such bits are ignored.
  if (bit >= 32)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (on)
    s_.io.digital_out |= 1u << bit;
  else
    s_.io.digital_out &= ~(1u << bit);
}

void Arm::setDigitalInputs(uint32_t bits)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.io.digital_in = bits;
}

void Arm::setAnalogOutput(unsigned pin, double value)
{
  if (pin > 1)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  s_.io.analog_out[pin] = value;
}

void Arm::setAnalogInput(unsigned pin, double value)
{
  if (pin > 1)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  s_.io.analog_in[pin] = value;
}

void Arm::setFlag(unsigned pin, bool on)
{
  if (pin >= 32)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (on)
    s_.io.flags |= 1u << pin;
  else
    s_.io.flags &= ~(1u << pin);
}

void Arm::setToolVoltage(int volts)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.io.tool_voltage = volts;
}

void Arm::setPayload(double kg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.io.payload = kg;
}

void Arm::setEmergencyStop(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  s_.emergency_stopped = on;
  if (on)
    stopDeadLocked();
}

void Arm::setProtectiveStop(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  s_.protective_stopped = on;
  if (on)
    stopDeadLocked();
}

void Arm::setRobotMode(uint8_t mode)
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  s_.robot_mode = mode;
  if (mode != runningMode())
    stopDeadLocked();
}

void Arm::setControlMode(uint8_t mode)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.control_mode = mode;
}

bool Arm::setSpeedFraction(double fraction)
{
  if (!(fraction >= 0.0 && fraction <= 1.0))
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The motion so far ran at the old pace.
  advanceLocked();
  s_.speed_fraction = fraction;
  // Brings the reported speed scaling in line with the new fraction.
  advanceLocked();
  return true;
}

void Arm::setReducedMode(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  s_.reduced = on;
  advanceLocked();
}
}  // namespace tessera_sim
