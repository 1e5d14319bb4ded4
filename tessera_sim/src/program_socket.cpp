/*
 * Makes non-blocking IPv4 TCP connections and keeps a table of them by name. A connection takes
 * one or two steps: connect either completes at once or reports that it is pending, and
 * finishConnect then settles the outcome. open_ gates sending and receiving; shutdown clears it
 * but leaves the descriptor for the destructor to close. The table moves a replaced or closed
 * socket to a list instead of destroying it, so a pointer from find stays valid as long as the
 * table lives.
 */
#include "program_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessera_sim
{
namespace
{
// How long one send may wait for room in the socket's buffer.
constexpr int kSendWaitMs = 1000;
}  // namespace

ProgramSocket::~ProgramSocket()
{
  if (fd_ >= 0)
    ::close(fd_);
}

bool ProgramSocket::connect(const std::string& ip, int port, const std::string& bind_address, bool& pending,
                            std::string& error)
{
  pending = false;
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &remote.sin_addr) != 1 || port <= 0 || port > 65535)
  {
    error = "not an IPv4 address and port: \"" + ip + "\", " + std::to_string(port);
    return false;
  }
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    error = std::strerror(errno);
    return false;
  }
  // A controller's connection comes from the controller's own address:
  // bound before connecting, the host sees this simulator's address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
  {
    error = std::string("cannot bind ") + bind_address + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Stored before connecting, so that the destructor also releases the descriptor of a pending or
  // failed attempt.
  fd_ = fd;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
  {
    open_ = true;
    return true;
  }
  if (errno == EINPROGRESS)
  {
    pending = true;
    return true;
  }
  error = std::strerror(errno);
  return false;
}

bool ProgramSocket::finishConnect(std::string& error)
{
  int code = 0;
  socklen_t len = sizeof code;
  // SO_ERROR holds the outcome of the pending connect: 0 when it was made, otherwise the errno
  // value of its failure.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &len) != 0)
    code = errno;
  if (code != 0)
  {
    error = std::strerror(code);
    return false;
  }
  open_ = true;
  return true;
}

std::string ProgramSocket::localAddress() const
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ProgramSocket::shutdown()
{
  // The exchange lets just one of several concurrent callers see true and shut the descriptor
  // down.
  if (!open_.exchange(false))
    return false;
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

bool ProgramSocket::send(const std::string& bytes)
{
  size_t done = 0;
  int waited_ms = 0;
  while (open_ && done < bytes.size())
  {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
    {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // The allowance covers the whole message: 100 polls of 10 ms use up the 1000 ms, progress does
    // not reset it, and a poll that returns early still counts as 10 ms.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited_ms < kSendWaitMs)
    {
      pollfd p{ fd_, POLLOUT, 0 };
      ::poll(&p, 1, 10);
      waited_ms += 10;
      continue;
    }
    return false;
  }
  return open_ && done == bytes.size();
}

bool ProgramSocket::receive()
{
  if (ended_ || !open_)
    return false;
  char buf[4096];
  // Reads on until the kernel has nothing left, so one call takes in more than a single 4096-byte
  // piece if more has arrived.
  for (;;)
  {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
    {
      buffer_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return open_;
    // The peer ended the connection (0) or it failed. What was read before stays in buffer_, so it
    // can still be used after the false.
    ended_ = true;
    return false;
  }
}

ProgramSocket& ProgramSockets::open(const std::string& name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = sockets_[name];
  if (slot)
  {
    slot->shutdown();
    closed_.push_back(std::move(slot));
  }
  slot = std::make_unique<ProgramSocket>();
  return *slot;
}

ProgramSocket* ProgramSockets::find(const std::string& name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(name);
  return it == sockets_.end() ? nullptr : it->second.get();
}

bool ProgramSockets::close(const std::string& name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(name);
  if (it == sockets_.end())
    return false;
  const bool was_open = it->second->shutdown();
  closed_.push_back(std::move(it->second));
  sockets_.erase(it);
  return was_open;
}

int ProgramSockets::shutdownAll()
{
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (auto& s : sockets_)
    n += s.second->shutdown() ? 1 : 0;
  return n;
}
}  // namespace tessera_sim
