#pragma once

// A network namespace of the test process's own, in which a test may take
// the loopback link down or drop packets, standing in for a pulled cable or
// a link that loses everything, without touching the machine's network or
// other test runs. The rosmaster, the node and the simulator that the test
// starts afterwards share it with the test.
//
//   int main(...) { std::string why; enterPrivateNetwork(why); ... }   // before any thread
//   if (!inPrivateNetwork()) GTEST_SKIP() << "...";
//   setLoopbackUp(false);  ...  setLoopbackUp(true);

#include <string>

namespace tessera_test
{
// Moves this process into a new network namespace with its loopback link
// up. Call it first thing in main, before any thread exists (a namespace is
// a thread's). False, with the reason, when that is not allowed (not root);
// the process stays where it was.
bool enterPrivateNetwork(std::string& why);

// Whether this process is in the namespace that enterPrivateNetwork made.
bool inPrivateNetwork();

// Takes the loopback link down or brings it up again: every connection on
// it goes silent (nothing is delivered, nothing is refused) and new ones
// find no route. A test failure, changing nothing, outside the private
// network.
void setLoopbackUp(bool up);

// Drops every packet from and to `address`, in both directions, but for its
// simulator's control port (so the test still drives the simulator), or
// stops doing so. A test failure, changing nothing, outside the private
// network.
void dropTrafficOf(const std::string& address, bool drop);

// Drops `percent` % of the packets (chosen at random; 100: every one) from
// and to TCP `port` on any address, as a lossy or broken link to the one
// connection that uses it, or stops doing so. A test failure, changing
// nothing, outside the private network.
void dropTrafficOfPort(int port, int percent, bool drop);
}  // namespace tessera_test
