#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/node_parameters.h"
#include "tessera/ros/action_trajectory_follower_interface.h"
#include "tessera/ros/reverse_program.h"
#include "tessera/ros/setpoint_lateness.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/server.h"
#include "tessera/ur/stream.h"

// The servoj arguments of both followers' programs (node_parameters.h:
// "~servoj_time", "~servoj_lookahead_time", "~servoj_gain").
struct ServojSettings
{
  double time = nodeParameters().servoj_time.fallback;
  double lookahead_time = nodeParameters().servoj_lookahead_time.fallback;
  double gain = nodeParameters().servoj_gain.fallback;
  // How hard every stop the node makes brakes the fastest joint, rad/s²
  // ("~stop_acceleration").
  double stop_acceleration = nodeParameters().stop_acceleration.fallback;
};

// The reverse connection's settings.
struct ReverseConnectionSettings
{
  // Only peers with one of its addresses are adopted; empty: any peer, with a
  // warning. The node gives "~robot_ip_address".
  std::string robot_host;
  // Further IPv4 addresses a robot program may connect back from, for a
  // controller behind NAT, a VPN or a container network
  // ("~reverse_connection_peers").
  std::vector<std::string> peers = nodeParameters().reverse_connection_peers.fallback;
  // How long a follower waits for its program to connect back, s
  // ("~reverse_connection_timeout").
  double timeout = nodeParameters().reverse_connection_timeout.fallback;
  // How soon a robot connection whose link has gone fails (see
  // URServer::setLinkTimeout); the node gives "~receive_timeout".
  std::chrono::milliseconds link_timeout = LinkTimeouts().receive;
};

// What every ReverseFollower is built with.
struct ReverseFollowerSettings
{
  ServojSettings servoj;
  ReverseConnectionSettings reverse_connection;
};

// What both trajectory followers share: a program uploaded through the
// commander that connects back to the reverse port, started once and stopped
// by dropping its connection. A follower adds only its program text and what
// it says over the connection.
//
// Its settings are fixed at construction.
class ReverseFollower : public ActionTrajectoryFollowerInterface
{
public:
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
  // Any thread, for monitoring: how many of its programs ended before their
  // trajectory did and said why (a brake on a stalled setpoint stream, a
  // waypoint that did not come), since start-up.
  uint64_t programsEndedEarly() const
  {
    return programs_ended_early_.load(std::memory_order_relaxed);
  }
  // Any thread, for monitoring: how late the setpoints of the last
  // trajectory went out; false before the first, and always for a follower
  // whose program interpolates by itself.
  virtual bool lastLateness(SetpointLateness& lateness) const
  {
    (void)lateness;
    return false;
  }

  // How the program's connection failed, as the reverse connection saw it.
  std::string connectionLoss() const override;

  ~ReverseFollower() override = default;

protected:
  // Main thread. Nothing is bound until listen.
  ReverseFollower(URCommander& commander, int reverse_port, const ReverseFollowerSettings& settings);

  // Main thread, the last step of a follower's construction. `program` holds
  // `placeholder` where this host's address goes (`reverse_ip` until the
  // realtime stream tells another). Sets the reverse connection up and binds
  // the reverse port; ends the process (status -1) when it cannot. `link`:
  // how the program uses its connection (when a silent one is dead).
  void listen(std::string program, std::string placeholder, std::string reverse_ip, URServer::LinkUse link);

  // Both programs say why they end before the host's trajectory does in one
  // line, "end: <cause>". True, with the cause (without trailing white
  // space), for such a line.
  static bool endCause(const std::string& line, std::string& cause);

  // The follower's thread, once for every program that said why it ends
  // early.
  void countEarlyEnd()
  {
    programs_ended_early_.fetch_add(1, std::memory_order_relaxed);
  }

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
  const ReverseConnectionSettings reverse_connection_;
  std::atomic<bool> running_{ false };
  std::atomic<uint64_t> programs_ended_early_{ 0 };
  ReverseProgram program_;
};
