#pragma once

#include <string>

namespace tessera_test
{
// A loopback address of 127.0.0.0/8 on which the controller ports 30001 to
// 30003 are free right now, so tests (and test runs in other workspaces) can
// put a simulated controller on the fixed ports side by side.
std::string freeLoopbackAddress();

// A TCP port that is free on every interface right now.
int freePort();
}  // namespace tessera_test
