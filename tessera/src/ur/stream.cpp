#include "tessera/ur/stream.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <ros/console.h>
#include <ros/init.h>

namespace
{
constexpr size_t HEADER_SIZE = sizeof(uint32_t);

// No controller packet comes near this size. A length field above it is not
// a packet too long for the buffer but bytes read out of step (noise, a
// torn stream): draining that many bytes would swallow the stream that
// follows for hours, so the connection is dropped like any other lost framing.
constexpr size_t MAX_PACKET_SIZE = 64 * 1024;

// Slice in which a pending connect looks for a reason to give up.
constexpr int CONNECT_POLL_MS = 100;

bool rosShuttingDown()
{
  return ros::isInitialized() && !ros::ok();
}
}  // namespace

bool URStream::connect()
{
  connect_interrupted_ = false;
  if (!setup(host_, port_))
    return false;
  counters_.connected();
  return true;
}

bool URStream::open(int socket_fd, struct sockaddr* address, size_t address_len)
{
  // The connect has no time-out, but a controller that does not answer
  // (powered off, cable out: the SYN is never answered) must not keep a
  // disconnect or a ROS shutdown waiting for minutes. So the connect runs
  // non-blocking and is polled in slices.
  const int flags = fcntl(socket_fd, F_GETFL, 0);
  fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(socket_fd, address, static_cast<socklen_t>(address_len)) == 0;
  if (!connected && errno == EINPROGRESS)
  {
    while (!connect_interrupted_ && !rosShuttingDown())
    {
      pollfd p{ socket_fd, POLLOUT, 0 };
      int ready = ::poll(&p, 1, CONNECT_POLL_MS);
      if (ready < 0 && errno != EINTR)
        break;
      if (ready > 0)
      {
        int error = 0;
        socklen_t len = sizeof(error);
        connected = getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        break;
      }
    }
  }
  fcntl(socket_fd, F_SETFL, flags);
  return connected;
}

void URStream::disconnect()
{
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
      return false;
    reapplyOptions();
    got += read;
    total += read;
  }
  return true;
}

bool URStream::read(uint8_t* buf, size_t buf_len, size_t& total)
{
  std::lock_guard<std::mutex> lock(read_mutex_);
  total = 0;
  skipped_packet_ = false;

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
    ROS_ERROR("Packet size %zu is below the %zu bytes of its own length field, dropping the connection to %s:%d",
              len, HEADER_SIZE, host_.c_str(), port_);
    release(SocketState::Disconnected);
    counters_.badLength();
    return false;
  }

  if (len > MAX_PACKET_SIZE)
  {
    ROS_ERROR("Packet size %zu is above the %zu bytes of any controller packet, dropping the connection to %s:%d",
              len, MAX_PACKET_SIZE, host_.c_str(), port_);
    release(SocketState::Disconnected);
    counters_.badLength();
    return false;
  }

  if (len >= buf_len - HEADER_SIZE)
  {
    ROS_ERROR("Packet size %zd is larger than buffer %zu, discarding.", static_cast<ssize_t>(len), buf_len);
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
