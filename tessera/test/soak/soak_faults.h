#pragma once

// Random faults of the controller side, injected through the simulator's
// control socket (and, for a foreign peer, a connection of our own to the
// node's reverse port). One fault at a time: injected, held for a while when
// it has a duration, cleared, then a random quiet spell.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"

namespace tessera_soak
{
class FaultInjector
{
public:
  // `reverse_port` is the node's; `seed` makes the sequence repeatable;
  // with `only` set, just the faults whose names contain it.
  FaultInjector(tessera_test::Simulator& sim, int reverse_port, unsigned seed, const std::string& only = "");
  // Stops injecting and clears what is held.
  ~FaultInjector();

  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  void start();
  // Returns once the fault in progress is cleared.
  void stop();

  // Per fault: how often it was injected; a fault that did not apply (no
  // program ran to drop) is counted under its name with " (nothing to hit)".
  std::map<std::string, size_t> counts() const;
  // Control commands the simulator refused, with its reply.
  std::vector<std::string> failures() const;

private:
  struct Fault
  {
    const char* name;
    int weight;
    // Injects, holds and clears; false when it found nothing to hit.
    std::function<bool()> inject;
  };

  void run();
  std::vector<Fault> table(const std::string& only);
  // A control command that must succeed; a refusal is recorded.
  bool command(const std::string& line);
  // "send PORT ...": false when no client was there to receive it.
  bool send(int port, const std::string& packet);
  // Holds the fault for a random spell in [low, high] s; cut short by stop().
  void hold(double low, double high);
  double uniform(double low, double high);
  // One of the controller's streaming ports (realtime or secondary), at random.
  int streamingPort();
  std::string randomHex(size_t length);

  tessera_test::Simulator& sim_;
  const int reverse_port_;
  std::mt19937 rng_;
  std::vector<Fault> faults_;
  std::atomic<bool> stopping_{ false };
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> counts_;
  std::vector<std::string> failures_;
};
}  // namespace tessera_soak
