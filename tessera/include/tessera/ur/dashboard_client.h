#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The controller's dashboard server port.
constexpr int UR_DASHBOARD_PORT = 29999;

// A connection to the controller's dashboard server: one line of text per
// command, one line of answer per command, one greeting line when the
// connection opens.
//
// The connection belongs to a thread of its own, which opens it, reads the
// greeting, and sends the commands that callers hand it one at a time, in
// the order they came. While the server cannot be reached it tries again
// with the pause of the controller streams: 1 s, doubled after every failed
// attempt while that stays within 120 s (1, 2, 4, ..., 64, 64, ... s), and
// back to 1 s once the server has said something. The first failure of an
// outage is logged as a warning, the attempts after it only at debug level,
// so a controller without a dashboard costs one line.
//
// Every answer has a time-out. An answer that does not come in time ends the
// connection, which is then opened again: a late answer on the same
// connection would be taken for the answer to the next command.
class DashboardClient
{
public:
  struct Answer
  {
    enum class Status
    {
      Answered,  // `text` is the server's answer line
      NotSent,   // the command did not leave this host; `text` says why
      NoAnswer   // it was sent (or may have been) and no answer came; `text` says so
    };
    Status status;
    std::string text;
  };

  // `answer_timeout` bounds every call and every connection attempt;
  // `second` is how long one second of the reconnection pause lasts (tests
  // shorten it). Does not connect.
  DashboardClient(const std::string& host, int port, std::chrono::milliseconds answer_timeout,
                  std::chrono::nanoseconds second = std::chrono::seconds(1));
  ~DashboardClient();

  DashboardClient(const DashboardClient&) = delete;
  DashboardClient& operator=(const DashboardClient&) = delete;

  // Main thread: starts the connection thread. stop() ends it; a stopped
  // client answers every call with NotSent at once.
  void start();
  void stop();

  // Any thread. Sends one command line (without its line end) and returns
  // its answer; returns within the answer time-out whatever the server does.
  // While there is no connection it returns NotSent at once.
  Answer call(const std::string& line);

  // Any thread.
  bool connected() const;
  // Until the connection is open (true), `deadline` passes or the client stops.
  bool waitConnected(std::chrono::steady_clock::time_point deadline);
  std::chrono::milliseconds answerTimeout() const
  {
    return answer_timeout_;
  }
  // "host:port", for messages.
  const std::string& address() const
  {
    return address_;
  }

private:
  struct Request;
  class Connection;

  void run();
  // Serves requests on an open connection until it fails or the client
  // stops; `why` says why it ended.
  void serve(Connection& connection, std::string& why);
  // Ends every request still waiting with `answer`.
  void failWaiting(const Answer& answer);
  // Sleeps for the pause; false when the client stopped meanwhile.
  bool pause(std::chrono::seconds length);
  std::string noAnswer(const std::string& line) const;

  const std::string host_;
  const int port_;
  const std::string address_;
  const std::chrono::milliseconds answer_timeout_;
  const std::chrono::nanoseconds second_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the connection thread: a request, or stop
  std::condition_variable answered_;  // callers: a request ended, or the connection state changed
  std::deque<std::shared_ptr<Request>> requests_;
  bool connected_ = false;
  bool stopped_ = false;
  std::string unavailable_;  // why there is no connection
  std::atomic<bool> stopping_{ false };
  std::thread thread_;
};
