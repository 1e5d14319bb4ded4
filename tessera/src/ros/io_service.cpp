#include "tessera/ros/io_service.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
// The tool voltage a request asks for: its state truncated toward zero
// (12.9 gives 12). False when that is no voltage a byte can carry: narrowing
// 268 to its low byte would switch the tool to 12 V, and a state beyond the
// range of an integer (or not a number) has no truncated value at all.
bool toolVoltage(float state, uint8_t& voltage)
{
  double whole = std::trunc(static_cast<double>(state));
  if (!(whole >= 0.0 && whole <= std::numeric_limits<uint8_t>::max()))
    return false;
  voltage = static_cast<uint8_t>(whole);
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
      // Refused like any other voltage the controller does not offer.
      uint8_t voltage = 0;
      res = toolVoltage(req.state, voltage) && commander_.setToolVoltage(voltage);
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
