#pragma once

// The controller's dashboard server on port 29999: a line-based text
// protocol. A new connection gets one greeting line; every command line
// ("\n"-terminated) gets one answer line, in the words of the controller
// generation: 1.x knows the program commands (load, play, stop, pause,
// running, get loaded program, programState, robotmode, popup, close popup,
// addToLog, quit, shutdown), 3.x adds power, brakes, safety mode,
// protective-stop unlocking and a few queries, 5.x the remote-control and
// operational-mode queries. What a generation lacks gets
// "could not understand: '<command>'", as on a real controller.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "listening_server.h"
#include "supervisor.h"
#include "version.h"

namespace tessera_sim
{
class DashboardServer
{
public:
  static constexpr int kPort = 29999;

  enum class Mode
  {
    Open,    // serving
    Closed,  // nothing listens: connections are refused (a controller without a dashboard)
    Silent   // connections are greeted, commands read and recorded, never answered
  };

  struct Received
  {
    double t;
    std::string command;  // the line as received, without its line end
  };

  DashboardServer(const ControllerVersion& version, std::string address, Supervisor& supervisor, Mode mode);
  ~DashboardServer();

  // Owner's thread. Binds the port unless the server starts Closed; false with `error` set.
  bool listen(std::string& error);
  void start();
  void stop();

  // Any thread. Closing ends every connection and closes the port; opening
  // listens again.
  void setMode(Mode mode);
  Mode mode() const
  {
    return mode_;
  }
  static const char* modeName(Mode mode);
  static bool parseMode(const std::string& text, Mode& mode);

  std::vector<Received> received() const;
  void clearReceived();
  size_t clients() const;

  // The answer to one command line (without its line end); `quit` is set
  // when the connection ends after it.
  std::string answer(const std::string& line, bool& quit);

private:
  void serve(ListeningServer::Connection& client);

  const ControllerVersion version_;
  const int generation_;  // 1, 3 or 5
  Supervisor& supervisor_;
  std::atomic<Mode> mode_;
  std::atomic<bool> stopping_{ false };
  std::atomic<bool> started_{ false };

  mutable std::mutex mutex_;
  std::vector<Received> received_;
  ListeningServer server_;  // last: its threads use the members above
};
}  // namespace tessera_sim
