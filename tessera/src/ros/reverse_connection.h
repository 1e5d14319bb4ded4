#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/node_args.h"
#include "tessera/ros/reverse_follower.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/server.h"

// Helpers of ReverseFollower and the two followers built on it: the reverse
// connection's and servoj's settings, and filling in a program template.

// The reverse connection's settings, from the node's private parameters:
// - "~robot_ip_address": only peers with one of its addresses are adopted
//   (without it, any peer, with a warning);
// - "~reverse_connection_peers" (default none): further IPv4 addresses a
//   robot program may connect back from, for a controller behind NAT, a VPN
//   or a container network;
// - "~reverse_connection_timeout" (s, default 10): how long a follower waits
//   for its program to connect back;
// - "~receive_timeout" (s, default 1): how soon a robot connection whose
//   link has gone fails (see URServer::setLinkTimeout).
struct ReverseConnectionSettings
{
  std::string robot_host;  // empty: not set
  std::vector<std::string> peers;
  double timeout = URServer::DEFAULT_ACCEPT_TIMEOUT.count() / 1000.0;
  std::chrono::milliseconds link_timeout = LinkTimeouts().receive;
};
// A refused value is recorded in `params` and leaves its default in place.
ReverseConnectionSettings readReverseConnectionSettings(ParamReader& params);

// The servoj arguments (ServojSettings). A refused value is recorded in
// `params` and leaves its default in place.
ServojSettings readServojSettings(ParamReader& params);
// The range of "~servoj_time": from one step of the fastest controller's
// clock (500 Hz; a servoj cannot be shorter) to a tenth of a second, beyond
// which the arm no longer follows a stream but lurches from setpoint to
// setpoint.
Allowed<double> servojTime();
// The range of the other time steps of a program (a poll period, the
// trajectory time per interpolation step): above what prints as 0 in the
// program and at most a tenth of a second.
Allowed<double> programStep();

// Filling in a follower's program template (main thread, at construction).
// Replaces the first occurrence of `placeholder` in `text`, if any.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value);
// `value` in fixed notation with `decimals` digits after the point.
std::string fixedText(double value, int decimals);
