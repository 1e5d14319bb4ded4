#pragma once

// A TCP server on one address and port with a thread for each connection:
// what the controller's client ports, its dashboard and the simulator's
// control socket have in common. The listening socket can be taken away
// for a while (a port that refuses connections, a dashboard that is
// closed) and comes back by itself.
//
// Threads: listen, start and stop run on the thread that owns the server;
// the other operations on any thread. The accept loop runs on a thread of
// its own, and every connection is served on one of its own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessera_sim
{
class ListeningServer
{
public:
  // One accepted connection. Its descriptor is closed with it, after its
  // thread has ended and the server has let it go, so that whoever still
  // ends or wakes it never meets a number already reused.
  class Connection
  {
  public:
    explicit Connection(int fd);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const
    {
      return fd_;
    }
    const std::string& peer() const
    {
      return peer_;
    }
    bool done() const
    {
      return done_;
    }
    // Asks the serving thread to end (any thread); by default the
    // connection is shut down, which ends the thread's reads.
    virtual void end();

  private:
    friend class ListeningServer;
    const int fd_;
    const std::string peer_;  // "a.b.c.d:port"
    std::atomic<bool> done_{ false };
    std::thread thread_;
  };

  // Makes the connection of an accepted descriptor (the accept loop's
  // thread); `serve` then runs on the connection's own thread until it ends.
  using Make = std::function<std::shared_ptr<Connection>(int fd)>;
  using Serve = std::function<void(Connection&)>;
  // Whether connections are accepted now; while not, the port is closed
  // (connections are refused) and the open ones are ended.
  using Accepting = std::function<bool()>;

  // `name` begins its log lines ("port 30002", "dashboard").
  ListeningServer(std::string name, std::string address, int port, int backlog, Make make, Serve serve,
                  Accepting accepting = nullptr);
  ~ListeningServer();

  // Binds and listens; false with `error` set. Without it (a server that
  // begins closed) the accept loop opens the port once it accepts.
  bool listen(std::string& error);
  void start();
  void stop();

  // Whether the port is open now.
  bool listening() const
  {
    return listen_fd_ >= 0;
  }
  // Ends every connection and returns how many there were; waits until
  // their threads have ended.
  size_t endAll();
  // The connections that are open, under the server's lock: `visit` must
  // not call back into the server.
  void forEach(const std::function<void(Connection&)>& visit) const;
  size_t connections() const;

private:
  void acceptLoop();
  bool openListener(std::string& error);
  void closeListener();
  // Lets go of the connections: all of them, or those that have ended.
  void reap(bool all);

  const std::string name_;
  const std::string address_;
  const int port_;
  const int backlog_;
  const Make make_;
  const Serve serve_;
  const Accepting accepting_;
  std::atomic<int> listen_fd_{ -1 };
  std::atomic<bool> stopping_{ false };
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
};
}  // namespace tessera_sim
