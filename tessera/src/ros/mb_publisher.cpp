/*
 * Turns the controller's masterboard and robot mode data into ROS messages on two topics, one for
 * I/O states and one for robot status. Each consume() overload passes its packet on to code that
 * fills the version-dependent fields, and a shared publish() or publishRobotStatus() then adds the
 * common ones and sends the message. The 3.2 overloads go through their 3.0/3.1 base type. A
 * message is built afresh for every packet, and an optional MotionStatus supplies what the mode
 * data lack.
 */
#include "tessera/ros/mb_publisher.h"

#include "tessera/ros/ur_msgs_fields.h"

namespace
{
// With one slot, a new message displaces an unsent one: a slow subscriber gets the latest state,
// not a backlog.
constexpr uint32_t QUEUE_SIZE = 1;

// Where ur_msgs/Analog has a domain, it carries the masterboard's byte for
// the pin's range (inputs) or domain (outputs) unchanged, in the controller's
// own numbering.
template <typename Analog>
void setDomain(Analog& analog, int8_t code)
{
  // Decided at compile time, so a ur_msgs whose Analog lacks the field still builds. The cast
  // wraps negative codes: -1 would go out as 255.
  if constexpr (ur_msgs_fields::HasDomain<Analog>::value)
    analog.domain = static_cast<uint8_t>(code);
}
}  // namespace

void appendAnalog(std::vector<ur_msgs::Analog>& vec, double val, uint8_t pin)
{
  ur_msgs::Analog ana;
  ana.pin = pin;
  ana.state = static_cast<float>(val);
  vec.push_back(ana);
}

// A null motion is allowed: in_motion then stays UNKNOWN and refused goals do not lower
// motion_possible. Otherwise it is read at each status message, so it must outlive this object.
MBPublisher::MBPublisher(const MotionStatus* motion)
  : motion_(motion)
  , nh_()
  , io_pub_(nh_.advertise<ur_msgs::IOStates>("corvid/io_states", QUEUE_SIZE))
  , status_pub_(nh_.advertise<industrial_msgs::RobotStatus>("corvid/robot_status", QUEUE_SIZE))
{
}

// Appends to the lists, so msg must come with empty analog ones. Each setDomain() acts on back(),
// the entry just added, so the pairs must stay together.
void MBPublisher::publish(ur_msgs::IOStates& msg, SharedMasterBoardData& data)
{
  appendAnalog(msg.analog_in_states, data.analog_input0, 0);
  setDomain(msg.analog_in_states.back(), data.analog_input_range0);
  appendAnalog(msg.analog_in_states, data.analog_input1, 1);
  setDomain(msg.analog_in_states.back(), data.analog_input_range1);
  appendAnalog(msg.analog_out_states, data.analog_output0, 0);
  setDomain(msg.analog_out_states.back(), data.analog_output_domain0);
  appendAnalog(msg.analog_out_states, data.analog_output1, 1);
  setDomain(msg.analog_out_states.back(), data.analog_output_domain1);

  io_pub_.publish(msg);
}

bool MBPublisher::consume(MasterBoardData_V1_X& data)
{
  ur_msgs::IOStates msg;
  appendDigital(msg.digital_in_states, data.digital_input_bits);
  appendDigital(msg.digital_out_states, data.digital_output_bits);
  publish(msg, data);
  return true;
}

bool MBPublisher::consume(MasterBoardData_V3_0__1& data)
{
  ur_msgs::IOStates msg;
  appendDigital(msg.digital_in_states, data.digital_input_bits);
  appendDigital(msg.digital_out_states, data.digital_output_bits);
  publish(msg, data);
  return true;
}

bool MBPublisher::consume(MasterBoardData_V3_2& data)
{
  // The cast selects the base overload; without it the call would resolve to this same method and
  // recurse endlessly.
  consume(static_cast<MasterBoardData_V3_0__1&>(data));
  return true;
}

bool MBPublisher::consume(RobotModeData_V1_X& data)
{
  publishRobotStatus(data);
  return true;
}

bool MBPublisher::consume(RobotModeData_V3_0__1& data)
{
  publishRobotStatus(data);
  return true;
}

bool MBPublisher::consume(RobotModeData_V3_2& data)
{
  publishRobotStatus(static_cast<const RobotModeData_V3_0__1&>(data));
  return true;
}

// Callers set mode and motion_possible first; this overload can only lower the latter. A running
// arm in a protective stop arrives with motion_possible 1 and leaves with 0, and in_error 1.
void MBPublisher::publishRobotStatus(industrial_msgs::RobotStatus& status, const SharedRobotModeData& data) const
{
  status.header.stamp = ros::Time::now();
  status.e_stopped.val = static_cast<int8_t>(data.emergency_stopped);
  status.drives_powered.val = static_cast<int8_t>(data.robot_power_on);
  status.in_error.val = static_cast<int8_t>(data.protective_stopped);
  status.error_code = 0;
  // The running mode stays on through a stop: a stopped arm, or one whose
  // goals would be refused, cannot move on command.
  if (data.emergency_stopped || data.protective_stopped || (motion_ && !motion_->goalsTaken()))
    status.motion_possible.val = industrial_msgs::TriState::FALSE;
  // The mode data do not tell whether the arm is moving; the joint
  // velocities do.
  status.in_motion.val = industrial_msgs::TriState::UNKNOWN;
  if (motion_)
    switch (motion_->motion())
    {
      case MotionStatus::Motion::Moving:
        status.in_motion.val = industrial_msgs::TriState::TRUE;
        break;
      case MotionStatus::Motion::AtRest:
        status.in_motion.val = industrial_msgs::TriState::FALSE;
        break;
      case MotionStatus::Motion::Unknown:
        break;
    }

  status_pub_.publish(status);
}

void MBPublisher::publishRobotStatus(const RobotModeData_V1_X& data) const
{
  industrial_msgs::RobotStatus msg;
  // Only freedrive counts as MANUAL; any other mode, running or not, goes out as AUTO.
  msg.mode.val = static_cast<int8_t>(data.robot_mode == robot_mode_V1_X::ROBOT_FREEDRIVE_MODE ?
                                         industrial_msgs::RobotMode::MANUAL :
                                         industrial_msgs::RobotMode::AUTO);
  msg.motion_possible.val = static_cast<int8_t>(isRunningMode(data.robot_mode));
  publishRobotStatus(msg, data);
}

void MBPublisher::publishRobotStatus(const RobotModeData_V3_0__1& data) const
{
  industrial_msgs::RobotStatus msg;
  // Here the manual case comes from the control mode, while motion_possible still depends on the
  // robot mode.
  msg.mode.val = static_cast<int8_t>(data.control_mode == robot_control_mode_V3_X::TEACH ?
                                         industrial_msgs::RobotMode::MANUAL :
                                         industrial_msgs::RobotMode::AUTO);
  msg.motion_possible.val = static_cast<int8_t>(isRunningMode(data.robot_mode));
  publishRobotStatus(msg, data);
}
