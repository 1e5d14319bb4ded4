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
  ROS_INFO("Message received");
  // An empty text has nothing to run, so nothing is written: the controller
  // treats whatever arrives on this port as a new script, and a bare newline
  // sent while a trajectory program runs would be one for no purpose.
  if (msg->data.empty())
  {
    ROS_WARN("Empty URScript message dropped");
    return;
  }

  std::string content(msg->data);
  if (content.back() != '\n')
    content.append("\n");

  switch (state_.load())
  {
    case RobotState::Running:
      if (!commander_.uploadProg(content))
        ROS_ERROR("Program upload failed!");
      break;
    case RobotState::Error:
      ROS_ERROR("Robot is not ready, check robot_mode");
      break;
    case RobotState::EmergencyStopped:
      ROS_ERROR("Robot is emergency stopped");
      break;
    case RobotState::ProtectiveStopped:
      ROS_ERROR("Robot is protective stopped");
      break;
    default:
      ROS_ERROR("Robot is in undefined state");
      break;
  }
}
