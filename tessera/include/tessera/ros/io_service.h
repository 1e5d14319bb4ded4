#pragma once

#include <ros/ros.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>

#include "tessera/log_throttle.h"
#include "tessera/ur/commander.h"

// The services "corvid/set_io" and "corvid/set_payload": each request becomes
// one URScript command on the commander (the node gives it the state stream's
// commander). Requests are forwarded whatever the robot state is; they run
// beside a running trajectory program, never in its place. A request the
// connected controller would refuse (a pin it does not have, an analog value
// outside 0 to 1, a payload beyond its arms, a number that is not finite)
// sends nothing: the commander logs why at warn level, as it does for a
// command it cannot send (no connection to the controller's port 30002).
//
// Both handlers run on the thread that serves ROS callbacks. Each answers
// every request: `success` false when the command was refused or could not
// be written, so that a caller can tell a refusal from a node that does not
// answer. Each call is logged at info level, one line a second at most per
// kind of call (LogThrottle).
class IOService
{
public:
  explicit IOService(URCommander& commander);

private:
  bool setIO(ur_msgs::SetIORequest& req, ur_msgs::SetIOResponse& resp);
  bool setPayload(ur_msgs::SetPayloadRequest& req, ur_msgs::SetPayloadResponse& resp);

  ros::NodeHandle nh_;
  URCommander& commander_;
  ros::ServiceServer io_service_;
  ros::ServiceServer payload_service_;
  LogThrottle calls_log_;
};
