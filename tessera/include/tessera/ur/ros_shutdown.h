#pragma once

#include <ros/init.h>

// Whether ROS is shutting down or has been asked to: every wait on the
// controller (a connect, a name lookup, a back-off pause, the wait for the
// version message) ends on it. ros::ok() turns false only near the end of
// ros::shutdown(), so the shutdown in progress counts as well. False in a
// process that never initialised ROS, such as a test of a stream alone.
// Any thread.
inline bool rosShuttingDown()
{
  return ros::isShuttingDown() || (ros::isInitialized() && !ros::ok());
}
