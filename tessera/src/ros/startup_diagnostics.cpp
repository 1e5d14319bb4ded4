/*
 * Reports on ROS diagnostics what the node is waiting for while it starts up. The start-up code
 * says which host or stream it waits for through resolving and watch; a thread of this object's
 * own wakes about once a second, copies that state into a sample, has judgeStartup word it and
 * publishes the result. One mutex guards the state shared by both sides, and stop ends the thread,
 * from the destructor or at process exit.
 */
#include "tessera/ros/startup_diagnostics.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <diagnostic_msgs/DiagnosticStatus.h>

#include "tessera/ur/ros_shutdown.h"

namespace
{
std::string seconds(double s)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", s);
  return text;
}

double since(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The version factory ends the process from within its wait (std::exit): the
// publishing thread must be gone before the exit takes ROS's objects down.
// Registered once, after ROS is up, so it runs before ROS's own clean-up.
std::mutex g_live_mutex;
// The instance constructed last, or null; read and written under g_live_mutex.
StartupDiagnostics* g_live = nullptr;

// The lock is held through stop, so a destructor running meanwhile waits and the object outlives
// the join. The publishing thread never takes this lock, so the join cannot block on it.
void stopLive()
{
  std::lock_guard<std::mutex> lock(g_live_mutex);
  if (g_live)
    g_live->stop();
}
}  // namespace

// Port 0 stands for no stream yet, the resolving stage. After that a connection outranks an error,
// and an error outranks silence: with no error and 4.2 s watched the text ends in "no answer for
// 4.2 s", plus the earlier error if there is one.
StartupVerdict judgeStartup(const StartupSample& s)
{
  const std::string lead = "Waiting for the controller: ";
  if (s.port == 0)
  {
    if (!s.error.empty())
      return { diagnostic_msgs::DiagnosticStatus::WARN, lead + "resolving '" + s.host + "': " + s.error };
    return { diagnostic_msgs::DiagnosticStatus::WARN, lead + s.host };
  }
  const std::string address = s.host + ":" + std::to_string(s.port);
  if (s.connected)
    return { diagnostic_msgs::DiagnosticStatus::WARN, lead + "connected to " + address + ", waiting for " +
                                                          s.waiting_for + " (" + seconds(s.connected_s) + ")" };
  if (!s.error.empty())
    return { diagnostic_msgs::DiagnosticStatus::WARN, lead + "connecting to " + address + ": " + s.error };
  return { diagnostic_msgs::DiagnosticStatus::WARN, lead + "connecting to " + address + ", no answer for " +
                                                        seconds(s.watched_s) +
                                                        (s.earlier.empty() ? "" : "; before: " + s.earlier) };
}

StartupDiagnostics::StartupDiagnostics(const std::string& host) : host_(host), since_(std::chrono::steady_clock::now())
{
  updater_.setHardwareID(host);
  updater_.add("Node", this, &StartupDiagnostics::report);
  // Started once the updater is set up, because run uses it at once.
  thread_ = std::thread([this] { run(); });
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live = this;
  }
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(stopLive); });
}

StartupDiagnostics::~StartupDiagnostics()
{
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    // A later instance may have taken the place; its entry must stay.
    if (g_live == this)
      g_live = nullptr;
  }
  stop();
}

void StartupDiagnostics::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that run cannot miss the wake-up between testing the flag and going
    // to sleep.
    stopped_ = true;
  }
  wake_.notify_all();
  // A second call finds nothing to join. An exit made on the publishing thread itself gets here
  // too, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void StartupDiagnostics::resolving(const std::string& reason)
{
  std::lock_guard<std::mutex> lock(mutex_);
  resolve_error_ = reason;
}

void StartupDiagnostics::watch(const URStream* stream, const std::string& what)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // The previous stream is still read here, so it must live until this call replaces it, with null
  // if nothing follows.
  if (stream_)
  {
    // What the last wait ended with still tells why the next one may take long.
    const std::string error = stream_->lastConnectError();
    if (!error.empty())
      earlier_ = stream_->host() + ":" + std::to_string(stream_->port()) + ": " + error;
  }
  stream_ = stream;
  watched_since_ = std::chrono::steady_clock::now();
  waiting_for_ = stream ? what : std::string();
  if (stream)
    resolve_error_.clear();
}

StreamWatch StartupDiagnostics::watcher(const std::string& what)
{
  // The returned function holds a bare pointer to this object and must not outlive it.
  return [this, what](const URStream* stream) { watch(stream, what); };
}

StartupSample StartupDiagnostics::sample()
{
  StartupSample s;
  s.host = host_;
  s.waited_s = since(since_);
  // Held while the stream is read: once watch has returned, no sample touches the stream it
  // replaced.
  std::lock_guard<std::mutex> lock(mutex_);
  s.waiting_for = waiting_for_;
  s.earlier = earlier_;
  if (stream_)
  {
    s.port = stream_->port();
    s.watched_s = since(watched_since_);
    s.connected = stream_->getState() == SocketState::Connected;
    // Both times are in nanoseconds: a difference of 2500000000 gives 2.5 s.
    if (s.connected)
      s.connected_s = static_cast<double>(StreamCounters::now() - stream_->counters().snapshot().connected_since_ns) /
                      1e9;
    s.error = stream_->lastConnectError();
    s.failed_attempts = stream_->failedConnects();
  }
  else
    s.error = resolve_error_;
  return s;
}

void StartupDiagnostics::report(diagnostic_updater::DiagnosticStatusWrapper& stat)
{
  const StartupSample s = sample();
  const StartupVerdict v = judgeStartup(s);
  stat.summary(v.level, v.message);
  stat.add("Controller", s.host);
  if (s.port != 0)
    stat.add("Port", s.port);
  stat.add("Waiting for", s.port == 0 ? std::string("the controller's address to resolve") : s.waiting_for);
  stat.add("Connected", s.connected ? "yes" : "no");
  stat.add("Last error", s.error.empty() ? std::string("none yet") : s.error);
  if (!s.earlier.empty())
    stat.add("Earlier error", s.earlier);
  stat.add("Failed attempts on this port", s.failed_attempts);
  stat.add("Waiting since start-up (s)", seconds(s.waited_s));
}

void StartupDiagnostics::run()
{
  pthread_setname_np(pthread_self(), "startup diag");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_)
  {
    // force_update calls report, which locks this mutex again in sample; holding it here would
    // deadlock.
    lock.unlock();
    // A publisher that ROS has shut down must not be used.
    if (!rosShuttingDown())
      updater_.force_update();
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; });
  }
}
