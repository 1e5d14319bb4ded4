/*
 * Reads a soak's command line, turns SIGINT and SIGTERM into a flag, and brings up the ROS session
 * and the processes a soak runs against. The signal handler just sets the flag; pause() polls it,
 * so a wait ends soon after a signal.
 */
#include "soak_rig.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace tessera_soak
{
namespace
{
volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int)
{
  g_interrupted = 1;
}

bool parseNumber(const std::string& text, double& value)
{
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "5" passes, "5m" does not.
  return !text.empty() && end && *end == '\0';
}
}  // namespace

SoakArgs::SoakArgs(int argc, char** argv, double default_minutes)
  : args_(argv + 1, argv + argc), minutes_(default_minutes), seed_(static_cast<unsigned>(std::time(nullptr)))
{
  minutes_ = number("minutes", minutes_);
  seed_ = static_cast<unsigned>(number("seed", seed_));
  // Written as a negation so that NaN, which strtod accepts, is refused too.
  if (!(minutes_ > 0.0))
    error_ = "the soak needs a positive number of minutes, got " + std::to_string(minutes_);
}

double SoakArgs::number(const std::string& name, double fallback)
{
  const std::string given = text(name);
  if (given.empty())
    return fallback;
  double value = fallback;
  if (!parseNumber(given, value))
    error_ = "--" + name + " needs a number, got " + given;
  return value;
}

std::string SoakArgs::text(const std::string& name) const
{
  // Stops one short of the end, so a name given last without a value counts as absent. The first
  // match wins.
  for (size_t i = 0; i + 1 < args_.size(); ++i)
    if (args_[i] == "--" + name)
      return args_[i + 1];
  return std::string();
}

bool interrupted()
{
  return g_interrupted != 0;
}

void stopOnSignals()
{
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
}

bool pause(std::chrono::milliseconds duration)
{
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!interrupted())
  {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return true;
    // A pause of 120 ms sleeps about 50, 50 and 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

RosSession::RosSession(const std::string& name)
{
  // Keeps roscpp from installing its own SIGINT handler in place of onSignal.
  ros::init(ros::M_string(), name, ros::init_options::NoSigintHandler);
  spinner_ = std::make_unique<ros::AsyncSpinner>(2);
  spinner_->start();
}

RosSession::~RosSession()
{
  spinner_->stop();
  ros::shutdown();
}

namespace
{
// The logs of the processes outlive the soak, for a look at what it counted.
bool keepLogs()
{
  // The final 0 leaves a value already in the environment alone.
  setenv("TESSERA_KEEP_LOGS", "1", 0);
  return true;
}
}  // namespace

// Members initialise in declaration order: the log setting precedes the processes that inherit it,
// and the simulator precedes the node that needs its address.
SoakRig::SoakRig(const std::string& name, tessera_test::SimulatorOptions sim_options,
                 const std::vector<std::string>& node_params)
  : logs_kept_(keepLogs()), session_(name), sim_(std::move(sim_options)), node_(sim_.address(), node_params)
{
}
}  // namespace tessera_soak
