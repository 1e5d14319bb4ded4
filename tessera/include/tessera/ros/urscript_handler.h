#pragma once

#include <atomic>

#include <ros/ros.h>
#include <std_msgs/String.h>

#include "tessera/log_throttle.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ur/commander.h"

// Runs URScript published on "corvid/URScript" through the commander (the
// node gives it the realtime stream's commander), but only while the robot
// state watch reports Running; otherwise the text is dropped with a log line
// that says why. Dropped texts are not queued or retried. A publisher may
// send many messages a second: each line ("Message received", each reason of
// a refusal) is logged once a second at most, with the count of those held
// back (LogThrottle).
class URScriptHandler : public Service
{
public:
  explicit URScriptHandler(URCommander& commander);

  // The state consumer thread or the ROS callback thread.
  void onRobotStateChange(RobotState state) override;

private:
  // ROS callback thread.
  void urscriptInterface(const std_msgs::String::ConstPtr& msg);

  ros::NodeHandle nh_;
  URCommander& commander_;
  ros::Subscriber urscript_sub_;
  // Written by the watch's notifying thread, read by the ROS callback thread.
  std::atomic<RobotState> state_;
  LogThrottle log_;
};
