#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tessera/log_throttle.h"
#include "tessera/tcp_socket.h"
#include "tessera/ur/stream_counters.h"

// How long a controller connection may take to be made, and to stay silent.
struct LinkTimeouts
{
  // A connect (resolving the name included) that has not succeeded by then
  // fails with "Connection timed out": a controller that is off, or a link
  // that drops packets, answers no SYN, and the system alone would wait for
  // minutes.
  std::chrono::milliseconds connect{ 3000 };
  // A receive that sees no byte for this long fails the read and drops the
  // connection: a pulled cable or a controller that lost power sends no end
  // of stream. A few periods of the slowest stream (state messages at
  // 10 Hz). Not positive: receives wait for ever.
  std::chrono::milliseconds receive{ 1000 };
};

// TCP client connection to one port of the robot controller. Delivers the
// controller's length-prefixed packets one whole packet per read, and sends
// raw bytes (URScript). One lock per direction: the producer thread reads
// while commands are written from other threads.
class URStream : public TCPSocket
{
public:
  URStream(const std::string& host, int port, LinkTimeouts timeouts = LinkTimeouts())
    : host_(host), port_(port), timeouts_(timeouts)
  {
  }

  const std::string& host() const
  {
    return host_;
  }
  int port() const
  {
    return port_;
  }

  // Any thread, one at a time. False at once while still Connected. Waits
  // for the controller to answer within the connect time-out; a disconnect
  // from another thread, a ROS shutdown or `give_up` becoming true ends the
  // wait (and a name resolution in progress) within 100 ms. A `give_up`
  // already true when the call begins makes no attempt at all, so a stop
  // that sets it before disconnecting is never lost.
  bool connect(const std::atomic<bool>* give_up = nullptr);

  // Whether the last connect attempt failed (setupError() says why); false
  // after a successful one and before the first.
  bool lastConnectFailed() const
  {
    return last_connect_failed_;
  }

  // Any thread, for monitoring: why the last connect attempt failed (empty
  // after a success and before the first attempt), and how many attempts
  // have failed so far.
  std::string lastConnectError() const;
  uint64_t failedConnects() const
  {
    return failed_connects_.load(std::memory_order_relaxed);
  }

  // How many connections have been made so far; one more with every
  // successful connect. Any thread.
  uint64_t connections() const
  {
    return counters_.snapshot().connections;
  }

  // Any thread; wakes a read or a connect in progress, which then fails.
  // Logs "Disconnecting from host:port" when it ends a connection.
  void disconnect();

  // True exactly when this side closed the connection.
  bool closed() const
  {
    return getState() == SocketState::Closed;
  }

  // Reader thread. One packet, length field included, into `buf`; `total` is its length.
  bool read(uint8_t* buf, size_t buf_len, size_t& total);

  // Reader thread. Whatever has arrived, up to `buf_len` bytes (waiting for
  // at least one): for a port that speaks in lines rather than packets, the
  // dashboard's. False on end of stream or a receive error.
  bool readSome(uint8_t* buf, size_t buf_len, size_t& got);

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
  // IPv4 only (the robot programs connect back to an IPv4 address of this
  // host), within the connect time-out and interruptible.
  bool resolveAddresses(const std::string& host, int port, struct addrinfo** result, std::string& error) override;
  bool open(int socket_fd, struct sockaddr* address, size_t address_len) override;

private:
  using Clock = std::chrono::steady_clock;

  // Receives exactly `len` bytes into `buf`, re-applying the latency options
  // after every receive. A receive error or a silent link is logged and
  // drops the connection.
  bool readFully(uint8_t* buf, size_t len, size_t& total);
  // Why a connect in progress should end now, or nullptr.
  const char* giveUpReason() const;

  std::string host_;
  int port_;
  const LinkTimeouts timeouts_;
  std::mutex write_mutex_;
  std::mutex read_mutex_;
  std::atomic<bool> connect_interrupted_{ false };
  // Set for the duration of a connect: its caller's reason to give up, and
  // when the attempt times out.
  const std::atomic<bool>* give_up_ = nullptr;
  Clock::time_point connect_deadline_;
  std::atomic<bool> last_connect_failed_{ false };
  std::atomic<uint64_t> failed_connects_{ 0 };
  mutable std::mutex error_mutex_;
  std::string last_connect_error_;  // guarded by error_mutex_
  // Reader thread: when the last byte arrived (or the connection was made).
  Clock::time_point last_receive_;
  bool skipped_packet_ = false;
  // Reader thread: a controller that sends oversized packets sends them often.
  LogThrottle oversized_log_;
  StreamCounters counters_;
};

// Told which stream a wait at start-up is on (a connection attempt, a first
// packet), so that monitoring can say what the node waits for; nullptr when
// that wait has ended. The stream outlives the call with it.
using StreamWatch = std::function<void(const URStream*)>;

// The controller's client ports. The primary port sends the version message
// first (read once, by the factory), the secondary port state messages, the
// realtime port realtime packets; each takes URScript.
constexpr int UR_PRIMARY_PORT = 30001;
constexpr int UR_SECONDARY_PORT = 30002;
constexpr int UR_RT_PORT = 30003;
