/*
 * Keeps what the controller decides above the arm: the power-up sequence, how long a protective
 * stop has lasted, and which program is loaded or paused. It has no thread; timed steps are stored
 * as deadlines and carried out by whichever call to advance comes first after them, so they
 * complete only while something keeps calling it. The robot mode itself lives in the arm and can
 * be changed from outside, which is why each step begins with a fresh snapshot. One mutex guards
 * the deadlines and the program state, and it stays held during calls into the runtime, so
 * stopping a program must not wait for a thread that needs this lock.
 */
#include "supervisor.h"

#include <iterator>
#include <set>

#include "log.h"

namespace tessera_sim
{
namespace
{
// 3.x robot modes.
constexpr uint8_t kPowerOff = 3;
constexpr uint8_t kPowerOn = 4;
constexpr uint8_t kIdle = 5;
constexpr uint8_t kRunning = 7;
// 1.x has no power commands; its unpowered mode is NO_POWER.
constexpr uint8_t kNoPowerV1 = 7;

// A real arm takes a few seconds for each; tests wait for them, so they are short here.
constexpr double kPowerUpSeconds = 0.5;
constexpr double kBrakeReleaseSeconds = 0.5;

// Both tables are indexed by the mode number, and the same number differs by version: 7 is
// NO_POWER in the first and RUNNING in the second.
const char* const kModeNamesV1[] = { "RUNNING",          "FREEDRIVE",         "READY",         "INITIALIZING",
                                     "SECURITY_STOPPED", "EMERGENCY_STOPPED", "FATAL_ERROR",   "NO_POWER",
                                     "NOT_CONNECTED",    "SHUTDOWN",          "SAFEGUARD_STOP" };
const char* const kModeNamesV3[] = { "DISCONNECTED", "CONFIRM_SAFETY", "BOOTING", "POWER_OFF",        "POWER_ON",
                                     "IDLE",         "BACKDRIVE",      "RUNNING", "UPDATING_FIRMWARE" };

const std::set<std::string> kPrograms = { "/programs/tessera.urp" };
const std::set<std::string> kInstallations = { "/programs/default.installation" };

// A number beyond the table is shown as digits, so mode 42 gives "42".
std::string modeName(bool v1, uint8_t mode)
{
  if (v1)
    return mode < std::size(kModeNamesV1) ? kModeNamesV1[mode] : std::to_string(mode);
  return mode < std::size(kModeNamesV3) ? kModeNamesV3[mode] : std::to_string(mode);
}

// "tessera.urp" becomes "/programs/tessera.urp", while a name starting with a slash is kept. An
// empty name gives "/programs/", which matches no known file.
std::string underPrograms(const std::string& file)
{
  return !file.empty() && file[0] == '/' ? file : "/programs/" + file;
}
}  // namespace

Supervisor::Supervisor(const ControllerVersion& version, Arm& arm, Runtime& runtime, Recorder& recorder)
  : version_(version), arm_(arm), runtime_(runtime), recorder_(recorder)
{
  advance();
}

uint8_t Supervisor::powerOffMode() const
{
  return version_.isV1() ? kNoPowerV1 : kPowerOff;
}

void Supervisor::startPoweredOff()
{
  std::lock_guard<std::mutex> lock(mutex_);
  setMode(powerOffMode(), "started powered off");
}

// Call with the mutex held. It does not touch the deadlines, so the caller has to set or clear
// them.
void Supervisor::setMode(uint8_t mode, const std::string& why)
{
  arm_.setRobotMode(mode);
  const std::string what = "robot mode " + modeName(version_.isV1(), mode) + " (" + why + ")";
  recorder_.event("controller", what);
  logLine("controller: " + what);
}

// For callers without the lock. Methods that already hold it use advanceLocked, since locking a
// std::mutex twice from one thread is not allowed.
void Supervisor::advance()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked(monotonicNow());
}

// A deadline of 0.0 means none is set. Power on at 10.0 s sets idle_at_ to 10.5; a release asked
// for at 10.1 waits. An advance at 10.52 makes the arm idle and sets running_at_ to 11.02, and the
// first advance from then on makes it run.
void Supervisor::advanceLocked(double now)
{
  ArmSnapshot s = arm_.snapshot();
  // Only the change from off to on starts the hold time; setting a stop that is already on does
  // not restart it.
  if (s.protective_stopped && !protective_seen_)
    protective_since_ = now;
  protective_seen_ = s.protective_stopped;

  if (version_.isV1())
    return;
  // A mode set from elsewhere (the control socket) ends what was under way.
  if (idle_at_ > 0.0 && s.robot_mode != kPowerOn)
    idle_at_ = 0.0;
  if (running_at_ > 0.0 && s.robot_mode != kIdle)
    running_at_ = 0.0;
  if (release_asked_ && s.robot_mode != kPowerOn && s.robot_mode != kIdle)
    release_asked_ = false;

  if (idle_at_ > 0.0 && now >= idle_at_)
  {
    idle_at_ = 0.0;
    setMode(kIdle, "powered on");
    // The snapshot is a copy and still shows the old mode. Updating it lets a waiting release
    // start in this same call.
    s.robot_mode = kIdle;
  }
  if (release_asked_ && s.robot_mode == kIdle && running_at_ == 0.0)
  {
    release_asked_ = false;
    running_at_ = now + kBrakeReleaseSeconds;
  }
  if (running_at_ > 0.0 && now >= running_at_)
  {
    running_at_ = 0.0;
    // The deadline is already cleared, so a stop that is active at this moment leaves the arm
    // idle.
    if (s.emergency_stopped || s.protective_stopped)
      return;
    setMode(kRunning, "brakes released");
  }
}

