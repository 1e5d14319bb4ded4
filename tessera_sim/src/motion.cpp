#include "motion.h"

#include <algorithm>
#include <cmath>

namespace tessera_sim
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
}  // namespace

const JointLimits kArmLimits = { { kPi, kPi, kPi, 2 * kPi, 2 * kPi, 2 * kPi }, { 40.0, 40.0, 40.0, 40.0, 40.0, 40.0 } };

JointMotion::JointMotion(const Joints& position, const JointLimits& limits) : limits_(limits), q_(position)
{
  command_.kind = MotionCommand::Kind::Brake;
}

void JointMotion::apply(const MotionCommand& command)
{
  // A new servo target starts from where the previous one had got to, so
  // that the target itself moves continuously however the commands are
  // timed; after any other command it starts from where the joints are.
  from_ = command_.kind == MotionCommand::Kind::Servo || command_.kind == MotionCommand::Kind::Move ?
              referenceAt(elapsed_) :
              q_;
  command_ = command;
  elapsed_ = 0.0;
  if (command_.kind == MotionCommand::Kind::Move)
    planMove();
}

void JointMotion::planMove()
{
  double distance = 0.0;
  for (int j = 0; j < 6; ++j)
    distance = std::max(distance, std::fabs(command_.q[j] - from_[j]));
  move_distance_ = distance;
  if (distance == 0.0)
  {
    command_.t = 0.0;
    return;
  }
  // Along the way each joint moves its share of the leading joint's
  // distance: what the leading joint may do is bounded by every joint's
  // own limits, scaled by that share.
  double a = command_.a > 0 ? command_.a : limits_.acceleration[0];
  double v = command_.v > 0 ? command_.v : limits_.velocity[0];
  for (int j = 0; j < 6; ++j)
  {
    const double share = std::fabs(command_.q[j] - from_[j]) / distance;
    if (share > 0)
    {
      a = std::min(a, limits_.acceleration[j] / share);
      v = std::min(v, limits_.velocity[j] / share);
    }
  }
  const double wanted = command_.t;
  if (wanted > 0)
  {
    // The time given: the top speed that takes it at `a`; where `a` does
    // not suffice, the acceleration that does, within the limits.
    if (a * wanted * wanted >= 4 * distance)
      v = std::min(v, (a * wanted - std::sqrt(a * a * wanted * wanted - 4 * a * distance)) / 2);
    else
      a = std::min(a, 4 * distance / (wanted * wanted));
  }
  // A triangle when the top speed is not reached.
  if (v * v / a > distance)
    v = std::sqrt(distance * a);
  move_a_ = a;
  move_v_ = v;
  move_ramp_ = v / a;
  command_.t = 2 * move_ramp_ + (distance - v * move_ramp_) / v;
}

double JointMotion::moveShare(double elapsed) const
{
  const double total = command_.t, ramp = move_ramp_;
  if (move_distance_ == 0.0 || elapsed >= total)
    return 1.0;
  double s;
  if (elapsed < ramp)
    s = move_a_ * elapsed * elapsed / 2;
  else if (elapsed < total - ramp)
    s = move_v_ * ramp / 2 + move_v_ * (elapsed - ramp);
  else
  {
    const double left = total - elapsed;
    s = move_distance_ - move_a_ * left * left / 2;
  }
  return std::min(1.0, std::max(0.0, s / move_distance_));
}

void JointMotion::stopDead()
{
  v_ = {};
  a_ = {};
  command_ = MotionCommand{};
}

Joints JointMotion::referenceAt(double elapsed) const
{
  if (elapsed >= command_.t)
    return command_.q;
  const double share = command_.kind == MotionCommand::Kind::Move ? moveShare(elapsed) : elapsed / command_.t;
  Joints r;
  for (int j = 0; j < 6; ++j)
    r[j] = from_[j] + (command_.q[j] - from_[j]) * share;
  return r;
}

void JointMotion::step(double dt, double pace)
{
  switch (command_.kind)
  {
    case MotionCommand::Kind::Servo:
    case MotionCommand::Kind::Move:
      stepServo(dt, pace);
      break;
    case MotionCommand::Kind::Brake:
      stepBrake(dt);
      break;
    case MotionCommand::Kind::Speed:
      stepSpeed(dt);
      break;
  }
}

void JointMotion::stepHeld(double dt)
{
  if (command_.kind == MotionCommand::Kind::Servo || command_.kind == MotionCommand::Kind::Move)
    elapsed_ += dt;
  v_ = {};
  a_ = {};
}

void JointMotion::integrate(const Joints& v_new, double dt)
{
  for (int j = 0; j < 6; ++j)
  {
    a_[j] = (v_new[j] - v_[j]) / dt;
    q_[j] += (v_[j] + v_new[j]) / 2 * dt;
    v_[j] = v_new[j];
  }
}

