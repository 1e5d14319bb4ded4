#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tessera/ros/reverse_follower.h"
#include "tessera/ros/trajectory_handover.h"
#include "tessera/ur/commander.h"

// Executes a trajectory by streaming joint-position setpoints to the program
// `driverProg`, which it uploads for every trajectory and which connects back
// to the reverse port. About four setpoints go out per servoj period; the
// program brakes by itself when a period passes without one.
//
// Setpoint on the reverse connection: seven big-endian int32, the six joint
// positions in millionths of a radian (truncated toward zero) and a
// keep-alive that numbers the setpoints of a connection (1, 2, 3, ...: keep
// going; 0: end the program). The program executes only a setpoint newer
// than the last it took. Through a few servoj periods without one (the
// grace, SETPOINT_GRACE) it moves the arm on by the step of the period
// before; the next such period brakes the arm and ends the program, which
// then sends one line, "end: <cause>", and closes the connection. stop()
// drops the connection without a keep-alive 0.
//
// Its settings are those of every ReverseFollower, fixed at construction.
class TrajectoryFollower : public ReverseFollower
{
public:
  // Main thread. Binds the reverse port; ends the process (status -1) when it
  // cannot. `version_3`: the controller reports major version 3, which
  // takes the servoj lookahead time and gain.
  TrajectoryFollower(URCommander& commander, const std::string& reverse_ip, int reverse_port, bool version_3,
                     const ReverseFollowerSettings& settings = ReverseFollowerSettings());

  // The calls below run on the caller's thread: the action server's
  // follower thread, or whatever thread the ros_control interface uses.

  // As every ReverseFollower's; a new connection numbers its setpoints from 1.
  using ReverseFollower::start;
  bool start(const std::atomic<bool>& interrupt) override;

  // Runs a trajectory: streams the interpolated trajectory and then its last
  // point, until `interrupt`: true soon after it (also within a long pause
  // between setpoints), false at once when a setpoint cannot be written.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override;
  // The same on `clock`: the stream follows the clock, which runs at the
  // controller's speed scaling, and `interrupt` brings the arm to rest along
  // the path at the stop acceleration (the clock slowed to a stand), holds it
  // there for the servoj lookahead and four periods, and returns true.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock) override;
  // The same, and a trajectory offered on `handover` takes over from this
  // one at its start: the stream goes on from the setpoint of that moment,
  // on the new trajectory's clock, without a new upload and without a brake.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock,
               TrajectoryHandover& handover) override;
  bool splices() const override
  {
    return true;
  }
  // Writes one setpoint, with keep-alive 1, and nothing more: for a
  // ros_control layer that interpolates by itself.
  bool execute(const std::array<double, 6>& positions);
  // Why the program ended before the trajectory did, as it said; empty when
  // it did not say (or did not end).
  std::string failure() const override;
  // Measured by the setpoint pacer over each trajectory, and taken over here
  // when the trajectory ends.
  bool lastLateness(SetpointLateness& lateness) const override;
  // Looked at every LINK_LOOK_PERIOD while setpoints stream.
  bool linkHealth(LinkHealth& health) const override;
  ~TrajectoryFollower() override = default;

  static constexpr int32_t MULT_JOINTSTATE_ = 1000000;

  // How long a stream without setpoints the program rides out before it
  // brakes. A host that is not realtime wakes a few milliseconds late now and
  // then, its clock and the controller's drift apart, and TCP resends a lost
  // packet within a few milliseconds (three setpoints later): each leaves a
  // servoj period or two empty. 24 ms (three periods of 8 ms) covers those;
  // a retransmission on a time-out (200 ms and more) or a stall is braked
  // 24 to 32 ms after its start, having moved the arm on at most 24 ms
  // along the path's last direction at the path's speed.
  static constexpr std::chrono::milliseconds SETPOINT_GRACE{ 24 };
  // How often the stream looks at its link's TCP state: two system calls,
  // a few times a second, beside some 500 writes.
  static constexpr std::chrono::milliseconds LINK_LOOK_PERIOD{ 100 };
  // The grace in whole servoj periods of `servoj_time` s: at least one.
  static int gracePeriods(double servoj_time);
  static constexpr size_t SETPOINT_SIZE = 28;

  // Cubic Hermite polynomial from (p0_pos, p0_vel) at t = 0 to (p1_pos, p1_vel) at t = T.
  static double interpolate(double t, double T, double p0_pos, double p1_pos, double p0_vel, double p1_vel);

  // The share of the scaled rate the trajectory runs at `dt` s after it ran
  // at `share`, stopping: the fastest joint, moving at its path velocity
  // (rad per second of trajectory time) times `rate` times `share`, slowed
  // by `deceleration` (rad/s²). Never more than `share`; 0 once at rest.
  static double brakeShare(const std::array<double, 6>& path_velocities, double rate, double share, double dt,
                           double deceleration);

private:
  // Builds and writes one setpoint.
  bool execute(const std::array<double, 6>& positions, bool keep_alive);
  // Whether the robot has closed the connection or said why its program
  // ends (kept for failure(), `played` s into a trajectory of `duration`).
  bool programEnded(std::chrono::nanoseconds played, std::chrono::nanoseconds duration);
  // The lateness of the trajectory just streamed, for lastLateness.
  void keepLateness();
  // Streaming thread: takes the link's TCP state into linkHealth when a
  // look is due (`first`: the trajectory begins, counting from now; `last`:
  // it ends, look now).
  void watchLink(std::chrono::steady_clock::time_point now, bool first = false, bool last = false);
  // The number of the next setpoint on this connection.
  uint32_t nextNumber();
  // Copies one already byte-swapped integer into `at`; returns the bytes added.
  static size_t append(uint8_t* at, int32_t value);

  // Only the thread that writes setpoints.
  uint32_t next_number_ = 1;
  std::string failure_;
  // Filled during a trajectory by the streaming thread alone.
  LatenessHistogram lateness_;
  // Taken only at the end of a trajectory and by a monitor's read.
  mutable std::mutex last_lateness_mutex_;
  bool has_last_lateness_ = false;
  SetpointLateness last_lateness_;
  // The streaming thread's alone.
  uint64_t link_retransmissions_at_start_ = 0;
  std::chrono::steady_clock::time_point next_link_look_{};
  // Written by the streaming thread, read by monitors.
  std::atomic<bool> link_known_{ false };
  std::atomic<uint64_t> link_retransmissions_{ 0 };
  std::atomic<uint64_t> link_most_unacknowledged_{ 0 };
  std::atomic<bool> link_backed_up_{ false };
};
