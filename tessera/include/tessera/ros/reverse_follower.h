#pragma once

#include <atomic>
#include <string>

#include "tessera/node_args.h"
#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/reverse_program.h"
#include "tessera/ros/setpoint_lateness.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/server.h"

// The servoj arguments of both followers' programs: "~servoj_time" (s,
// default 0.008), "~servoj_lookahead_time" (s, 0.03) and "~servoj_gain"
// (300), each within what the controller's servoj accepts.
struct ServojSettings
{
  double time = 0.008;
  double lookahead_time = 0.03;
  double gain = 300.0;
};

// What both trajectory followers share: a program uploaded through the
// commander that connects back to the reverse port, started once and stopped
// by dropping its connection. A follower adds only its program text and what
// it says over the connection.
//
// Private parameters, read once at construction: the servoj arguments above,
// and the reverse connection's "~robot_ip_address",
// "~reverse_connection_peers", "~reverse_connection_timeout" and
// "~receive_timeout".
class ReverseFollower : public ActionTrajectoryFollowerInterface
{
public:
  // Reads and checks the parameters every follower reads (see above), so
  // that start-up can refuse a bad value before anything connects. A refused
  // value is logged and recorded in `params`; the constructor keeps its
  // default.
  static void readParameters(ParamReader& params);

  // The calls below run on the caller's thread: the action server's
  // follower thread, or whatever thread the ros_control interface uses.

  // Uploads the program and waits (bounded) for its connection; true at once
  // when already started.
  bool start() override;
  bool start(const std::atomic<bool>& interrupt) override;
  // Drops the robot connection; harmless when not started.
  void stop() override;

  // Any thread, for monitoring: the reverse connections accepted and
  // refused since start-up.
  ReverseConnectionCounts reverseConnections() const
  {
    return server_.counts();
  }
  // Any thread, for monitoring: how late the setpoints of the last
  // trajectory went out; false before the first, and always for a follower
  // whose program interpolates by itself.
  virtual bool lastLateness(SetpointLateness& lateness) const
  {
    (void)lateness;
    return false;
  }

  ~ReverseFollower() override = default;

protected:
  // Main thread. Reads the servoj arguments; nothing is bound until listen.
  ReverseFollower(URCommander& commander, int reverse_port);

  // Main thread, the last step of a follower's construction. `program` holds
  // `placeholder` where this host's address goes (`reverse_ip` until the
  // realtime stream tells another). Reads the reverse connection's settings
  // and binds the reverse port; ends the process (status -1) when it cannot.
  void listen(std::string program, std::string placeholder, std::string reverse_ip);

  // Whether start succeeded and stop has not been called since.
  bool running() const
  {
    return running_;
  }

  const int reverse_port_;
  const ServojSettings servoj_;
  URCommander& commander_;
  URServer server_;

private:
  std::atomic<bool> running_{ false };
  ReverseProgram program_;
};
