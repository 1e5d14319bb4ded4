#include "tessera/ros/dashboard_settings.h"

#include <cmath>
#include <sstream>
#include <string>

#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcValue.h>

namespace
{
const std::string TIMEOUT_PARAM = "~dashboard_timeout";
const std::string BRING_UP_PARAM = "~dashboard_bring_up";
const std::string BRING_UP_TIMEOUT_PARAM = "~dashboard_bring_up_timeout";

std::string text(XmlRpc::XmlRpcValue& value)
{
  std::ostringstream out;
  out << value;
  return out.str();
}

// A number of seconds above 0 and at most `most`, or `fallback`.
double seconds(const std::string& name, double fallback, double most)
{
  XmlRpc::XmlRpcValue value;
  if (!ros::param::get(name, value))
    return fallback;
  double s = std::nan("");
  if (value.getType() == XmlRpc::XmlRpcValue::TypeDouble)
    s = static_cast<double>(value);
  else if (value.getType() == XmlRpc::XmlRpcValue::TypeInt)
    s = static_cast<int>(value);
  if (s > 0.0 && s <= most)
    return s;
  ROS_ERROR("Parameter %s must be a number of seconds above 0 and at most %g, got '%s'; using %g", name.c_str(), most,
            text(value).c_str(), fallback);
  return fallback;
}
}  // namespace

DashboardSettings readDashboardSettings()
{
  DashboardSettings settings;
  settings.answer_timeout = seconds(TIMEOUT_PARAM, settings.answer_timeout, 60.0);
  settings.bring_up_timeout = seconds(BRING_UP_TIMEOUT_PARAM, settings.bring_up_timeout, 600.0);
  XmlRpc::XmlRpcValue value;
  if (ros::param::get(BRING_UP_PARAM, value))
  {
    if (value.getType() == XmlRpc::XmlRpcValue::TypeBoolean)
      settings.bring_up = static_cast<bool>(value);
    else
      ROS_ERROR("Parameter %s must be true or false, got '%s'; the arm is not brought up", BRING_UP_PARAM.c_str(),
                text(value).c_str());
  }
  return settings;
}
