#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tessera/ros/trajectory_clock.h"

class TrajectoryHandover;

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

// How the link to the robot program fared during a trajectory, as the
// host's TCP saw it at its looks (a few a second).
struct LinkHealth
{
  uint64_t retransmissions = 0;            // TCP segments sent again to the robot
  uint64_t most_unacknowledged_bytes = 0;  // the most the robot had not acknowledged at a look
  // That most was more than the follower's stream holds in flight on a
  // link that keeps up: the robot's acknowledgements stopped for a while.
  bool backed_up = false;
};

// What the action server needs of a trajectory follower. Called in the order
// start, execute (when start succeeded), stop, on one thread at a time (the
// action server's follower thread).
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
  // Runs `trajectory` (at least one point, the first at time 0, times
  // strictly increasing), its time 0 being the call, and answers `interrupt`
  // soon, within any wait. A follower that commands the arm itself goes on
  // commanding the last point once the trajectory has run out, until
  // `interrupt`: the arm may still be on its way there, and only the caller
  // can tell, from the robot's state, when it has arrived. One whose robot
  // program finishes by itself returns when the program has. False only when
  // communication with the robot failed.
  virtual bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) = 0;
  // The same on `clock`, started by the caller: the trajectory runs at the
  // controller's speed scaling, and a follower that commands the arm answers
  // `interrupt` by bringing it to rest along the trajectory's path (it slows
  // the clock to a stand) before it returns. One that cannot keeps to the
  // call above.
  virtual bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock)
  {
    (void)clock;
    return execute(trajectory, interrupt);
  }
  // The same, and a trajectory offered on `handover` takes over from the
  // running one once its start has come, without the arm stopping between
  // them (see TrajectoryHandover): only where splices() says so. One that
  // cannot keeps to the call above and never looks at `handover`.
  virtual bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock,
                       TrajectoryHandover& handover)
  {
    (void)handover;
    return execute(trajectory, interrupt, clock);
  }
  // Whether a running trajectory can be replaced on the fly (the call
  // above); otherwise the follower is stopped and started again for a new
  // one.
  virtual bool splices() const
  {
    return false;
  }

  // Why the last execute returned false, where the follower knows more than
  // that the connection failed: a sentence for the goal's result. Empty:
  // the connection to the robot was lost.
  virtual std::string failure() const
  {
    return std::string();
  }
  // Any thread: the link's health over the trajectory running now, or the
  // last one once it has ended; false when the follower does not watch it
  // (or no trajectory has run).
  virtual bool linkHealth(LinkHealth& health) const
  {
    (void)health;
    return false;
  }
  // How the connection to the robot was lost when the last execute returned
  // false and the robot did not say why (failure() is empty): a phrase for
  // the goal's result ("timed out: ..."), or empty when the follower cannot
  // tell.
  virtual std::string connectionLoss() const
  {
    return std::string();
  }
  // Drops the robot connection; harmless when not started.
  virtual void stop() = 0;
  // Seconds of trajectory time the robot plays per second of wall time: 1
  // unless the robot's program keeps a clock of its own that runs faster or
  // slower. Fixed at construction.
  virtual double timeScale() const
  {
    return 1.0;
  }
  virtual ~ActionTrajectoryFollowerInterface() = default;
};
