#include "tessera/ur/stream.h"

#include "lookup.h"
#include "tessera/ur/ros_shutdown.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <ros/console.h>

namespace
{
constexpr size_t HEADER_SIZE = sizeof(uint32_t);

// No controller packet comes near this size. A length field above it is not
// a packet too long for the buffer but bytes read out of step (noise, a
// torn stream): draining that many bytes would swallow the stream that
// follows for hours, so the connection is dropped like any other lost framing.
constexpr size_t MAX_PACKET_SIZE = size_t{ 64 } * 1024;

// Slice in which a pending connect or name resolution looks for a reason to give up.
constexpr std::chrono::milliseconds GIVE_UP_POLL{ 100 };

// A SYN that gets no answer is sent again by the system after 1 s, then 2 s,
// 4 s ... later: a link that returns during a long connect time-out would
// be found only at the next of those. A connect still unanswered after this
// long starts over with a fresh SYN instead, so a returning link is found
// within it. A controller beside the host answers a SYN within a
// millisecond; half a second leaves a slow or busy link hundreds of times
// that, and costs an unreachable one two small packets a second.
constexpr std::chrono::milliseconds SYN_RESEND{ 500 };

double seconds(std::chrono::steady_clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

std::string timedOut(std::chrono::milliseconds limit)
{
  char text[96];
  std::snprintf(text, sizeof(text), "%s (no answer within %.1f s)", std::strerror(ETIMEDOUT), limit.count() / 1000.0);
  return text;
}

// Puts a fresh, non-blocking socket of the same family behind `socket_fd`
// (the unanswered one is closed with it) and starts connecting it: a new
// SYN now. False, with the reason, when that cannot be done.
bool restartConnect(int socket_fd, const sockaddr* address, socklen_t address_len, std::string& reason)
{
  const int fresh = ::socket(address->sa_family, SOCK_STREAM, 0);
  if (fresh < 0)
  {
    reason = std::strerror(errno);
    return false;
  }
  // dup2 keeps the number, which the caller and the socket's owner hold.
  const bool replaced = ::dup2(fresh, socket_fd) == socket_fd;
  const int dup_errno = errno;
  ::close(fresh);
  if (!replaced)
  {
    reason = std::strerror(dup_errno);
    return false;
  }
  fcntl(socket_fd, F_SETFL, fcntl(socket_fd, F_GETFL, 0) | O_NONBLOCK);
  if (::connect(socket_fd, address, address_len) == 0 || errno == EINPROGRESS)
    return true;
  reason = std::strerror(errno);
  return false;
}

}  // namespace

bool URStream::connect(const std::atomic<bool>* give_up)
{
  connect_interrupted_ = false;
  give_up_ = give_up;
  connect_deadline_ = Clock::now() + timeouts_.connect;
  bool connected = false;
  if (give_up && *give_up)
    failedBecause("given up before it began", true);
  else
    connected = setup(host_, port_);
  give_up_ = nullptr;
  // Refused at once because still connected: no attempt, nothing failed.
  if (connected || getState() != SocketState::Connected)
  {
    last_connect_failed_ = !connected;
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_connect_error_ = connected ? std::string() : setupError();
  }
  if (connected)
    counters_.connected();
  else if (getState() != SocketState::Connected)
    failed_connects_.fetch_add(1, std::memory_order_relaxed);
  return connected;
}

std::string URStream::lastConnectError() const
{
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_connect_error_;
}

const char* URStream::giveUpReason() const
{
  if (connect_interrupted_)
    return "interrupted by a disconnect";
  if (give_up_ && *give_up_)
    return "interrupted by a stop";
  if (rosShuttingDown())
    return "interrupted by the ROS shutdown";
  return nullptr;
}

bool URStream::resolveAddresses(const std::string& host, int port, struct addrinfo** result, std::string& error)
{
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);

  // An address literal never waits for anyone.
  hints.ai_flags = AI_NUMERICHOST;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, result) == 0)
    return true;
  hints.ai_flags = 0;

  auto lookup = Lookup::start(host, service, hints);
  for (;;)
  {
    int status = 0, lookup_errno = 0;
    if (lookup->wait(GIVE_UP_POLL, status, lookup_errno, result))
    {
      if (status == 0)
        return true;
      error = Lookup::reason(status, lookup_errno);
      if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY)
        error += " (no IPv4 address)";
      return false;
    }
    if (const char* reason = giveUpReason())
    {
      lookup->abandon();
      failedBecause(reason, true);
      error = reason;
      return false;
    }
    if (Clock::now() >= connect_deadline_)
    {
      lookup->abandon();
      error = "name resolution took longer than the connect time-out";
      return false;
    }
  }
}

