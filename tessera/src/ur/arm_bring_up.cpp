/*
 * Powers the arm on and releases its brakes through the dashboard server, on a thread of its own.
 * start launches bringUp, which waits for the connection and then repeats one pass: read the
 * safety mode and the robot mode, send the command that the mode calls for, nap. The loop ends at
 * RUNNING, at a failure, at the deadline or on stop. stopped_ is shared between the threads under
 * mutex_, and the destructor calls stop so that the thread is joined before the members it uses
 * are gone.
 */
#include "tessera/ur/arm_bring_up.h"

#include <ros/console.h>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsOf(std::chrono::milliseconds d)
{
  return static_cast<double>(d.count()) / 1000.0;
}

// Strips blanks and tabs at both ends; text of nothing else gives an empty string.
std::string trimmed(const std::string& text)
{
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// What an operator does about a safety mode that stops the bring-up.
const char* advice(const std::string& safety)
{
  if (safety == "PROTECTIVE_STOP")
    return "inspect its cause, then unlock it (corvid/dashboard/unlock_protective_stop)";
  if (safety.find("EMERGENCY_STOP") != std::string::npos)
    return "release the emergency stop where it was raised";
  return "clear its cause at the teach pendant";
}
}  // namespace

ArmBringUp::ArmBringUp(Dashboard& dashboard, std::chrono::milliseconds timeout, std::chrono::milliseconds poll)
  : dashboard_(dashboard), timeout_(timeout), poll_(poll)
{
}

ArmBringUp::~ArmBringUp()
{
  stop();
}

void ArmBringUp::start()
{
  // The outcome is dropped here, so the log is what reports it. thread_ must not be joinable at
  // this point: assigning over a running thread terminates the process.
  thread_ = std::thread([this] { bringUp(); });
}

void ArmBringUp::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that nap cannot check the flag, miss the notification and then sleep
    // a full poll.
    stopped_ = true;
  }
  wake_.notify_all();
  // Not joinable when start never ran or an earlier stop has joined already, so stop can be
  // repeated.
  if (thread_.joinable())
    thread_.join();
}

// True after a full poll_ without a stop, false as soon as stopped_ is set, which also cuts a nap
// short.
bool ArmBringUp::nap()
{
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, poll_, [this] { return stopped_; });
}

double ArmBringUp::elapsed() const
{
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

// Returns the mode that follows the prefix: "Robotmode: POWER_OFF" gives "POWER_OFF". A failed
// query or an answer with another prefix gives an empty string and the reason in `why`.
std::string ArmBringUp::read(const char* query, const std::string& prefix, std::string& why)
{
  const DashboardResult result = dashboard_.runLine(query);
  if (result.success && result.answer.compare(0, prefix.size(), prefix) == 0)
    return trimmed(result.answer.substr(prefix.size()));
  why = "'" + std::string(query) + "' gave no mode: " + result.message;
  return "";
}

ArmBringUp::Outcome ArmBringUp::bringUp()
{
  started_ = Clock::now();
  const Clock::time_point deadline = started_ + timeout_;
  const DashboardCommand& power_on = *DashboardDialect::find("power on");
  const DashboardCommand& brake_release = *DashboardDialect::find("brake release");
  if (!dashboard_.dialect().offers(power_on))
  {
    ROS_WARN("Arm bring-up skipped: %s. Power the arm on and release its brakes at the teach pendant",
             dashboard_.dialect().lacks(power_on).c_str());
    return Outcome::Failed;
  }

  ROS_INFO("Arm bring-up: powering the arm on and releasing its brakes, within %.1f s", secondsOf(timeout_));
  if (!dashboard_.client().waitConnected(deadline))
  {
    {
      // The wait can come back without a connection during a stop too; that is not reported as an
      // error.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_)
        return Outcome::Stopped;
    }
    ROS_ERROR("Arm bring-up failed: no connection to the dashboard server at %s within %.1f s; the arm is left as it "
              "is",
              dashboard_.client().address().c_str(), secondsOf(timeout_));
    return Outcome::Failed;
  }

  // Each command once: the robot mode, read back, tells whether it took.
  bool power_asked = false;
  bool release_asked = false;
  std::string mode;
  std::string last_mode;
  std::string last_problem;
  auto step = [&](const DashboardCommand& command, bool& asked) {
    ROS_INFO("Arm bring-up: sending '%s'", command.words.c_str());
    const DashboardResult result = dashboard_.run(command);
    // Set whether or not the command succeeded. After a success the old mode may still be read for
    // some passes, and the flag keeps the command from being sent again.
    asked = true;
    if (result.success)
      return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_)
      ROS_ERROR("Arm bring-up failed: '%s' was not carried out: %s. The arm is left as it is", command.words.c_str(),
                result.message.c_str());
    return false;
  };

  for (;;)
  {
    std::string why;
    const std::string safety = read("safetymode", "Safetymode:", why);
    // An empty mode stands for either query failing: without a safety mode the robot mode is not
    // even asked, and `why` keeps the first reason.
    mode = safety.empty() ? "" : read("robotmode", "Robotmode:", why);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_)
        return Outcome::Stopped;
    }
    if (!mode.empty())
    {
      // Checked on each pass before any command, so neither command follows a reading of another
      // safety mode.
      if (safety != "NORMAL" && safety != "REDUCED")
      {
        ROS_ERROR("Arm bring-up stopped: the safety mode is %s; %s. The arm is left as it is", safety.c_str(),
                  advice(safety));
        return Outcome::Failed;
      }
      if (mode != last_mode)
        ROS_INFO("Arm bring-up: robot mode %s after %.1f s", mode.c_str(), elapsed());
      last_mode = mode;
      if (mode == "RUNNING")
      {
        ROS_INFO("Arm bring-up done: the arm is powered on with its brakes released, after %.1f s", elapsed());
        return Outcome::Running;
      }
      // The usual path is POWER_OFF, 'power on', IDLE, 'brake release', RUNNING. The && chains are
      // true only when a step was tried and failed; any other mode just waits for the next
      // reading.
      if ((mode == "POWER_OFF" && !power_asked && !step(power_on, power_asked)) ||
          (mode == "IDLE" && !release_asked && !step(brake_release, release_asked)))
      {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_ ? Outcome::Stopped : Outcome::Failed;
      }
    }
    else if (why != last_problem)
    {
      // Logged when the reason changes, not on each poll.
      ROS_WARN("Arm bring-up: %s; trying again", why.c_str());
      last_problem = why;
    }
    // Tested after a whole pass, so the modes are read at least once even if connecting used up
    // nearly all of the time.
    if (Clock::now() >= deadline)
    {
      ROS_ERROR("Arm bring-up timed out after %.1f s: the robot mode is %s, not RUNNING. The arm is left as it is",
                secondsOf(timeout_), last_mode.empty() ? "unknown" : last_mode.c_str());
      return Outcome::Failed;
    }
    if (!nap())
      return Outcome::Stopped;
  }
}
