#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessera/ur/commander.h"
#include "tessera/ur/dashboard_commands.h"
#include "tessera/ur/messages.h"
#include "tessera/ur/messages_parser.h"
#include "tessera/ur/parser.h"
#include "tessera/ur/rt_state.h"
#include "tessera/ur/state.h"
#include "tessera/ur/stream.h"

// Learns the controller's version once, from the first packet of its primary
// port (30001), and builds every version-dependent object from it: the
// realtime parser, the state parser and the URScript commanders.
//
// Thread: the main thread, at start-up, before any pipeline exists.
// State messages per second on the secondary port, in every version.
constexpr double STATE_MESSAGES_PER_SECOND = 10.0;

class URFactory : public URMessagePacketConsumer
{
public:
  // Connects to `host`, reads one packet (retrying with back-off while the
  // controller cannot be reached or stays silent, and saying what it waits
  // for when that lasts), and disconnects again. Returns only with a
  // version. Otherwise it ends the process: status 1 with the fatal line
  // "No version message received, init failed!" when the first packet is not
  // a usable version message or reports 0.0; status 0, after one info line,
  // when ROS shuts down before the version is known.
  // `watch` is told of the primary port's stream while the wait lasts.
  explicit URFactory(const std::string& host, LinkTimeouts timeouts = LinkTimeouts(), const StreamWatch& watch = {});

  using URMessagePacketConsumer::consume;
  // Logs the version and keeps its major and minor numbers.
  bool consume(VersionMessage& vm) override;

  // True for major version 3 only.
  bool isVersion3();
  // True from major version 3 on: the robot programs' servoj takes a gain
  // and a lookahead time, and the waypoint program runs (5.x keeps 3.x's
  // URScript for both).
  bool takesVersion3Programs() const;

  // "major.minor", e.g. "3.5".
  std::string version() const;
  // Packets per second the controller sends on its realtime port (125; 500
  // from the e-series, major version 5, on) and on its secondary port
  // (STATE_MESSAGES_PER_SECOND).
  double realtimeRate() const;
  double stateRate() const;

  // New objects for the controller's version, owned by the caller.
  std::unique_ptr<URParser<RTPacket>> getRTParser();
  std::unique_ptr<URParser<StatePacket>> getStateParser();
  std::unique_ptr<URCommander> getCommander(URStream& stream);
  // The dashboard commands this controller's generation offers.
  DashboardDialect getDashboardDialect() const;

private:
  URStream stream_;
  URMessageParser parser_;
  uint8_t major_version_ = 0;
  uint8_t minor_version_ = 0;
};
