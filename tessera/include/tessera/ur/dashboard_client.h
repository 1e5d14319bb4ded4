#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tessera/log_throttle.h"
#include "tessera/ur/stream.h"

// The controller's dashboard server port.
constexpr int UR_DASHBOARD_PORT = 29999;

// A connection to the controller's dashboard server: one line of text per
// command, one line of answer per command, one greeting line when the
// connection opens.
//
// The connection belongs to a thread of its own, which opens it (a URStream
// to the port, with the answer time-out as its connect time-out), reads the
// greeting, and sends the commands that callers hand it one at a time, in
// the order they came. While the server cannot be reached it tries again
// with the controller streams' Backoff, back to its first pause once the
// server has greeted. The first failure of an outage is logged as a warning,
// the attempts after it only at debug level (the socket's own lines, once a
// minute), so a controller without a dashboard costs a line a minute at
// most.
//
// Every answer has a time-out. An answer that does not come in time ends the
// connection, which is then opened again at once: a late answer on the same
// connection would be taken for the answer to the next command. Commands
// that wait meanwhile, and those that callers hand in while the connection
// is being made again, are sent on the new connection, each within its own
// time-out. Only while the last connection attempt has failed (the server is
// away) does a call fail at once, saying why.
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
  // While the server is away (the last attempt to reach it failed) it
  // returns NotSent at once; while a connection is being made, the command
  // waits for it, within its time-out.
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

  // Where the connection thread is; guarded by mutex_.
  enum class Link
  {
    Connecting,   // an attempt is under way or due: calls wait for it
    Connected,    // greeted: calls are sent
    Unavailable,  // the last attempt failed: calls fail at once, with unavailable_
    Stopped
  };

  void run();
  // Serves requests on an open connection until it fails or the client
  // stops; `why` says why it ended.
  void serve(Connection& connection, std::string& why);
  // Ends every request still waiting: not sent, for `reason`.
  void failWaiting(const std::string& reason);
  void setLink(Link link, const std::string& why = std::string());
  // Sleeps for the pause; false when the client stopped meanwhile.
  bool pause(std::chrono::seconds length);
  std::string noAnswer(const std::string& line) const;
  std::string notSent(const std::string& reason, const std::string& line) const;

  const std::string address_;
  const std::chrono::milliseconds answer_timeout_;
  const std::chrono::nanoseconds second_;
  // The connection thread's; it lives as long as the client so that its log
  // lines are held back across the attempts of an outage.
  URStream stream_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the connection thread: a request, or stop
  std::condition_variable answered_;  // callers: a request ended, or the connection state changed
  std::deque<std::shared_ptr<Request>> requests_;
  Link link_ = Link::Connecting;
  std::string unavailable_;  // why there is no connection
  std::atomic<bool> stopping_{ false };
  LogThrottle ended_log_;
  std::thread thread_;
};
