#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/node_parameters.h"
#include "tessera/ros/reverse_follower.h"
#include "tessera/ur/commander.h"

// Executes a trajectory with the program `driveRobotLowBandwidthTrajectory`,
// which interpolates on the controller and asks for the waypoints one at a
// time. For controllers of major version 3 and later.
//
// Reverse connection, ASCII both ways. Robot to host: the waypoint number and
// a line feed. Host to robot: "(n,p1,..,p6,v1,..,v6,t)" with a carriage return,
// a line feed and a NUL byte; every number in full: as many digits as it
// takes to read back the same double, never in exponent form, t in seconds to
// the microsecond. A number past the last waypoint is answered with all
// values 0 (the sentinel), after which the program finishes and closes the
// connection. A program that ends before says why first, in a line of its
// own that begins with "end: " instead of a number.
//
// While the host waits for the next request it sends a heartbeat every
// HEARTBEAT_PERIOD: a waypoint message with the number -1 and all values 0.
// The program brakes to rest at the stop acceleration, says why and ends
// when nothing at all has come from the host for PROGRAM_HOST_SILENCE_LIMIT:
// a host that aborted the goal, or was cut off, never leaves the arm moving
// along the path it holds.
//
// Its settings, fixed at construction: those of every ReverseFollower and
// the waypoint program's own (WaypointSettings).
// The settings of the waypoint program beside the servoj arguments
// (node_parameters.h).
struct WaypointSettings
{
  // Trajectory time per interpolation step on the robot, s ("~time_interval").
  double time_interval = nodeParameters().time_interval.fallback;
  // servoj time and poll period while waiting for a waypoint, s ("~servoj_time_waiting").
  double servoj_time_waiting = nodeParameters().servoj_time_waiting.fallback;
  // Longest wait for a requested waypoint before the program halts, s ("~max_waiting_time").
  double max_waiting_time = nodeParameters().max_waiting_time.fallback;
  // Per-joint tolerance for reaching the final position, rad ("~max_joint_difference").
  double max_joint_difference = nodeParameters().max_joint_difference.fallback;
};

class LowBandwidthTrajectoryFollower : public ReverseFollower
{
public:
  // Ten heartbeats per silence limit: one lost twice in a row on a lossy
  // link (retransmitted after 200 ms, then after 400 ms more) still comes
  // in time, and an arm at 1 rad/s goes on for 1 rad at most before it
  // brakes.
  static constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{ 100 };
  static constexpr std::chrono::milliseconds PROGRAM_HOST_SILENCE_LIMIT{ 1000 };

  // Main thread. Ends the process (status -1) when `version_3` is false or
  // the reverse port cannot be bound.
  LowBandwidthTrajectoryFollower(URCommander& commander, const std::string& reverse_ip, int reverse_port,
                                 bool version_3, const ReverseFollowerSettings& settings = ReverseFollowerSettings(),
                                 const WaypointSettings& waypoints = WaypointSettings());

  // The calls below run on the action server's follower thread.

  // Logs "Starting LowBandwidthTrajectoryFollower", then starts as every
  // ReverseFollower does.
  using ReverseFollower::start;
  bool start(const std::atomic<bool>& interrupt) override;
  // Runs a trajectory: answers waypoint requests, and sends heartbeats in
  // between, until the robot closes the connection (the program does once
  // the arm is within "~max_joint_difference" of the last point), a write
  // fails, the robot acknowledges nothing for PROGRAM_HOST_SILENCE_LIMIT or
  // `interrupt` is seen (also while waiting for a request). True when the
  // robot closed after the sentinel and after the trajectory's duration, or
  // on interrupt (the running program is then replaced by a stopj); false
  // when a write failed, the link went silent (a stopj follows) or the
  // robot closed earlier (failure() says why, when the program or the
  // silence did).
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override;
  // The same, judged on `clock`: the program's own clock follows the
  // controller's speed scaling (each servoj lasts as much longer as the
  // controller slows it), so the trajectory's clock does too. An interrupt
  // replaces the program by a stopj at the stop acceleration.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock) override;
  // The interface's call with a handover, which this follower cannot take
  // (it restarts for a new trajectory), stays visible beside the private
  // waypoint writer below.
  using ActionTrajectoryFollowerInterface::execute;
  std::string failure() const override;
  // The program's clock advances "~time_interval" per servoj of
  // "~servoj_time".
  double timeScale() const override;
  ~LowBandwidthTrajectoryFollower() override = default;

  // The text of one message to the program, without its NUL: a waypoint
  // (the answer to request `number`), the sentinel, or the heartbeat.
  static std::string message(int64_t number, const std::array<double, 6>& positions,
                             const std::array<double, 6>& velocities, std::chrono::microseconds time_from_start);
  static const std::string& heartbeat();

private:
  // Writes one waypoint message (the answer to one request).
  bool execute(const std::array<double, 6>& positions, const std::array<double, 6>& velocities, uint32_t sample_number,
               std::chrono::microseconds time_from_start);
  // Writes `text` and its NUL.
  bool write(const std::string& text);

  const WaypointSettings waypoints_;
  // Why the last trajectory failed, in words for its goal's result.
  std::string failure_;
};
