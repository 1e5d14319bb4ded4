#include "quillon/ros_controller.h"

#include <ros/console.h>

namespace quillon
{
ROSController::ROSController(URCommander& commander, TrajectoryFollower& follower,
                             std::vector<std::string>& joint_names, double max_vel_change, std::string tcp_link)
  : commander_(commander)
  , follower_(follower)
  , joint_names_(joint_names)
  , max_vel_change_(max_vel_change)
  , tcp_link_(std::move(tcp_link))
{
  ROS_WARN("ros_control is not available in this build: ros_control mode executes no trajectories "
           "(joints: %zu, tcp link '%s', max velocity change %.3f)",
           joint_names_.size(), tcp_link_.c_str(), max_vel_change_);
}

ROSController::~ROSController() = default;

bool ROSController::update(RTShared& data)
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  q_actual_ = data.q_actual;
  qd_actual_ = data.qd_actual;
  return true;
}

bool ROSController::consume(RTState_V1_6__7& state)
{
  return update(state);
}
bool ROSController::consume(RTState_V1_8& state)
{
  return update(state);
}
bool ROSController::consume(RTState_V3_0__1& state)
{
  return update(state);
}
bool ROSController::consume(RTState_V3_2__3& state)
{
  return update(state);
}
bool ROSController::consume(RTState_V3_5__5_1& state)
{
  return update(state);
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
