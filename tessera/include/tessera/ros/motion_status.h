#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tessera/ros/service_stopper.h"
#include "tessera/ur/rt_state.h"

// What corvid/robot_status says beyond the robot mode data: whether the node
// would take a goal now (the robot state its watch delivered last is
// Running: the arm runs, out of any stop, and confirmed where that is
// required) and whether the arm moves, from the joint velocities of the
// realtime stream.
//
// Threads: onRobotStateChange on the robot state watch's delivering thread,
// consumeShared on the realtime pipeline's consumer thread, the queries on
// the state pipeline's consumer thread; all through atomics.
class MotionStatus final
  : public Service
  , public URRTSharedConsumer
{
public:
  using Clock = std::chrono::steady_clock;
  enum class Motion
  {
    Unknown,  // no realtime packet lately
    Moving,
    AtRest,
  };

  // The arm counts as moving when any joint is faster than
  // `at_rest_below` (rad/s); what the realtime stream said is taken for
  // `fresh_for`.
  MotionStatus(double at_rest_below, Clock::duration fresh_for);

  void onRobotStateChange(RobotState state) override;

  // True while goals would be taken.
  bool goalsTaken() const
  {
    return goals_taken_;
  }
  Motion motion(Clock::time_point now = Clock::now()) const;

protected:
  bool consumeShared(RTShared& shared) override;

private:
  const double at_rest_below_;
  const Clock::duration fresh_for_;
  std::atomic<bool> goals_taken_{ false };
  std::atomic<bool> moving_{ false };
  std::atomic<int64_t> latest_packet_ns_{ 0 };  // steady clock; 0: none yet
};
