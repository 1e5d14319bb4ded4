#include "tessera/ros/io_service.h"

#include <cmath>
#include <string>

#include "tessera/ros/ur_msgs_fields.h"

namespace
{
// The mass (kg) a payload request asks for, in either field set of ur_msgs
// (ur_msgs_fields.h). False, with the reason logged, when the request asks
// for more than the mass: the controller's payload command, set_payload(m),
// takes the mass alone, and a centre of gravity it never received must not
// be reported as set. A centre of gravity of (0, 0, 0) is what a request of
// the mass alone holds, and goes out as the mass.
template <typename Request>
bool massOf(const Request& req, float& mass)
{
  if constexpr (ur_msgs_fields::HasCentreOfGravity<Request>::value)
  {
    const auto& cog = req.center_of_gravity;
    if (cog.x != 0.0 || cog.y != 0.0 || cog.z != 0.0)
    {
      ROS_WARN("setPayload refused: centre of gravity (%g, %g, %g) m given, but the controller's payload command "
               "sets the mass only; send (0, 0, 0) to set the mass of %g kg alone",
               cog.x, cog.y, cog.z, static_cast<double>(req.mass));
      return false;
    }
    mass = req.mass;
  }
  else
    mass = req.payload;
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
  if (auto held = calls_log_.admit("setIO " + std::to_string(req.fun) + " " + std::to_string(req.pin)))
    ROS_INFO("setIO called with [%d, %d]%s", req.fun, req.pin, held->c_str());
  bool res = false;
  // A NaN state is not above zero either, so it switches off.
  bool flag = req.state > 0.0;
  // The pin as the caller gave it: the commander refuses, and names, a
  // negative one rather than take it for 256 + pin.
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): the sign is the point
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

  // A refused or unsent command is an answer, not a broken service: the
  // reason is in the log.
  resp.success = res;
  return true;
}

bool IOService::setPayload(ur_msgs::SetPayloadRequest& req, ur_msgs::SetPayloadResponse& resp)
{
  if (auto held = calls_log_.admit("setPayload"))
    ROS_INFO("setPayload called%s", held->c_str());
  // The commander checks the mass against the controller's arms.
  float mass = 0.0f;
  resp.success = massOf(req, mass) && commander_.setPayload(static_cast<double>(mass));
  return true;
}
