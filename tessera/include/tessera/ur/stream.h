#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tessera/tcp_socket.h"
#include "tessera/ur/stream_counters.h"

// TCP client connection to one port of the robot controller. Delivers the
// controller's length-prefixed packets one whole packet per read, and sends
// raw bytes (URScript). One lock per direction: the producer thread reads
// while commands are written from other threads.
class URStream : public TCPSocket
{
public:
  URStream(const std::string& host, int port) : host_(host), port_(port)
  {
  }

  // Any thread. False at once while still Connected. Waits for the controller
  // to answer; a disconnect from another thread or a ROS shutdown ends the wait.
  bool connect();

  // Any thread; wakes a read or a connect in progress, which then fails. Logs
  // whatever the state.
  void disconnect();

  // True exactly when this side closed the connection.
  bool closed() const
  {
    return getState() == SocketState::Closed;
  }

  // Reader thread. One packet, length field included, into `buf`; `total` is its length.
  bool read(uint8_t* buf, size_t buf_len, size_t& total);

  // Reader thread. True when the last read failed only because its packet
  // was too long for the buffer: that packet was skipped whole, the
  // connection stays up and the next read starts at the packet after it.
  bool skippedPacket() const
  {
    return skipped_packet_;
  }

  // Any thread. All bytes or false.
  bool write(const uint8_t* buf, size_t buf_len, size_t& written);

  // Any thread: packets, connections and framing faults seen so far.
  const StreamCounters& counters() const
  {
    return counters_;
  }

protected:
  bool open(int socket_fd, struct sockaddr* address, size_t address_len) override;

private:
  // Receives exactly `len` bytes into `buf`, re-applying the latency options after every receive.
  bool readFully(uint8_t* buf, size_t len, size_t& total);

  std::string host_;
  int port_;
  std::mutex write_mutex_;
  std::mutex read_mutex_;
  std::atomic<bool> connect_interrupted_{ false };
  bool skipped_packet_ = false;
  StreamCounters counters_;
};
