/*
 * Plays the remote end of a TCP connection for a test, with blocking calls bounded by time-outs on
 * the reading side. A `Peer` listens from construction, `accept` takes one client, and the send
 * and receive calls then work on that client until it is closed or replaced. `UnansweringPort`
 * instead keeps its accept queue full, so that further connection attempts hang. The free
 * functions at the end build length-prefixed packets.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessera_test
{
namespace
{
// Whether `fd` has data (or the end of its stream) to read before `deadline`.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline)
{
  // Rounds down to whole milliseconds: with 0.9 ms left the count is 0 and the deadline is taken
  // as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return false;
  pollfd p{ fd, POLLIN, 0 };
  return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// A socket listening on address:port (0: a free port) with `backlog`; where
// it is bound in `bound`. `who` names the caller in the error it throws.
int listening(const std::string& address, int port, int backlog, const char* who, sockaddr_in& bound)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a test bind a port again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd, backlog) != 0)
  {
    close(fd);
    throw std::runtime_error(std::string(who) + " cannot listen on " + address + ":" + std::to_string(port));
  }
  socklen_t len = sizeof(bound);
  // With port 0 the system chose the port at bind; this reads it back for the caller.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}
}  // namespace

Peer::Peer(const std::string& address, int port) : address_(address), port_(port)
{
  sockaddr_in bound;
  listen_fd_ = listening(address, port, 4, "Peer", bound);
  port_ = ntohs(bound.sin_port);
}

Peer::~Peer()
{
  closeClient();
  closeListener();
}

bool Peer::accept(std::chrono::milliseconds timeout)
{
  // One client at a time: the previous one is closed even if no new one arrives.
  closeClient();
  pollfd p{ listen_fd_, POLLIN, 0 };
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return false;
  client_fd_ = ::accept(listen_fd_, nullptr, nullptr);
  return client_fd_ >= 0;
}

bool Peer::send(const std::vector<uint8_t>& bytes)
{
  size_t sent = 0;
  while (sent < bytes.size())
  {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the client into an error return; SIGPIPE would end the test process.
    ssize_t n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Peer::send(const std::string& text)
{
  return send(std::vector<uint8_t>(text.begin(), text.end()));
}

// On false, `bytes` keeps what did arrive before the time-out or the end of the stream.
bool Peer::receive(std::vector<uint8_t>& bytes, size_t n, std::chrono::milliseconds timeout)
{
  bytes.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (bytes.size() < n)
  {
    if (!readableBefore(client_fd_, deadline))
      return false;
    uint8_t buf[4096];
    // Never reads past `n`, so later bytes stay for the next call: for 5000 bytes it asks for at
    // most 4096, then for the 904 left if all of those came.
    ssize_t got = recv(client_fd_, buf, std::min(sizeof(buf), n - bytes.size()), 0);
    if (got <= 0)
      return false;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  return true;
}

bool Peer::receiveLine(std::string& line, std::chrono::milliseconds timeout)
{
  line.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;)
  {
    if (!readableBefore(client_fd_, deadline))
      return false;
    // One byte at a time, so nothing after the newline is consumed.
    char c;
    if (recv(client_fd_, &c, 1, 0) != 1)
      return false;
    if (c == '\n')
      return true;
    line.push_back(c);
  }
}

std::string Peer::receiveAll(std::chrono::milliseconds quiet)
{
  std::string out;
  for (;;)
  {
    pollfd p{ client_fd_, POLLIN, 0 };
    // The wait starts afresh after each chunk: `quiet` bounds the gap between chunks, not the
    // whole call.
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
      return out;
    char buf[4096];
    ssize_t got = recv(client_fd_, buf, sizeof(buf), 0);
    if (got <= 0)
      return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Data still arriving is read and thrown away, as the end of the stream only shows behind it. A
// reset counts as closed too.
bool Peer::clientClosed(std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;)
  {
    if (!readableBefore(client_fd_, deadline))
      return false;
    char buf[256];
    ssize_t got = recv(client_fd_, buf, sizeof(buf), 0);
    if (got <= 0)
      return true;
  }
}

void Peer::closeClient()
{
  if (client_fd_ >= 0)
    ::close(client_fd_);
  client_fd_ = -1;
}

void Peer::resetClient()
{
  if (client_fd_ < 0)
    return;
  // Lingering on with a time of 0 makes close send a reset and drop unsent data, where a plain
  // close ends the stream in order.
  linger reset{ 1, 0 };
  setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  closeClient();
}

UnansweringPort::UnansweringPort(const std::string& address, int port)
{
  // A backlog of 0 holds one connection that is never accepted; the system
  // drops the SYN of every attempt after it.
  sockaddr_in sa;
  listen_fd_ = listening(address, port, 0, "UnansweringPort", sa);
  port_ = ntohs(sa.sin_port);
  filler_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds without any accept, because the system completes the handshake for a queued
  // connection.
  if (connect(filler_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    throw std::runtime_error("UnansweringPort cannot fill its queue on " + address + ":" + std::to_string(port_));
}

UnansweringPort::~UnansweringPort()
{
  ::close(filler_fd_);
  ::close(listen_fd_);
}

// A client already accepted stays connected; only new connections are refused.
void Peer::closeListener()
{
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
  listen_fd_ = -1;
}

void appendBE32(std::vector<uint8_t>& out, uint32_t v)
{
  for (int s = 24; s >= 0; s -= 8)
    out.push_back(static_cast<uint8_t>(v >> s));
}

std::vector<uint8_t> framedPacket(const std::vector<uint8_t>& body)
{
  std::vector<uint8_t> out;
  // The length counts its own 4 bytes: a body of 12 bytes is sent as 00 00 00 10, then the body.
  appendBE32(out, static_cast<uint32_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
}  // namespace tessera_test
