#pragma once

// The controller's operating state beyond the arm's motion: power, brakes,
// the unlocking of protective stops and the program loaded from a file. The
// dashboard server changes it; the state stream reports it through the arm's
// robot mode and stop flags and the runtime's program state, so that every
// port of the simulator tells the same story.
//
// Robot modes of 3.x and later, as the state stream carries them:
//   POWER_OFF (3) --power on--> POWER_ON (4) --0.5 s--> IDLE (5)
//   IDLE --brake release, 0.5 s--> RUNNING (7); "power off" from any of them.
// A brake release asked for during POWER_ON happens once the arm is idle.
// An emergency stop can only be cleared where it was raised (the control
// socket); a protective stop by "unlock protective stop", but only once it
// has lasted the hold time (5 s by default), as on a real controller.

#include <mutex>
#include <string>

#include "arm.h"
#include "runtime.h"
#include "record.h"
#include "version.h"

namespace tessera_sim
{
class Supervisor
{
public:
  enum class Unlock
  {
    Released,    // the protective stop is cleared
    TooSoon,     // it has not lasted the hold time yet
    NotPossible  // no protective stop, or an emergency stop that the dashboard cannot clear
  };
  enum class Load
  {
    Loaded,
    NotFound,
    Busy  // a program runs
  };

  // Every operation is thread-safe. Its lock is taken before the arm's and
  // the runtime's, never while one of those is held: neither calls back.
  Supervisor(const ControllerVersion& version, Arm& arm, Runtime& runtime, Recorder& recorder);

  // The robot mode in which the arm has no power (3 on 3.x, NO_POWER 7 on 1.x).
  uint8_t powerOffMode() const;
  // Starts powered off (the arm keeps its joint positions).
  void startPoweredOff();

  // Applies the transitions that are due and notes when a protective stop
  // began. Called by the state threads and before every command.
  void advance();

  bool powerOn();
  void powerOff();
  bool brakeRelease();
  Unlock unlockProtectiveStop();
  void setProtectiveStopHold(double seconds);
  double protectiveStopHold() const;

  // `file` as given, or relative to /programs; `path` is where it was looked for.
  Load load(const std::string& file, std::string& path);
  bool loadInstallation(const std::string& file, std::string& path);
  bool play();
  bool pause();
  bool stop();

  std::string loadedProgram() const;
  // "PLAYING", "PAUSED" or "STOPPED"; `program` is the running program's
  // name (a URScript program too), else the loaded one's, else "<unnamed>".
  std::string programState(std::string& program) const;
  // A paused program is not running; the state stream reports it as paused.
  bool programPaused() const;

  // The names the dashboard reports: "POWER_OFF", "RUNNING", ... (1.x:
  // "NO_POWER", "RUNNING", ...); "NORMAL", "PROTECTIVE_STOP",
  // "ROBOT_EMERGENCY_STOP".
  std::string robotModeName() const;
  std::string safetyModeName() const;

private:
  void advanceLocked(double now);
  void setMode(uint8_t mode, const std::string& why);

  const ControllerVersion version_;
  Arm& arm_;
  Runtime& runtime_;
  Recorder& recorder_;

  mutable std::mutex mutex_;
  double idle_at_ = 0.0;  // when POWER_ON turns IDLE; 0: nothing pending
  bool release_asked_ = false;
  double running_at_ = 0.0;  // when the brakes are released; 0: nothing pending
  bool protective_seen_ = false;
  double protective_since_ = 0.0;
  double protective_hold_ = 5.0;
  std::string loaded_;
  bool paused_ = false;
};
}  // namespace tessera_sim
