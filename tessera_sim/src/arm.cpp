#include "arm.h"

#include <string>

namespace tessera_sim
{
Arm::Arm(const ControllerVersion& version, const Joints& initial, double actual_offset)
  : version_(version), actual_offset_(actual_offset)
{
  s_.q_target = initial;
  s_.robot_mode = runningMode();
  // Inputs and outputs start with a few bits set in each bank, so that every
  // bit position of the masterboard words is checkable.
  s_.io.digital_in = version.isV1() ? 0x165 : (0x165 | (1u << 10) | (1u << 17));
  s_.io.digital_out = version.isV1() ? 0x042 : (0x042 | (1u << 12));
  for (int j = 0; j < 6; ++j)
    s_.q_actual[j] = s_.q_target[j] + actual_offset_ * (j + 1);
}

ArmSnapshot Arm::snapshot() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return s_;
}

Joints Arm::actual() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.q_actual;
}

Joints Arm::target() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.q_target;
}

Joints Arm::velocity() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return s_.qd_target;
}

bool Arm::canMoveLocked() const
{
  return !s_.emergency_stopped && !s_.protective_stopped && s_.robot_mode == runningMode();
}

std::string Arm::whyNotMoving() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (s_.emergency_stopped)
    return "emergency stopped";
  if (s_.protective_stopped)
    return "protective stopped";
  if (s_.robot_mode != runningMode())
    return "robot mode " + std::to_string(s_.robot_mode);
  return "";
}

void Arm::setMotionLocked(const Joints& q, const Joints& qd, double dt)
{
  for (int j = 0; j < 6; ++j)
  {
    s_.qdd_target[j] = dt > 0 ? (qd[j] - s_.qd_target[j]) / dt : 0.0;
    s_.q_target[j] = q[j];
    s_.qd_target[j] = qd[j];
    s_.q_actual[j] = q[j] + actual_offset_ * (j + 1);
    s_.qd_actual[j] = qd[j];
  }
}

bool Arm::setMotion(const Joints& q, const Joints& qd, double dt)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!canMoveLocked())
    return false;
  setMotionLocked(q, qd, dt);
  return true;
}

bool Arm::moveTo(const Joints& q, double dt)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!canMoveLocked())
    return false;
  Joints qd;
  for (int j = 0; j < 6; ++j)
    qd[j] = dt > 0 ? (q[j] - s_.q_target[j]) / dt : 0.0;
  setMotionLocked(q, qd, dt);
  return true;
}

void Arm::hold()
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.qd_target = {};
  s_.qdd_target = {};
  s_.qd_actual = {};
}

void Arm::setDigitalOutput(unsigned bit, bool on)
{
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
  s_.emergency_stopped = on;
  if (on)
    setMotionLocked(s_.q_target, {}, 0.0);
}

void Arm::setProtectiveStop(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.protective_stopped = on;
  if (on)
    setMotionLocked(s_.q_target, {}, 0.0);
}

void Arm::setRobotMode(uint8_t mode)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.robot_mode = mode;
  if (mode != runningMode())
    setMotionLocked(s_.q_target, {}, 0.0);
}

void Arm::setControlMode(uint8_t mode)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.control_mode = mode;
}

void Arm::setSpeedFraction(double fraction)
{
  std::lock_guard<std::mutex> lock(mutex_);
  s_.speed_fraction = fraction;
}
}  // namespace tessera_sim
