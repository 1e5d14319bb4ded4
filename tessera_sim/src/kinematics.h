#pragma once

#include <array>

namespace tessera_sim
{
using Joints = std::array<double, 6>;
using Vec3 = std::array<double, 3>;

// A tool pose or velocity as the controller reports it: position (m), then a
// rotation vector (rad); or linear (m/s), then angular (rad/s) velocity.
using Pose = std::array<double, 6>;

// Forward kinematics of the simulated arm, a six-joint arm with the
// dimensions of a UR5: the standard Denavit-Hartenberg parameters of the
// table tessera/urdf/arm.dh, which the URDF is made from too.
Pose toolPose(const Joints& q);
Vec3 elbowPosition(const Joints& q);
// Tool velocity for joint positions q moving at qd, by a small finite step.
Pose toolSpeed(const Joints& q, const Joints& qd);
Vec3 elbowVelocity(const Joints& q, const Joints& qd);
// The gravity vector (m/s²) as the tool's accelerometer sees it at rest.
Vec3 toolGravity(const Joints& q);
}  // namespace tessera_sim
