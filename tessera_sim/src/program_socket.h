#pragma once

// The TCP connections a robot program opens (socket_open), by name, as
// the socket built-ins use them: connected from the simulator's own
// address, read without blocking into a buffer of what has arrived, sent
// on in whole messages.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessera_sim
{
class ProgramSocket
{
public:
  ProgramSocket() = default;
  ~ProgramSocket();
  ProgramSocket(const ProgramSocket&) = delete;
  ProgramSocket& operator=(const ProgramSocket&) = delete;

  // Starts connecting from `bind_address` to ip:port. `pending` when the
  // connection is still being made: it is made once the descriptor is
  // writable (then see finishConnect). False with `error` set.
  bool connect(const std::string& ip, int port, const std::string& bind_address, bool& pending, std::string& error);
  // Whether the connection whose connect was pending is made.
  bool finishConnect(std::string& error);
  int fd() const
  {
    return fd_;
  }
  std::string localAddress() const;

  // Ends the connection, from any thread (a fault the control socket asks
  // for, too); wakes whoever waits on it. The descriptor is released by the
  // destructor, after the program's threads are done with it, so that its
  // number is never reused under a waiting reader. True if it was open.
  bool shutdown();
  bool open() const
  {
    return open_;
  }

  // Whole: false when the connection is not open or fails.
  bool send(const std::string& bytes);
  // Takes in what has arrived, without waiting. False once nothing more
  // can arrive (the peer ended the connection, it failed or was shut down).
  bool receive();
  std::string& received()
  {
    return buffer_;
  }

private:
  int fd_ = -1;
  std::atomic<bool> open_{ false };
  bool ended_ = false;
  std::string buffer_;
};

// A program's sockets by name ("socket_0" when socket_open is given none).
// The program's threads open, use and close them one at a time; shutdownAll
// may come from another thread.
class ProgramSockets
{
public:
  // A new socket under `name`; one open under that name before is closed.
  ProgramSocket& open(const std::string& name);
  // Null when none was opened under `name`.
  ProgramSocket* find(const std::string& name);
  bool close(const std::string& name);
  // Ends every connection; the number that were open.
  int shutdownAll();

private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ProgramSocket>> sockets_;
  // Closed ones, kept until the program ends (see ProgramSocket::shutdown).
  std::vector<std::unique_ptr<ProgramSocket>> closed_;
};
}  // namespace tessera_sim
