#include "tessera/ros/io_service.h"

#include <cmath>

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
  // The pin as the caller gave it: the commander refuses, and names, a
  // negative one rather than take it for 256 + pin.
  const int pin = req.pin;
  switch (req.fun)
  {
    case ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT:
      res = commander_.setDigitalOut(pin, flag);
      break;
    case ur_msgs::SetIO::Request::FUN_SET_FLAG:
      res = commander_.setFlag(pin, flag);
      break;
    case ur_msgs::SetIO::Request::FUN_SET_ANALOG_OUT:
      res = commander_.setAnalogOut(pin, static_cast<double>(req.state));
      break;
    case ur_msgs::SetIO::Request::FUN_SET_TOOL_VOLTAGE:
      // The state truncated toward zero: 12.9 asks for 12 V.
      res = commander_.setToolVoltage(std::trunc(static_cast<double>(req.state)));
      break;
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
  bool res = commander_.setPayload(static_cast<double>(req.payload));
  resp.success = res;
  return res;
}
