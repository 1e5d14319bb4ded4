#pragma once

#include <cstdint>
#include <mutex>

#include "kinematics.h"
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
  Joints q_target{}, qd_target{}, qdd_target{};
  Joints q_actual{}, qd_actual{};
  IoState io;
  bool emergency_stopped = false;
  bool protective_stopped = false;
  uint8_t robot_mode = 0;
  uint8_t control_mode = 0;
  double speed_fraction = 0.9;
};

// The simulated arm and its controller's IO and modes. The commanded (target)
// joint positions follow the motion commands exactly; the actual positions
// differ from them by a small fixed per-joint offset, as a real arm's encoders
// never read exactly the commanded value. All operations are thread-safe.
class Arm
{
public:
  Arm(const ControllerVersion& version, const Joints& initial, double actual_offset);

  ArmSnapshot snapshot() const;
  Joints actual() const;
  Joints target() const;
  Joints velocity() const;

  // Why the robot may not move (stopped, or not in its running mode), for
  // logs and records; empty when it may.
  std::string whyNotMoving() const;

  // Sets the target position and velocity for the next `dt` seconds. Ignored
  // (false) while the robot cannot move.
  bool setMotion(const Joints& q, const Joints& qd, double dt);
  // Moves the target to `q` over `dt` seconds (velocity (q - now) / dt).
  bool moveTo(const Joints& q, double dt);
  // Stands still where it is.
  void hold();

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
  void setSpeedFraction(double fraction);

private:
  bool canMoveLocked() const;
  void setMotionLocked(const Joints& q, const Joints& qd, double dt);

  const ControllerVersion version_;
  const double actual_offset_;
  mutable std::mutex mutex_;
  ArmSnapshot s_;
};
}  // namespace tessera_sim
