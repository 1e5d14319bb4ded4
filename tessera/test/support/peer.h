#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessera_test
{
// The far end of a loopback TCP connection, driven by the test: listens on an
// address and port, accepts one client at a time, sends and receives raw bytes.
class Peer
{
public:
  // Port 0 picks a free port.
  explicit Peer(const std::string& address = "127.0.0.1", int port = 0);
  ~Peer();

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const
  {
    return port_;
  }
  const std::string& address() const
  {
    return address_;
  }

  // Waits for the next client; false on time-out.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool send(const std::vector<uint8_t>& bytes);
  bool send(const std::string& text);
  // Receives exactly n bytes; false on time-out or end of stream.
  bool receive(std::vector<uint8_t>& bytes, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // One line, without its "\n"; false on time-out or end of stream.
  bool receiveLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything that arrives until `quiet` passes without data.
  std::string receiveAll(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // True when the client has closed its end (reads end of stream).
  bool clientClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void closeClient();
  // Ends the client's connection with a reset (RST) instead of an orderly
  // close: its next receive fails with "Connection reset by peer".
  void resetClient();
  void closeListener();

private:
  std::string address_;
  int port_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
};

// A port on which connection attempts get no answer at all, as on a
// controller that is off or behind a link that drops packets: it listens,
// but its accept queue is full, so the system drops every further SYN.
class UnansweringPort
{
public:
  // Port 0 picks a free port.
  explicit UnansweringPort(const std::string& address = "127.0.0.1", int port = 0);
  ~UnansweringPort();

  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;

  int port() const
  {
    return port_;
  }

private:
  int port_;
  int listen_fd_ = -1;
  int filler_fd_ = -1;
};

// Big-endian helpers for building fixtures.
void appendBE32(std::vector<uint8_t>& out, uint32_t v);
std::vector<uint8_t> framedPacket(const std::vector<uint8_t>& body);
}  // namespace tessera_test
