#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <diagnostic_updater/diagnostic_updater.h>

#include "tessera/ur/stream.h"

// What start-up waits for, at one moment.
struct StartupSample
{
  std::string host;         // the controller's address as configured
  std::string waiting_for;  // what start-up needs next, in words
  int port = 0;             // the port it waits on; 0 while the address itself does not resolve
  bool connected = false;   // a connection to that port is up (and start-up waits for its first packet)
  double connected_s = 0;   // for how long
  double watched_s = 0;     // since start-up began to wait on this port
  std::string error;        // why the last attempt on this port failed; "" before the first failure
  std::string earlier;      // the last failure before this wait ("host:port: why"), "" for none
  uint64_t failed_attempts = 0;
  double waited_s = 0;  // since start-up began to wait for the controller
};

struct StartupVerdict
{
  unsigned char level;  // diagnostic_msgs::DiagnosticStatus level
  std::string message;
};
// "Waiting for the controller: connecting to 192.168.1.10:30001: Connection
// refused", and the like: always WARN, the node cannot serve yet.
StartupVerdict judgeStartup(const StartupSample& sample);

// Says on /diagnostics what start-up waits for while the controller does
// not answer: the status "<node>: Node" (the one the running node publishes
// its own facts under, so the aggregator keeps one entry), at WARN, naming
// the controller's address, the port, what is awaited and the last error.
// Published at once and then once a second from a thread of its own, since
// the main thread is held in the waits themselves.
//
// Main thread: built once the parameters are read, before the first wait;
// destroyed (or stopped) before the node's own diagnostics publish, and
// before ROS shuts down. A process that ends from within a wait (the
// version factory's exits) stops it on the way out.
class StartupDiagnostics
{
public:
  explicit StartupDiagnostics(const std::string& host);
  ~StartupDiagnostics();

  StartupDiagnostics(const StartupDiagnostics&) = delete;
  StartupDiagnostics& operator=(const StartupDiagnostics&) = delete;

  // Any thread. The address does not resolve (yet), for `reason`.
  void resolving(const std::string& reason);
  // Any thread. Start-up now waits on `stream`, for `what`; nullptr: that
  // wait has ended. The stream must outlive its watch.
  void watch(const URStream* stream, const std::string& what);
  // A StreamWatch for the waits that take one (local address, version).
  StreamWatch watcher(const std::string& what);

  // Any thread: the status as it would be published now.
  StartupSample sample();

  // Ends the publishing thread; idempotent.
  void stop();

private:
  void run();
  void report(diagnostic_updater::DiagnosticStatusWrapper& stat);

  const std::string host_;
  const std::chrono::steady_clock::time_point since_;
  diagnostic_updater::Updater updater_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  const URStream* stream_ = nullptr;  // guarded by mutex_, as is what follows
  std::string waiting_for_;
  std::string resolve_error_;
  std::string earlier_;  // the last failure of a stream no longer watched
  std::chrono::steady_clock::time_point watched_since_;
  std::thread thread_;
};
