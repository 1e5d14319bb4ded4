#pragma once

#include <algorithm>
#include <chrono>

// The pause between two attempts to reach the controller (its ports and its
// dashboard): 1 s at first, doubled after every failed attempt up to
// CEILING (1, 2, 2, ... s), back to 1 s once the controller has answered.
//
// CEILING is the one figure that decides how soon a controller that comes
// up (after a reboot, or after the node was started first) is found: at most
// that long after it accepts connections. An attempt costs the controller
// one refused or answered SYN, which is nothing to it, so the ceiling stays
// short; the log lines of an outage are kept short by LogThrottle instead.
class Backoff
{
public:
  static constexpr std::chrono::seconds FIRST{ 1 };
  static constexpr std::chrono::seconds CEILING{ 2 };

  std::chrono::seconds pause() const
  {
    return pause_;
  }
  void failed()
  {
    pause_ = std::min(pause_ * 2, CEILING);
  }
  void succeeded()
  {
    pause_ = FIRST;
  }

private:
  std::chrono::seconds pause_ = FIRST;
};
