#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/node_args.h"
#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/reverse_program.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/server.h"

// Executes a trajectory by streaming joint-position setpoints to the program
// `driverProg`, which it uploads for every trajectory and which connects back
// to the reverse port. About four setpoints go out per servoj period; the
// program brakes by itself when a period passes without one.
//
// Setpoint on the reverse connection: seven big-endian int32, the six joint
// positions in millionths of a radian (truncated toward zero) and a
// keep-alive (1 keep going, 0 end the program). The robot sends nothing.
//
// Private parameters, read once at construction: "~servoj_time" (0.008 s),
// "~servoj_lookahead_time" (0.03 s), "~servoj_gain" (300), plus the reverse
// connection's "~robot_ip_address", "~reverse_connection_peers" and
// "~reverse_connection_timeout".
class TrajectoryFollower : public ActionTrajectoryFollowerInterface
{
public:
  // Main thread. Binds the reverse port; ends the process (status -1) when it
  // cannot. `version_3`: the controller reports major version 3, which
  // takes the servoj lookahead time and gain.
  TrajectoryFollower(URCommander& commander, const std::string& reverse_ip, int reverse_port, bool version_3);

  // Reads and checks every parameter the constructor reads, so that start-up
  // can refuse a bad value before anything connects. A refused value is
  // logged and recorded in `params`; the constructor keeps its default.
  static void readParameters(ParamReader& params);

  // The calls below run on the caller's thread: the action server's
  // follower thread, or whatever thread the ros_control interface uses.

  // Uploads the program and waits (bounded) for its connection.
  bool start() override;
  bool start(const std::atomic<bool>& interrupt) override;
  // Streams the interpolated trajectory and then its last point, until
  // `interrupt`: true soon after it (also within a long pause between
  // setpoints), false at once when a setpoint cannot be written.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override;
  // One setpoint with keep-alive 1.
  bool execute(const std::array<double, 6>& positions);
  // Drops the robot connection; sends no keep-alive 0.
  void stop() override;
  ~TrajectoryFollower() override = default;

  static constexpr int32_t MULT_JOINTSTATE_ = 1000000;
  static constexpr size_t SETPOINT_SIZE = 28;

  // Cubic Hermite polynomial from (p0_pos, p0_vel) at t = 0 to (p1_pos, p1_vel) at t = T.
  static double interpolate(double t, double T, double p0_pos, double p1_pos, double p0_vel, double p1_vel);

private:
  // Builds and writes one setpoint.
  bool execute(const std::array<double, 6>& positions, bool keep_alive);
  // Copies one already byte-swapped integer into `at`; returns the bytes added.
  static size_t append(uint8_t* at, int32_t value);

  std::atomic<bool> running_;
  std::array<double, 6> last_positions_{};
  URCommander& commander_;
  URServer server_;
  ReverseProgram program_;
  double servoj_time_;
  double servoj_lookahead_time_;
  double servoj_gain_;
};
