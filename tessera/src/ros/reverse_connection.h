#pragma once

#include <string>

#include "tessera/ur/commander.h"
#include "tessera/ur/server.h"

// Settings of the reverse connection that both trajectory followers share,
// read from the node's private parameters:
// - "~robot_ip_address": only peers with one of its addresses are adopted
//   (without it, any peer, with a warning);
// - "~reverse_connection_timeout" (s, default 10): how long a follower waits
//   for its program to connect back.
// Main thread, at start-up.
void configureReverseConnection(URServer& server);

// Ends the process when the reverse port cannot be bound.
void bindReverseServerOrExit(URServer& server, int reverse_port);

// Uploads a follower's program and waits for it to connect back; false, with
// the reason logged, when either step fails. Trajectory thread.
bool uploadProgramAndAwaitRobot(URCommander& commander, const std::string& program, URServer& server);