bool URStream::open(int socket_fd, struct sockaddr* address, size_t address_len)
{
  // The controller may not answer at all (powered off, cable out, packets
  // dropped: the SYN is never answered), and the system would try for
  // minutes. So the connect runs non-blocking and is polled in slices, until
  // it succeeds, fails, times out or is given up.
  const int flags = fcntl(socket_fd, F_GETFL, 0);
  fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(socket_fd, address, static_cast<socklen_t>(address_len)) == 0;
  std::string reason;
  bool given_up = false;
  if (!connected && errno != EINPROGRESS)
    reason = std::strerror(errno);
  else if (!connected)
  {
    auto resend_at = Clock::now() + SYN_RESEND;
    for (;;)
    {
      if (const char* give_up = giveUpReason())
      {
        reason = give_up;
        given_up = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline_ - Clock::now());
      if (left.count() <= 0)
      {
        reason = timedOut(timeouts_.connect);
        break;
      }
      if (Clock::now() >= resend_at)
      {
        if (!restartConnect(socket_fd, address, static_cast<socklen_t>(address_len), reason))
          break;
        resend_at = Clock::now() + SYN_RESEND;
      }
      const auto to_resend = std::chrono::duration_cast<std::chrono::milliseconds>(resend_at - Clock::now());
      pollfd p{ socket_fd, POLLOUT, 0 };
      const int ready = ::poll(&p, 1, static_cast<int>(std::min({ left, GIVE_UP_POLL, to_resend }).count()) + 1);
      if (ready < 0 && errno != EINTR)
      {
        reason = std::strerror(errno);
        break;
      }
      if (ready > 0)
      {
        int error = 0;
        socklen_t len = sizeof(error);
        if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
          error = errno;
        connected = error == 0;
        if (!connected)
          reason = std::strerror(error);
        break;
      }
    }
  }
  fcntl(socket_fd, F_SETFL, flags);
  if (!connected)
  {
    failedBecause(reason, given_up);
    return false;
  }
  if (timeouts_.receive.count() > 0)
  {
    // The kernel ends a receive that has waited this long with EAGAIN;
    // readFully takes that for a silent link.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeouts_.receive.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeouts_.receive.count() % 1000) * 1000);
    setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  return true;
}

void URStream::disconnect()
{
  // A stop disconnects from every thread that might be waiting on the
  // stream; only the one that ends a connection says so.
  if (getState() == SocketState::Connected)
    ROS_INFO("Disconnecting from %s:%d", host_.c_str(), port_);
  connect_interrupted_ = true;
  close();
}

bool URStream::write(const uint8_t* buf, size_t buf_len, size_t& written)
{
  std::lock_guard<std::mutex> lock(write_mutex_);
  return TCPSocket::write(buf, buf_len, written);
}

bool URStream::readFully(uint8_t* buf, size_t len, size_t& total)
{
  size_t got = 0;
  while (got < len)
  {
    size_t read = 0;
    if (!TCPSocket::read(buf + got, len - got, read))
    {
      // End of stream, or a close from another thread: nothing to add.
      if (getState() != SocketState::Connected)
        return false;
      const int error = receiveError();
      if (error == EINTR)
        continue;
      // The connection cannot be trusted any more; the next connect makes a
      // new one at once instead of being refused while this one looks up.
      if (!dropConnection())
        return false;
      if (error == EAGAIN || error == EWOULDBLOCK)
        ROS_ERROR("Nothing received from %s:%d for %.1f s, dropping the connection", host_.c_str(), port_,
                  seconds(Clock::now() - last_receive_));
      else
        ROS_ERROR("Receive from %s:%d failed: %s, dropping the connection", host_.c_str(), port_, std::strerror(error));
      return false;
    }
    last_receive_ = Clock::now();
    reapplyOptions();
    got += read;
    total += read;
  }
  return true;
}

bool URStream::readSome(uint8_t* buf, size_t buf_len, size_t& got)
{
  std::lock_guard<std::mutex> lock(read_mutex_);
  return TCPSocket::read(buf, buf_len, got);
}

bool URStream::read(uint8_t* buf, size_t buf_len, size_t& total)
{
  std::lock_guard<std::mutex> lock(read_mutex_);
  total = 0;
  skipped_packet_ = false;
  // The producer reads again right after each packet: silence counts from here.
  last_receive_ = Clock::now();

  if (buf_len < HEADER_SIZE)
    return false;
  if (!readFully(buf, HEADER_SIZE, total))
    return false;

  uint32_t be_len;
  std::memcpy(&be_len, buf, HEADER_SIZE);
  const size_t len = be32toh(be_len);

  if (len < HEADER_SIZE)
  {
    // The length counts its own four bytes: nothing after this can be framed,
    // so the connection is dropped and the next connect starts on a packet boundary.
    ROS_ERROR("Packet size %zu is below the %zu bytes of its own length field, dropping the connection to %s:%d", len,
              HEADER_SIZE, host_.c_str(), port_);
    dropConnection();
    counters_.badLength();
    return false;
  }

  if (len > MAX_PACKET_SIZE)
  {
    ROS_ERROR("Packet size %zu is above the %zu bytes of any controller packet, dropping the connection to %s:%d", len,
              MAX_PACKET_SIZE, host_.c_str(), port_);
    dropConnection();
    counters_.badLength();
    return false;
  }

  if (len >= buf_len - HEADER_SIZE)
  {
    if (auto held = oversized_log_.admit())
      ROS_ERROR("Packet size %zd is larger than buffer %zu, discarding.%s", static_cast<ssize_t>(len), buf_len,
                held->c_str());
    // Drain the body so the next read starts at the next length field.
    size_t left = len - HEADER_SIZE;
    while (left > 0)
    {
      size_t chunk = left < buf_len ? left : buf_len;
      size_t ignored = 0;
      if (!readFully(buf, chunk, ignored))
        return false;
      left -= chunk;
    }
    skipped_packet_ = true;
    counters_.oversized();
    return false;
  }

  if (!readFully(buf + HEADER_SIZE, len - HEADER_SIZE, total))
    return false;
  counters_.packet();
  return true;
}
