#pragma once

#include <chrono>

// The pause between two attempts to reach the controller: 1 s at first,
// doubled after every failed attempt as long as it stays within 120 s (so
// 1, 2, 4, ..., 64, 64, ... s), back to 1 s once the controller has answered.
// It keeps a controller that is away from being hammered, and one that comes
// back from waiting long.
class Backoff
{
public:
  static constexpr std::chrono::seconds FIRST{ 1 };
  static constexpr std::chrono::seconds CEILING{ 120 };

  std::chrono::seconds pause() const
  {
    return pause_;
  }
  void failed()
  {
    if (pause_ * 2 <= CEILING)
      pause_ *= 2;
  }
  void succeeded()
  {
    pause_ = FIRST;
  }

private:
  std::chrono::seconds pause_ = FIRST;
};