// Returns once the sequence has begun, not when it is complete. A protective stop does not prevent
// it, but an emergency stop does.
bool Supervisor::powerOn()
{
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = monotonicNow();
  advanceLocked(now);
  ArmSnapshot s = arm_.snapshot();
  if (s.emergency_stopped)
    return false;
  if (s.robot_mode == kPowerOff)
  {
    setMode(kPowerOn, "power on");
    idle_at_ = now + kPowerUpSeconds;
    return true;
  }
  // Already powered: nothing to do, and nothing wrong.
  return s.robot_mode >= kPowerOn && s.robot_mode <= kRunning;
}

void Supervisor::powerOff()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked(monotonicNow());
  runtime_.stopProgram("the arm was powered off");
  paused_ = false;
  // Pending steps are dropped together with the mode change, so no earlier power-on or release can
  // carry on afterwards.
  idle_at_ = running_at_ = 0.0;
  release_asked_ = false;
  setMode(powerOffMode(), "power off");
}

// True means accepted or already running. The request is remembered while the arm is still
// powering up.
bool Supervisor::brakeRelease()
{
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = monotonicNow();
  advanceLocked(now);
  ArmSnapshot s = arm_.snapshot();
  if (s.emergency_stopped || s.protective_stopped)
    return false;
  if (s.robot_mode == kRunning)
    return true;
  if (s.robot_mode != kPowerOn && s.robot_mode != kIdle)
    return false;
  release_asked_ = true;
  // From idle this starts the release timer at once instead of at the next state packet.
  advanceLocked(now);
  return true;
}

Supervisor::Unlock Supervisor::unlockProtectiveStop()
{
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = monotonicNow();
  advanceLocked(now);
  ArmSnapshot s = arm_.snapshot();
  if (s.emergency_stopped || !s.protective_stopped)
    return Unlock::NotPossible;
  // With a hold of 5 s and a stop seen at 100 s, a request at 103 s is too soon and one at 105 s
  // succeeds.
  if (now - protective_since_ < protective_hold_)
    return Unlock::TooSoon;
  arm_.setProtectiveStop(false);
  // Cleared here so that a new stop set before the next advance still counts as new and gets its
  // own start time.
  protective_seen_ = false;
  recorder_.event("controller", "protective stop unlocked");
  logLine("controller: protective stop unlocked");
  return Unlock::Released;
}

void Supervisor::setProtectiveStopHold(double seconds)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Compared only at unlocking, so a change also applies to a stop that is already on.
  protective_hold_ = seconds;
}

double Supervisor::protectiveStopHold() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return protective_hold_;
}

Supervisor::Load Supervisor::load(const std::string& file, std::string& path)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Written before the checks, so the caller has the full path even when loading fails.
  path = underPrograms(file);
  if (kPrograms.count(path) == 0)
    return Load::NotFound;
  if (runtime_.programRunning())
    return Load::Busy;
  loaded_ = path;
  paused_ = false;
  recorder_.event("controller", "loaded " + path);
  return Load::Loaded;
}

bool Supervisor::loadInstallation(const std::string& file, std::string& path)
{
  // Needs no lock: it reads constants only and stores nothing.
  path = underPrograms(file);
  return kInstallations.count(path) != 0;
}

bool Supervisor::play()
{
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked(monotonicNow());
  if (loaded_.empty())
    return false;
  const std::string running = runtime_.runningProgram();
  // Playing what already plays counts as success.
  if (running == loaded_)
    return true;
  // Another program (one sent as URScript) is not ended from the dashboard's play.
  if (!running.empty())
    return false;
  std::string why;
  if (!runtime_.playLoaded(loaded_, why))
    return false;
  paused_ = false;
  return true;
}

bool Supervisor::pause()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded_.empty() || runtime_.runningProgram() != loaded_)
    return false;
  // The program is really ended; only the flag tells paused from stopped. A later play goes
  // through the same playLoaded call as a first start.
  runtime_.stopProgram("paused through the dashboard");
  paused_ = true;
  return true;
}

bool Supervisor::stop()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Saved before it is cleared, so stopping a paused program succeeds although nothing is running.
  const bool was_paused = paused_;
  paused_ = false;
  if (runtime_.programRunning())
  {
    runtime_.stopProgram("stopped through the dashboard");
    return true;
  }
  return was_paused;
}

std::string Supervisor::loadedProgram() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

std::string Supervisor::programState(std::string& program) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string running = runtime_.runningProgram();
  // The running program's name comes first, then the loaded one's, then a placeholder.
  program = !running.empty() ? running : !loaded_.empty() ? loaded_ : "<unnamed>";
  if (!running.empty())
    return "PLAYING";
  return paused_ ? "PAUSED" : "STOPPED";
}

bool Supervisor::programPaused() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // A program sent as a script may run while the loaded one is paused, and then this reports
  // false.
  return paused_ && !runtime_.programRunning();
}

std::string Supervisor::robotModeName() const
{
  ArmSnapshot s = arm_.snapshot();
  if (version_.isV1())
  {
    // 1.x reports its stops as robot modes.
    if (s.emergency_stopped)
      return "EMERGENCY_STOPPED";
    if (s.protective_stopped)
      return "SECURITY_STOPPED";
  }
  return modeName(version_.isV1(), s.robot_mode);
}

std::string Supervisor::safetyModeName() const
{
  ArmSnapshot s = arm_.snapshot();
  // The order sets the precedence: with both stops on, the emergency stop is reported, and reduced
  // mode shows only when there is no stop.
  if (s.emergency_stopped)
    return "ROBOT_EMERGENCY_STOP";
  if (s.protective_stopped)
    return "PROTECTIVE_STOP";
  if (s.reduced)
    return "REDUCED";
  return "NORMAL";
}
}  // namespace tessera_sim