// The joints move together: where a limit binds, every joint's share is
// scaled by the same factor, so that the arm keeps to the direction it was
// commanded in (servoj and speedj move in straight lines in joint space).
// The largest factor up to 1 that keeps every |x[j]| within limit[j].
double JointMotion::fitting(const Joints& x, const Joints& limit)
{
  double factor = 1.0;
  for (int j = 0; j < 6; ++j)
    if (std::fabs(x[j]) > limit[j])
      factor = std::min(factor, limit[j] / std::fabs(x[j]));
  return factor;
}

void JointMotion::accelerateTowards(const Joints& wanted, const Joints& acceleration, double dt)
{
  Joints change, most;
  for (int j = 0; j < 6; ++j)
  {
    change[j] = wanted[j] - v_[j];
    most[j] = acceleration[j] * dt;
  }
  const double factor = fitting(change, most);
  Joints v_new;
  for (int j = 0; j < 6; ++j)
    v_new[j] = v_[j] + change[j] * factor;
  integrate(v_new, dt);
}

void JointMotion::stepServo(double dt, double pace)
{
  const Joints r = referenceAt(elapsed_);
  elapsed_ += dt * pace;
  const Joints r_next = referenceAt(elapsed_);
  // The target's own speed, and a correction that closes the error at the
  // tracking time constant while it is small, and no faster than each joint
  // could still brake (at half its acceleration) when it is large: without
  // that a far target would be overshot.
  Joints correction, braking;
  for (int j = 0; j < 6; ++j)
  {
    const double e = r[j] - q_[j];
    correction[j] = e / kTrackingTime;
    braking[j] = std::sqrt(limits_.acceleration[j] * std::fabs(e));
  }
  const double closing = fitting(correction, braking);
  Joints wanted;
  for (int j = 0; j < 6; ++j)
    wanted[j] = (r_next[j] - r[j]) / dt + correction[j] * closing;
  const double within = fitting(wanted, limits_.velocity);
  for (double& w : wanted)
    w *= within;
  accelerateTowards(wanted, limits_.acceleration, dt);

  // The error decays without end; once it is far below anything a sensor
  // would see, the joints stand on the target exactly.
  if (elapsed_ < command_.t)
    return;
  for (int j = 0; j < 6; ++j)
    if (std::fabs(command_.q[j] - q_[j]) > 1e-9 || std::fabs(v_[j]) > 1e-6)
      return;
  q_ = command_.q;
  v_ = {};
  a_ = {};
}

void JointMotion::stepBrake(double dt)
{
  // The time to rest: the fastest joint at the command's deceleration, and no
  // joint beyond its own limit; every joint slows in proportion over that
  // time, so the arm stops on the path it was on.
  double fastest = 0.0, stop_time = 0.0;
  for (int j = 0; j < 6; ++j)
  {
    fastest = std::max(fastest, std::fabs(v_[j]));
    stop_time = std::max(stop_time, std::fabs(v_[j]) / limits_.acceleration[j]);
  }
  if (fastest == 0.0)
  {
    a_ = {};
    return;
  }
  if (command_.a > 0)
    stop_time = std::max(stop_time, fastest / command_.a);
  if (stop_time <= dt)
  {
    for (int j = 0; j < 6; ++j)
    {
      q_[j] += v_[j] * stop_time / 2;
      a_[j] = -v_[j] / dt;
    }
    v_ = {};
    return;
  }
  Joints v_new;
  for (int j = 0; j < 6; ++j)
    v_new[j] = v_[j] * (1 - dt / stop_time);
  integrate(v_new, dt);
}

Joints JointMotion::speedWanted() const
{
  Joints wanted = command_.q;
  const double within = fitting(wanted, limits_.velocity);
  for (double& w : wanted)
    w *= within;
  return wanted;
}

bool JointMotion::speedReached() const
{
  if (command_.kind != MotionCommand::Kind::Speed)
    return false;
  const Joints wanted = speedWanted();
  for (int j = 0; j < 6; ++j)
    if (std::fabs(v_[j] - wanted[j]) > 1e-12)
      return false;
  return true;
}

void JointMotion::stepSpeed(double dt)
{
  const Joints wanted = speedWanted();
  // The command's acceleration is that of the joint whose speed changes most.
  Joints acceleration = limits_.acceleration;
  if (command_.a > 0)
  {
    double largest = 0.0;
    for (int j = 0; j < 6; ++j)
      largest = std::max(largest, std::fabs(wanted[j] - v_[j]));
    for (int j = 0; j < 6; ++j)
      if (largest > 0)
        acceleration[j] = std::min(acceleration[j], command_.a * std::fabs(wanted[j] - v_[j]) / largest);
  }
  accelerateTowards(wanted, acceleration, dt);
}

bool JointMotion::atRest() const
{
  for (int j = 0; j < 6; ++j)
    if (v_[j] != 0.0)
      return false;
  switch (command_.kind)
  {
    case MotionCommand::Kind::Servo:
    case MotionCommand::Kind::Move:
      return elapsed_ >= command_.t && q_ == command_.q;
    case MotionCommand::Kind::Brake:
      return true;
    case MotionCommand::Kind::Speed:
      return command_.q == Joints{};
  }
  return true;
}
}  // namespace tessera_sim
