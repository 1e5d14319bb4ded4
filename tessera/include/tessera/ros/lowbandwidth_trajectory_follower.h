#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "tessera/node_args.h"
#include "tessera/ros/reverse_follower.h"
#include "tessera/ur/commander.h"

// Executes a trajectory with the program `driveRobotLowBandwidthTrajectory`,
// which interpolates on the controller and asks for the waypoints one at a
// time. Only for controllers of major version 3.
//
// Reverse connection, ASCII both ways. Robot to host: the waypoint number and
// a line feed. Host to robot: "(n,p1,..,p6,v1,..,v6,t)" with a carriage return,
// a line feed and a NUL byte; numbers in the default stream format of doubles,
// t in seconds. A number past the last waypoint is answered with all values 0
// (the sentinel), after which the program finishes and closes the connection.
//
// Private parameters, read once at construction: those of every
// ReverseFollower, and "~time_interval" (0.008 s), "~servoj_time_waiting"
// (0.001 s), "~max_waiting_time" (2 s) and "~max_joint_difference"
// (0.01 rad).
class LowBandwidthTrajectoryFollower : public ReverseFollower
{
public:
  // Main thread. Ends the process (status -1) when `version_3` is false or
  // the reverse port cannot be bound.
  LowBandwidthTrajectoryFollower(URCommander& commander, const std::string& reverse_ip, int reverse_port,
                                 bool version_3);

  // Reads and checks every parameter the constructor reads, so that start-up
  // can refuse a bad value before anything connects. A refused value is
  // logged and recorded in `params`; the constructor keeps its default.
  static void readParameters(ParamReader& params);

  // The calls below run on the action server's follower thread.

  // Logs "Starting LowBandwidthTrajectoryFollower", then starts as every
  // ReverseFollower does.
  using ReverseFollower::start;
  bool start(const std::atomic<bool>& interrupt) override;
  // Answers waypoint requests until the robot closes the connection (the
  // program does once the arm is within "~max_joint_difference" of the last
  // point), a write fails or `interrupt` is seen (also while waiting for a
  // request). True when the robot closed after the sentinel and after the
  // trajectory's duration, or on interrupt (the running program is then
  // replaced by a stopj); false when a write failed or the robot closed
  // earlier.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override;
  // The program's clock advances "~time_interval" per servoj of
  // "~servoj_time".
  double timeScale() const override;
  ~LowBandwidthTrajectoryFollower() override = default;

private:
  // Formats and writes one waypoint message.
  bool execute(const std::array<double, 6>& positions, const std::array<double, 6>& velocities, double sample_number,
               double time_in_seconds);

  double time_interval_;
  double servoj_time_waiting_;
  double max_waiting_time_;
  double max_joint_difference_;
};
