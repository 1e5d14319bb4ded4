#pragma once

// Random faults at random moments, drawn by weight from the controller fault
// table (controllerFaults(): each fault's injection and clearing, and how a
// soak draws it), and one of the node's clients' faults: a foreign peer on
// the node's reverse port. One fault at a time: injected, held for a while
// when it has a clearing, cleared, then a random quiet spell.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller_faults.h"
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

  // Per fault: how often it was injected; a fault meant for a running goal
  // that met none is counted under its name with " (nothing to hit)".
  std::map<std::string, size_t> counts() const;
  // Control commands the simulator refused, with its reply.
  std::vector<std::string> failures() const;

private:
  struct Fault
  {
    std::string name;
    int weight;
    // Injects, holds and clears; false when it found nothing to hit.
    std::function<bool()> inject;
  };

  void run();
  std::vector<Fault> table(const std::string& only);
  // One occurrence of a fault of the table.
  bool occur(const tessera_test::ControllerFault& fault);
  bool foreignPeer();
  // The simulator client reports a refused command as a test failure;
  // outside any test gtest keeps it with its ad hoc results, taken from
  // there after each fault.
  void collectRefusals(const std::string& fault);
  // Holds the fault for a random spell in [low, high] s; cut short by stop().
  void hold(double low, double high);
  double uniform(double low, double high);

  tessera_test::Simulator& sim_;
  const int reverse_port_;
  std::mt19937 rng_;
  std::vector<Fault> faults_;
  std::atomic<bool> stopping_{ false };
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> counts_;
  std::vector<std::string> failures_;
  int refusals_taken_ = 0;
};
}  // namespace tessera_soak
