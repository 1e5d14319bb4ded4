#pragma once

// How the simulated arm's joints move under the motion commands of a robot
// program: within the velocity and acceleration limits of each joint, a
// servo target tracked with some lag, never a jump. No clock and no locking
// here: the arm (arm.h) steps this model through time and serialises it.

#include "kinematics.h"

namespace tessera_sim
{
// Joint limits like those of a UR arm: the base, shoulder and elbow turn at
// up to π rad/s, the wrists at up to 2π rad/s; every joint accelerates at up
// to 40 rad/s², the most a UR controller lets a program ask of a joint.
struct JointLimits
{
  Joints velocity;      // rad/s
  Joints acceleration;  // rad/s²
};
extern const JointLimits kArmLimits;

struct MotionCommand
{
  enum class Kind
  {
    // servoj: the target moves in a straight line (joint space) from where
    // it is to `q` over `t` seconds; the joints track it.
    Servo,
    // stopj: the joints decelerate to rest together, the fastest at `a`.
    Brake,
    // speedj: the joints go to the speeds `q` (rad/s), the one whose speed
    // changes most accelerating at `a`.
    Speed,
    // movej: the target moves in a straight line (joint space) from where
    // it is to `q`, the joint that has the farthest to go (the leading one)
    // accelerating at `a` up to `v` and decelerating at `a` into `q`, or, with
    // `t` above 0, taking `t` seconds (at `a` where that is enough); every
    // joint within its own limits. The joints track it as a servo target.
    Move,
  };
  Kind kind = Kind::Brake;
  Joints q{};
  double t = 0.0;  // s (Servo; Move: 0 or the time the move is to take)
  // rad/s² (Brake, Speed, Move); 0 or more than a joint allows: the joint's limit.
  double a = 0.0;
  double v = 0.0;  // rad/s (Move)
};

class JointMotion
{
public:
  JointMotion(const Joints& position, const JointLimits& limits);

  // The command governs the motion from the next step on.
  void apply(const MotionCommand& command);
  // Stands still where it is, at once: what a safety stop does to the
  // simulated arm. The motion stays at rest until the next command.
  void stopDead();
  // Advances the motion by `dt` seconds. `pace` is the controller's speed
  // scaling: the servo and move targets travel along their way at that share
  // of their own speed (0: they stand), as a controller's speed slider and
  // reduced mode slow a program's motions; a brake is never slowed.
  void step(double dt, double pace = 1.0);
  // Advances the command by `dt` seconds while the joints do not move at all
  // (an arm held fast): a servo target goes on moving, and the joints follow
  // it from rest once they step again.
  void stepHeld(double dt);

  const Joints& position() const
  {
    return q_;
  }
  const Joints& velocity() const
  {
    return v_;
  }
  const Joints& acceleration() const
  {
    return a_;
  }
  // No joint moves, and the command asks for no further motion.
  bool atRest() const;
  // A speed command has brought the joints to its speeds.
  bool speedReached() const;
  // How long the move of the command in effect takes (Move), s.
  double moveDuration() const
  {
    return command_.kind == MotionCommand::Kind::Move ? command_.t : 0.0;
  }

  // How closely the joints track a servo target: the time constant with
  // which an error decays once the limits no longer bind.
  static constexpr double kTrackingTime = 0.01;  // s

private:
  Joints referenceAt(double elapsed) const;
  // The share of the way a move has gone after `elapsed` (0 to 1).
  double moveShare(double elapsed) const;
  // Lays out a move's profile, from `from_`; sets command_.t to its duration.
  void planMove();
  Joints speedWanted() const;
  void stepServo(double dt, double pace);
  void stepBrake(double dt);
  void stepSpeed(double dt);
  static double fitting(const Joints& x, const Joints& limit);
  void accelerateTowards(const Joints& wanted, const Joints& acceleration, double dt);
  void integrate(const Joints& v_new, double dt);

  const JointLimits limits_;
  Joints q_, v_{}, a_{};
  MotionCommand command_;
  // The servo target moves from `from_` to command_.q over command_.t.
  Joints from_{};
  double elapsed_ = 0.0;
  // A move's profile along the leading joint: its distance (rad), the
  // acceleration and the top speed it keeps to, and how long it
  // accelerates.
  double move_distance_ = 0.0, move_a_ = 0.0, move_v_ = 0.0, move_ramp_ = 0.0;
};
}  // namespace tessera_sim
