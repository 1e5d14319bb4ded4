#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tessera/ur/dashboard.h"

// Brings the arm up through the dashboard without anyone at the teach
// pendant: powers it on, and once the robot mode shows it idle, releases its
// brakes, until the robot mode is RUNNING or the time-out passes. Every step
// is read back from the controller (its robot mode and safety mode), never
// assumed from an accepted command.
//
// It never clears a stop: a safety mode other than NORMAL or REDUCED
// (protective stop, emergency stop, safeguard stop, fault, ...) ends the
// bring-up with an error and leaves the arm as it is. It needs the power
// commands of the 3.x generation; on older controllers it only says so.
class ArmBringUp
{
public:
  enum class Outcome
  {
    Running,  // the robot mode is RUNNING
    Failed,   // refused, stopped by the safety mode, or out of time; logged
    Stopped   // stop() came first
  };

  // `poll` is how often the robot mode is read while waiting.
  ArmBringUp(Dashboard& dashboard, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  ~ArmBringUp();

  ArmBringUp(const ArmBringUp&) = delete;
  ArmBringUp& operator=(const ArmBringUp&) = delete;

  // Main thread: runs bringUp on a thread of its own.
  void start();
  // Any thread: ends a bring-up in progress (within one dashboard time-out)
  // and waits for its thread.
  void stop();

  // The whole bring-up on the calling thread; logs each step.
  Outcome bringUp();

private:
  // The text after `prefix` in the answer to `query` ("Robotmode: IDLE" gives
  // "IDLE"), or "" when the query failed; `why` says how.
  std::string read(const char* query, const std::string& prefix, std::string& why);
  // Sleeps for the poll interval; false when stopped meanwhile.
  bool nap();
  double elapsed() const;

  Dashboard& dashboard_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds poll_;
  std::chrono::steady_clock::time_point started_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};
