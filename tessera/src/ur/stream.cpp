#include "tessera/ur/stream.h"

#include <endian.h>
#include <sys/socket.h>

#include <cstring>

#include <ros/console.h>

namespace
{
constexpr size_t HEADER_SIZE = sizeof(uint32_t);
}

bool URStream::open(int socket_fd, struct sockaddr* address, size_t address_len)
{
  return ::connect(socket_fd, address, static_cast<socklen_t>(address_len)) == 0;
}

void URStream::disconnect()
{
  ROS_INFO("Disconnecting from %s:%d", host_.c_str(), port_);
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
    setOptions(getSocketFD());
    got += read;
    total += read;
  }
  return true;
}

bool URStream::read(uint8_t* buf, size_t buf_len, size_t& total)
{
  std::lock_guard<std::mutex> lock(read_mutex_);
  total = 0;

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
    return false;
  }

  return readFully(buf + HEADER_SIZE, len - HEADER_SIZE, total);
}
