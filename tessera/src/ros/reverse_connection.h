#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tessera/ros/reverse_program.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/server.h"

// What both trajectory followers share: the reverse connection's settings,
// binding and awaiting it, and filling in the program that opens it.

// The reverse connection's settings, read from the node's private parameters:
// - "~robot_ip_address": only peers with one of its addresses are adopted
//   (without it, any peer, with a warning);
// - "~reverse_connection_timeout" (s, default 10): how long a follower waits
//   for its program to connect back;
// - "~receive_timeout" (s, default 1): how soon a robot connection whose
//   link has gone fails (see URServer::setLinkTimeout).
// Main thread, at start-up.
void configureReverseConnection(URServer& server);


// Ends the process when the reverse port cannot be bound.
void bindReverseServerOrExit(URServer& server, int reverse_port);

// Uploads a follower's program and waits for it to connect back; false, with
// the reason logged, when either step fails, and false soon after
// `interrupt` becomes true (nothing logged: the goal has ended otherwise).
// A program whose connection is no longer awaited is replaced by a stop.
// Trajectory thread.
bool uploadProgramAndAwaitRobot(URCommander& commander, ReverseProgram& program, URServer& server,
                                const std::atomic<bool>& interrupt);

// Filling in a follower's program template (main thread, at construction).
// Replaces the first occurrence of `placeholder` in `text`, if any.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value);
// `value` in fixed notation with `decimals` digits after the point.
std::string fixedText(double value, int decimals);
