#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tessera/ros/service_stopper.h"
#include "tessera/ros/trajectory_follower.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/rt_state.h"

namespace quillon
{
// Stand-in for the ros_control hardware interface of the arm.
//
// The ros_control libraries are not available on this platform, so this layer
// offers exactly what the node wires up and no more: it keeps the latest
// joint state of the realtime stream and the robot state, and it refuses to
// command the arm (it never touches the commander or the follower). With it,
// ros_control mode publishes joint temperatures and IO, forwards URScript and
// serves the IO services, but executes no trajectories.
class ROSController
  : public URRTSharedConsumer
  , public Service
{
public:
  ROSController(URCommander& commander, TrajectoryFollower& follower, std::vector<std::string>& joint_names,
                double max_vel_change, std::string tcp_link);
  virtual ~ROSController();

  // State consumer thread, or the ROS callback thread through the enable service.
  void onRobotStateChange(RobotState state) override;

  // Any thread.
  RobotState robotState() const
  {
    return state_;
  }
  // Positions and velocities of one and the same packet.
  void jointState(std::array<double, 6>& positions, std::array<double, 6>& velocities) const;

private:
  // Realtime consumer thread: keeps the joint state of every layout.
  bool consumeShared(RTShared& data) override;

  std::atomic<RobotState> state_{ RobotState::Error };
  mutable std::mutex joint_mutex_;
  std::array<double, 6> q_actual_{};
  std::array<double, 6> qd_actual_{};
};
}  // namespace quillon
