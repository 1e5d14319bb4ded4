#pragma once

#include <string>
#include <vector>

#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <std_srvs/Trigger.h>
#include <tessera_msgs/DashboardCommand.h>

#include "tessera/ur/dashboard.h"

// The controller's dashboard as ROS services under "corvid/dashboard/":
// std_srvs/Trigger for the commands without an argument (power_on,
// brake_release, play, get_robot_mode, ...), tessera_msgs/DashboardCommand
// for those with one (load_program, popup, ...) and for "command", any
// command line. Every response carries the controller's answer text, and
// success only when that answer says so. A command the controller's
// generation lacks is refused without being sent.
//
// The services have a callback queue and a thread of their own: a call
// waits for the controller's answer (at most the answer time-out), and
// meanwhile the node's other callbacks (goals, cancels, set_io) are served
// as usual. Calls are answered one at a time, in the order they came.
class DashboardService
{
public:
  // Main thread. Advertises every service and starts serving them.
  explicit DashboardService(Dashboard& dashboard);
  // Main thread. Stops serving; a call in progress ends first.
  ~DashboardService();

  DashboardService(const DashboardService&) = delete;
  DashboardService& operator=(const DashboardService&) = delete;

private:
  bool trigger(const char* service, const DashboardCommand& command, std_srvs::TriggerRequest& req,
               std_srvs::TriggerResponse& resp);
  bool withArgument(const char* service, const DashboardCommand& command, tessera_msgs::DashboardCommandRequest& req,
                    tessera_msgs::DashboardCommandResponse& resp);
  bool anyCommand(tessera_msgs::DashboardCommandRequest& req, tessera_msgs::DashboardCommandResponse& resp);
  void report(const std::string& service, const std::string& command, const DashboardResult& result);

  Dashboard& dashboard_;
  ros::CallbackQueue queue_;
  ros::NodeHandle nh_;
  std::vector<ros::ServiceServer> services_;
  ros::AsyncSpinner spinner_;
};
