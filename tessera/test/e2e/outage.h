#pragma once

// How soon the node has its controller back after the network between them
// failed: every packet to and from the simulator is dropped for a while (in
// the test's own network namespace), then let through again, and the time
// from then to the next joint_states message is what a user waits.

#include <chrono>
#include <optional>
#include <thread>

#include <sensor_msgs/JointState.h>

#include "inbox.h"
#include "private_network.h"
#include "simulator.h"

namespace tessera_e2e
{
// Seconds from the end of an outage of `outage` to the next joint_states
// message in `joints`, or nothing when none came within `limit` of it.
inline std::optional<double> secondsFromHealToJointStates(tessera_test::Simulator& sim,
                                                          tessera_test::Inbox<sensor_msgs::JointState>& joints,
                                                          std::chrono::milliseconds outage,
                                                          std::chrono::milliseconds limit)
{
  using Clock = std::chrono::steady_clock;
  tessera_test::dropTrafficOf(sim.address(), true);
  std::this_thread::sleep_for(outage);
  // Nothing has come from the controller for the whole outage: whatever is
  // in the inbox came before it.
  joints.clear();
  // The rule goes at some moment while nft runs: the time counts from its
  // start, so a message that comes while nft ends is not counted early.
  const auto healed = Clock::now();
  tessera_test::dropTrafficOf(sim.address(), false);
  while (Clock::now() - healed < limit)
  {
    if (joints.size() > 0)
      return std::chrono::duration<double>(Clock::now() - healed).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}
}  // namespace tessera_e2e
