#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

// One point of a trajectory in the controller's joint order (base, shoulder,
// elbow, wrist 1, wrist 2, wrist 3).
struct TrajectoryPoint
{
  std::array<double, 6> positions{};   // rad
  std::array<double, 6> velocities{};  // rad/s
  std::chrono::microseconds time_from_start{ 0 };

  TrajectoryPoint() = default;
  TrajectoryPoint(const std::array<double, 6>& pos, const std::array<double, 6>& vel, std::chrono::microseconds tfs)
    : positions(pos), velocities(vel), time_from_start(tfs)
  {
  }
};

// What the action server needs of a trajectory follower. Called in the order
// start, execute (when start succeeded), stop, on the action server's
// trajectory thread.
class ActionTrajectoryFollowerInterface
{
public:
  // Makes the robot ready to follow: uploads the program and takes its
  // connection. True at once when already started.
  virtual bool start() = 0;
  // The same, but a wait for the robot's connection gives up (false) soon
  // after `interrupt` becomes true: the goal was cancelled or replaced, or
  // the robot stopped. A follower that cannot give up just starts.
  virtual bool start(const std::atomic<bool>& interrupt)
  {
    (void)interrupt;
    return start();
  }
  // Runs `trajectory` (at least one point) to its end, or until `interrupt`
  // becomes true, which it watches and answers soon. False only when
  // communication with the robot failed.
  virtual bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) = 0;
  // Drops the robot connection; harmless when not started.
  virtual void stop() = 0;
  virtual ~ActionTrajectoryFollowerInterface() = default;
};
