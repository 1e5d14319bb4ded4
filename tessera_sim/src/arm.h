#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "kinematics.h"
#include "motion.h"
#include "record.h"
#include "version.h"

namespace tessera_sim
{
// The controller's IO, in the single numbering of its masterboard data:
// digital bits 0-7 standard, 8-15 configurable, 16-17 tool (3.x); 0-9 on 1.x.
struct IoState
{
  uint32_t digital_in = 0;
  uint32_t digital_out = 0;
  int8_t analog_in_range[2] = { 0, 1 };
  double analog_in[2] = { 0.0125, 3.75 };
  int8_t analog_out_domain[2] = { 0, 1 };
  double analog_out[2] = { 0.25, 0.625 };
  uint32_t flags = 0;
  int tool_voltage = 24;
  double payload = 0.5;  // kg
};

struct ArmSnapshot
{
  // The clock time (s) of the moment the state shows: the last step of the
  // motion's grid at or before the query.
  double time = 0.0;
  Joints q_target{}, qd_target{}, qdd_target{};
  Joints q_actual{}, qd_actual{};
  IoState io;
  bool emergency_stopped = false;
  bool protective_stopped = false;
  uint8_t robot_mode = 0;
  uint8_t control_mode = 0;
  // The operator's speed slider (target_speed_fraction), and whether the
  // safety system runs in its reduced mode.
  double speed_fraction = 1.0;
  bool reduced = false;
  // The share of their own speed the program's motions run at: the slider,
  // times kReducedScaling in reduced mode, and 0 while the robot cannot move
  // (speed_scaling of the state and realtime streams; 1.x: speed_fraction).
  double speed_scaling = 1.0;
};

// What the reduced mode leaves of the motions' speed.
constexpr double kReducedScaling = 0.5;

// The simulated arm and its controller's IO and modes. The joints move as a
// servoing arm's do (motion.h): robot programs give motion commands, and the
// reported positions and velocities, commanded (target) and actual, come from
// the motion those commands cause. The actual positions differ from the
// target ones by a small fixed per-joint offset, as a real arm's encoders
// never read exactly the commanded value. All operations are thread-safe;
// every query first brings the motion up to the present.
class Arm
{
public:
  using Clock = std::function<double()>;  // seconds, monotonic

  Arm(const ControllerVersion& version, const Joints& initial, double actual_offset, Clock clock = monotonicNow);

  ArmSnapshot snapshot();
  // The clock time of the motion's step 0, from which the steps count.
  double origin() const
  {
    return origin_;
  }
  Joints actual();
  Joints target();
  Joints velocity();

  // Why the robot may not move (stopped, or not in its running mode), for
  // logs and records; empty when it may.
  std::string whyNotMoving() const;

  // Motion commands of a robot program (servoj, stopj, speedj; see
  // MotionCommand). Each takes effect after the arm's lag, at once without
  // one, and governs the motion until the next. Ignored (false) while the
  // robot cannot move, and when a number in it is not finite.
  bool servo(const Joints& q, double t);
  // `given`, when set, gets the state at the step the brake was given (also
  // when it is ignored): what it starts from, with nothing in between.
  bool brake(double a, ArmSnapshot* given = nullptr);
  bool speed(const Joints& qd, double a);
  // movej (MotionCommand::Kind::Move): `a` and `v` of the leading joint,
  // `t` the time it is to take, or 0.
  bool move(const Joints& q, double a, double v, double t);
  // What a program's end does: the arm brakes at its joints' limits, after
  // the commands still ahead of it, and stays.
  void hold();
  // Every command given has taken effect and the arm stands still.
  bool atRest();
  // The controller's motion time: seconds of its clock, each counted at the
  // speed scaling of its moment. A servoj lasts until this has advanced by
  // its time, so that a slowed program's own clock slows with it.
  double motionTime();
  // Every command given has taken effect and the last, a speed command, has
  // brought the joints to its speeds (or the robot cannot move).
  bool speedReached();

  // Test knobs. A stalled arm stops where it is and does not move while its
  // program goes on commanding it; once released it moves on towards what is
  // commanded then, within its limits. A lagging arm carries out each motion
  // command `seconds` (to the millisecond) after it was given (0: at once). A safety stop or a
  // robot mode other than running stops the arm at once and drops the
  // commands still waiting.
  void setStalled(bool on);
  bool stalled() const;
  // False (nothing changed) unless 0 <= seconds <= kMaxLag.
  bool setLag(double seconds);
  double lag() const;
  static constexpr double kMaxLag = 60.0;

  // The running robot mode of this controller generation (0 on 1.x, 7 on 3.x).
  uint8_t runningMode() const
  {
    return version_.isV1() ? 0 : 7;
  }

  void setDigitalOutput(unsigned bit, bool on);
  void setDigitalInputs(uint32_t bits);
  void setAnalogOutput(unsigned pin, double value);
  void setAnalogInput(unsigned pin, double value);
  void setFlag(unsigned pin, bool on);
  void setToolVoltage(int volts);
  void setPayload(double kg);
  void setEmergencyStop(bool on);
  void setProtectiveStop(bool on);
  void setRobotMode(uint8_t mode);
  void setControlMode(uint8_t mode);
  // False (nothing changed) unless 0 <= fraction <= 1.
  bool setSpeedFraction(double fraction);
  void setReducedMode(bool on);

private:
  struct Pending
  {
    int64_t due_step;  // the step it governs from
    MotionCommand command;
  };
  bool canMoveLocked() const;
  // The slider times the reduced mode's share.
  double paceLocked() const;
  // Steps the motion up to the clock's present and fills the snapshot from it.
  void advanceLocked();
  bool commandLocked(const MotionCommand& command);
  // Stops the motion at once and forgets the commands still ahead of it.
  void stopDeadLocked();

  // The motion is stepped on a fixed grid of steps since construction, so
  // that its course does not depend on when and how often it is looked at;
  // the lag is a whole number of steps.
  static constexpr double kStep = 0.001;  // s

  const ControllerVersion version_;
  const double actual_offset_;
  const Clock clock_;
  mutable std::mutex mutex_;
  ArmSnapshot s_;
  JointMotion motion_;
  const double origin_;  // clock time of step 0
  int64_t steps_ = 0;    // the motion has been stepped up to origin_ + steps_ * kStep
  std::deque<Pending> pending_;
  bool stalled_ = false;
  int64_t lag_steps_ = 0;
  double motion_time_ = 0.0;
};
}  // namespace tessera_sim
