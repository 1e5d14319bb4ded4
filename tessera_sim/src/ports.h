#pragma once

// The controller's client ports: a listening socket on the simulator's
// address, any number of clients, packets broadcast to all of them, and the
// URScript text they send handed on unit by unit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "listening_server.h"

namespace tessera_sim
{
// Threads: listen, start and stop run on the thread that owns the server;
// every other operation on any thread (the simulator's tick threads
// broadcast packets, the control socket's threads inject faults and read
// what was received). Each connection is served by a thread of its own.
class PortServer
{
public:
  struct Hooks
  {
    // Bytes sent first on every new connection (may be empty); called on
    // the accepting thread.
    std::function<std::string()> greeting;
    // One unit of URScript received on this port; called on the thread of
    // the connection it came from.
    std::function<void(int port, const std::string& unit)> script;
    // The last byte of a packet broadcast with a tag went to a client's
    // socket; `time` (CLOCK_MONOTONIC s) was taken just before that send.
    // Called on the thread of that connection. May be empty.
    std::function<void(uint64_t tag, double time)> written;
  };

  PortServer(std::string address, int port, Hooks hooks);
  ~PortServer();

  // Binds and listens. False with `error` set when the port is taken.
  bool listen(std::string& error);
  // Starts accepting; stop() ends every connection and the listener.
  void start();
  void stop();

  // Queues `packet` for every connected client. A client that does not read
  // loses whole packets once its backlog is full; the stream of every other
  // client is unaffected, and no client ever gets a partial packet. With a
  // `tag`, the written hook reports when each client's copy was sent.
  void broadcast(const std::string& packet, std::optional<uint64_t> tag = std::nullopt);
  // Ends every connection (the clients see the end of the stream) and
  // returns how many there were; waits until they are closed.
  size_t dropAll();
  // Ends every connection and refuses new ones for `seconds`.
  void refuse(double seconds);
  // Sends nothing for `seconds` from now (0: ends a stall), as a controller
  // behind a dead link or a hung one: connections stay open and new ones
  // are accepted, but no packet is queued for anyone meanwhile, and what
  // was queued before (a new client's greeting too) waits until it ends.
  void stall(double seconds);
  // The next packet that goes out (a broadcast to the clients there are, or
  // the greeting of the next client when there are none) reaches each of its
  // clients only up to `bytes`; then their connections end, mid-packet.
  void cutNextPacket(size_t bytes);

  // Packets queued for one open connection, and those it lost because it
  // did not read them in time (its backlog was full).
  struct Delivery
  {
    std::string peer;
    uint64_t queued = 0;
    uint64_t dropped = 0;
  };
  std::vector<Delivery> deliveries() const;
  size_t clients() const;
  // Everything received, one string per connection, oldest first.
  std::vector<std::string> received() const;

private:
  class Client;
  std::shared_ptr<ListeningServer::Connection> accepted(int fd);
  void clientLoop(Client& client);

  const int port_;
  const Hooks hooks_;
  std::atomic<bool> stopping_{ false };
  std::atomic<double> refuse_until_{ 0.0 };
  std::atomic<double> stall_until_{ 0.0 };
  static constexpr long kNoCut = -1;
  std::atomic<long> cut_bytes_{ kNoCut };
  mutable std::mutex received_mutex_;
  std::vector<std::string> received_;
  ListeningServer server_;  // last: its threads use the members above
};
}  // namespace tessera_sim
