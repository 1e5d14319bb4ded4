#pragma once

#include <string>

namespace tessera_test
{
// A loopback address of 127.0.0.0/8 on which the controller ports 30001 to
// 30003 and the dashboard port 29999 are free right now, so tests (and test runs in other workspaces) can
// put a simulated controller on the fixed ports side by side.
std::string freeLoopbackAddress();
// The same, but never `other`: a second peer that must be told apart.
std::string freeLoopbackAddressOtherThan(const std::string& other);

// A TCP port that is free on every interface right now, chosen at random
// below the system's ephemeral range, so no outgoing connection takes it
// before the caller binds it.
int freePort();

// A client connection to the IPv4 `address` and `port`, or -1 when it cannot
// be made. The caller closes the descriptor.
int connectTo(const std::string& address, int port);
}  // namespace tessera_test
