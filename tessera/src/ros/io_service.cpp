#include "tessera/ros/io_service.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
// The integer part of a tool voltage request; false when the request has no
// integer part (not a number, or beyond the range of an int).
bool truncateVoltage(float state, int& voltage)
{
  double whole = std::trunc(static_cast<double>(state));
  if (!(whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max()))
    return false;
  voltage = static_cast<int>(whole);
  return true;
}
}  // namespace

IOService::IOService(URCommander& commander)
  : nh_()
  , commander_(commander)
  , io_service_(nh_.advertiseService("corvid/set_io", &IOService::setIO, this))
  , payload_service_(nh_.advertiseService("corvid/set_payload", &IOService::setPayload, this))
{
}

bool IOService::setIO(ur_msgs::SetIORequest& req, ur_msgs::SetIOResponse& resp)
{
  ROS_INFO("setIO called with [%d, %d]", req.fun, req.pin);
  bool res = false;
  // A NaN state is not above zero either, so it switches off.
  bool flag = req.state > 0.0;
  // Pins travel as their unsigned byte: a negative pin p becomes 256 + p.
  auto pin = static_cast<uint8_t>(req.pin);
  switch (req.fun)
  {
    case ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT:
      res = commander_.setDigitalOut(pin, flag);
      break;
    case ur_msgs::SetIO::Request::FUN_SET_FLAG:
      res = commander_.setFlag(pin, flag);
      break;
    case ur_msgs::SetIO::Request::FUN_SET_ANALOG_OUT:
      // A value that is not a number has no URScript spelling the controller accepts.
      res = std::isfinite(req.state) && commander_.setAnalogOut(pin, static_cast<double>(req.state));
      break;
    case ur_msgs::SetIO::Request::FUN_SET_TOOL_VOLTAGE:
    {
      // The voltage is the low byte of the truncated state (12.0 gives 12).
      // A state without an integer value is an invalid voltage like any
      // other, rather than whatever an out-of-range conversion yields.
      int voltage = 0;
      res = truncateVoltage(req.state, voltage) && commander_.setToolVoltage(static_cast<uint8_t>(voltage));
      break;
    }
    default:
      ROS_WARN("Invalid setIO function called (%d)", req.fun);
      break;
  }

  resp.success = res;
  return res;
}

bool IOService::setPayload(ur_msgs::SetPayloadRequest& req, ur_msgs::SetPayloadResponse& resp)
{
  ROS_INFO("setPayload called");
  bool res = std::isfinite(req.payload) && commander_.setPayload(static_cast<double>(req.payload));
  resp.success = res;
  return res;
}
