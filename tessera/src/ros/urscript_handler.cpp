#include "tessera/ros/urscript_handler.h"

#include <string>

URScriptHandler::URScriptHandler(URCommander& commander) : nh_(), commander_(commander), state_(RobotState::Error)
{
  ROS_INFO("Initializing corvid/URScript subscriber");
  urscript_sub_ = nh_.subscribe("corvid/URScript", 1, &URScriptHandler::urscriptInterface, this);
  ROS_INFO("The corvid/URScript initialized");
}

void URScriptHandler::onRobotStateChange(RobotState state)
{
  state_ = state;
}

void URScriptHandler::urscriptInterface(const std_msgs::String::ConstPtr& msg)
{
  // A publisher may send many a second: each kind of line once a second,
  // with the count of those held back.
  if (auto held = log_.admit("received"))
    ROS_INFO("Message received%s", held->c_str());
  // An empty text has nothing to run, so nothing is written: the controller
  // treats whatever arrives on this port as a new script, and a bare newline
  // sent while a trajectory program runs would be one for no purpose.
  if (msg->data.empty())
  {
    if (auto held = log_.admit("empty"))
      ROS_WARN("Empty URScript message dropped%s", held->c_str());
    return;
  }

  std::string content(msg->data);
  if (content.back() != '\n')
    content.append("\n");

  const RobotState state = state_.load();
  if (state == RobotState::Running)
  {
    if (commander_.uploadProg(content))
      return;
    if (auto held = log_.admit("upload failed"))
      ROS_ERROR("Program upload failed!%s", held->c_str());
    return;
  }
  auto held = log_.admit("refused " + std::to_string(static_cast<int>(state)));
  if (!held)
    return;
  switch (state)
  {
    case RobotState::Error:
      ROS_ERROR("Robot is not ready, check robot_mode%s", held->c_str());
      break;
    case RobotState::EmergencyStopped:
      ROS_ERROR("Robot is emergency stopped%s", held->c_str());
      break;
    case RobotState::ProtectiveStopped:
      ROS_ERROR("Robot is protective stopped%s", held->c_str());
      break;
    default:
      ROS_ERROR("Robot is in undefined state%s", held->c_str());
      break;
  }
}
