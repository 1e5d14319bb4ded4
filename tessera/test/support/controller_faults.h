#pragma once

// Faults that a controller, or the network to it, inflicts on a running
// corvid node, each injected through the simulator, with what the node must
// do about it. The fault-injection tests run each of them against the node;
// the trajectory soak draws them at random from the same list, by the
// weights of their `soak` fields.
//
//   for (const ControllerFault& f : controllerFaults())
//     if (f.during == FaultTime::Streaming && f.node_exit < 0)
//       f.inject(sim);   // then wait f.lasts, f.clear(sim) if set, and
//                        // expect the streams back within 2 * f.pause_at_clear

#include <functional>
#include <string>
#include <vector>

#include "simulator.h"

namespace tessera_test
{
// When a fault is injected.
enum class FaultTime
{
  BeforeStart,  // before the node is started: it meets the fault at start-up
  Streaming,    // while the node reads its streams, no goal running
  BeforeGoal,   // before a goal is sent: the goal meets the fault
  MidGoal,      // while a goal executes (the follower talks to the robot program)
};

// How a soak, which injects faults at random moments whatever the node is
// doing, draws the fault: `weight` against the other faults' weights (0: the
// soak leaves it out; it always leaves out a fault that ends the node or
// meets it only at start-up), and for a fault with `clear`, how long it is
// held before it is cleared: a random spell in [hold_min, hold_max] s.
struct SoakDraw
{
  int weight = 0;
  double hold_min = 0.0;
  double hold_max = 0.0;
};

// How a goal running at the time of the fault ends, as its client sees it.
struct GoalEnd
{
  int status;  // actionlib_msgs::GoalStatus value (ABORTED 4, PREEMPTED 2, SUCCEEDED 3, REJECTED 5)
  int code;    // FollowJointTrajectoryResult::error_code
  std::string text;
  bool text_is_prefix = false;  // the text only begins so: it goes on with measured values
};

struct ControllerFault
{
  std::string name;
  FaultTime during;
  // Starts the fault; returns once the simulator (or the network) applies it.
  std::function<void(Simulator&)> inject;
  // Ends the fault; empty when it ends by itself (after `lasts`).
  std::function<void(Simulator&)> clear;
  // s from injection to the end of the fault. With `clear`: how long it is
  // held at least, and until its line is logged (a start-up fault: until
  // then only).
  double lasts = 0.0;
  // The node's reconnection pause in progress when the fault ends (its
  // back-off: 1 s after packets flowed, doubling per failed attempt); the
  // streams are back within two of them. 0: the streams never stop.
  double pause_at_clear = 0.0;
  // What the node logs about the fault (a line containing this text).
  std::string line;
  // Exit status the fault ends the node with; -1: the node stays up.
  int node_exit = -1;
  // MidGoal: how the running goal ends.
  GoalEnd goal{ 0, 0, "" };
  // Ports on which the node opens one new connection per occurrence; it
  // keeps its connections to every other port.
  std::vector<int> reconnects{};
  SoakDraw soak{};
  // The line comes this soon (s) after the injection; 0: within `lasts` and
  // a generous margin.
  double logged_within = 0.0;
  // The fault acts on the network of the test's own namespace
  // (private_network.h): only a test in one meets it, and while it lasts
  // the test's own ROS connections to the node are cut too, so the test
  // reads the node's log until it is cleared.
  bool private_network = false;
};

// Every fault, in a fixed order; names are unique.
const std::vector<ControllerFault>& controllerFaults();
// The fault of that name; throws std::out_of_range for an unknown name.
const ControllerFault& controllerFault(const std::string& name);
}  // namespace tessera_test
