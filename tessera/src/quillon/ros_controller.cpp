#include "quillon/ros_controller.h"

#include <ros/console.h>

namespace quillon
{
// The commander and the follower are what a ros_control layer would command
// the arm through; this one never does, so it keeps neither.
// The link name comes by value, as the node hands it to every ros_control layer.
ROSController::ROSController(URCommander&, TrajectoryFollower&, std::vector<std::string>& joint_names,
                             double max_vel_change,
                             std::string tcp_link)  // NOLINT(performance-unnecessary-value-param)
{
  ROS_WARN("ros_control is not available in this build: ros_control mode executes no trajectories "
           "(joints: %zu, tcp link '%s', max velocity change %.3f)",
           joint_names.size(), tcp_link.c_str(), max_vel_change);
}

ROSController::~ROSController() = default;

bool ROSController::consumeShared(RTShared& data)
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  q_actual_ = data.q_actual;
  qd_actual_ = data.qd_actual;
  return true;
}

void ROSController::onRobotStateChange(RobotState state)
{
  state_ = state;
}

void ROSController::jointState(std::array<double, 6>& positions, std::array<double, 6>& velocities) const
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  positions = q_actual_;
  velocities = qd_actual_;
}
}  // namespace quillon
