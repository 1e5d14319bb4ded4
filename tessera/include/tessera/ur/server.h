#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/log_throttle.h"
#include "tessera/tcp_socket.h"

// Reverse connections since start-up, for monitoring.
struct ReverseConnectionCounts
{
  uint64_t accepted = 0;  // adopted as the robot connection
  uint64_t refused = 0;   // closed because the peer is neither the robot nor an allowed peer
};

// What the kernel knows of the robot connection's TCP link.
struct LinkState
{
  uint64_t retransmissions = 0;       // segments sent again since the connection began
  uint64_t unacknowledged_bytes = 0;  // written and not yet acknowledged by the robot (sent or not)
};

// The host side of the reverse connection: a TCP server to which the program
// uploaded by a trajectory follower connects back. Holds at most one robot
// connection at a time.
//
// Calling order, per follower: constructor, setRobotHost, setAllowedPeers,
// setAcceptTimeout, setLinkTimeout and bind once (main thread, at start-up);
// then for every trajectory accept, any number of write or readLine calls,
// disconnectClient (all on the trajectory thread). No lock is taken: there is never more than one caller.
class URServer : private TCPSocket
{
public:
  static constexpr std::chrono::milliseconds DEFAULT_ACCEPT_TIMEOUT{ 10000 };
  // How long bind waits for a port that another socket holds. A node
  // started under the name of one that runs makes ROS end the old one, which
  // frees the port a moment later (a few tenths of a second, longer while
  // it ends a goal); a port that stays taken is a setting to change.
  static constexpr std::chrono::milliseconds PORT_WAIT{ 3000 };

  explicit URServer(int port);
  ~URServer() override;

  // Binds to the port on all local interfaces and listens (backlog 1).
  // While another socket holds the port, tries again for up to `port_wait`
  // (saying so once, at warn level). False when the port cannot be bound in
  // that time or ROS shuts down meanwhile, or when already listening.
  bool bind(std::chrono::milliseconds port_wait = PORT_WAIT);

  // Only connections from one of the addresses that `host` resolves to are
  // adopted by accept; any other peer is closed with a warning. Without a
  // call (or with an empty host) any peer is adopted.
  void setRobotHost(const std::string& host);

  // Further peers adopted beside the robot's own addresses: a controller
  // reached through NAT, a VPN or a container network connects back from an
  // address of its own. IPv4 addresses in dotted-decimal form; false (and
  // nothing changed) when one is not.
  bool setAllowedPeers(const std::vector<std::string>& addresses);

  // How long accept waits for the robot. Not positive: the default.
  void setAcceptTimeout(std::chrono::milliseconds timeout);

  // How the robot's connection is used, which decides when a silent one is
  // taken for dead: a stream sends every few milliseconds, so data left
  // unacknowledged for the whole time-out means a dead link; a connection
  // that may sit idle between messages (the low-bandwidth program once it
  // holds every waypoint) is only probed, and one lost probe must not end it.
  enum class LinkUse
  {
    Streaming,
    IdleBetweenMessages
  };

  // How soon an idle robot connection is probed, and how often (keepalive,
  // in whole seconds, at least 1): a pulled cable or a controller that lost
  // power sends no end of stream, and the follower's next write or wait for
  // a line must fail instead of waiting for minutes. A streaming connection
  // fails once data has been unacknowledged for `timeout` (TCP user
  // time-out); one idle between messages when nothing has come back for the
  // probe time plus KEEPALIVE_PROBES probe intervals (6 s for 1 s). Not
  // positive: the system's defaults.
  void setLinkTimeout(std::chrono::milliseconds timeout, LinkUse use);
  static constexpr int KEEPALIVE_PROBES = 5;

  // Waits for the robot's connection and adopts it. False at once while not
  // listening or while a robot connection is held; false after the accept
  // time-out, when the robot address cannot be resolved, or after six failed
  // accept calls. Connections from other peers do not end the wait. With
  // `give_up`, also false (without a log line) soon after it becomes true.
  bool accept(const std::atomic<bool>* give_up = nullptr);

  // Closes every connection that waits to be accepted, without waiting for
  // any, and logs each; returns how many. Before a new program is uploaded,
  // what waits can only come from an earlier program (or a stranger).
  int discardPending();

  // One line from the robot connection into `buffer`, NUL-terminated; the
  // line feed is kept when it fits, the rest of a long line is dropped.
  // False when the robot ended the connection before a line started.
  bool readLine(char* buffer, size_t buf_len);

  // True when a readLine would not block: data, end of stream or an error is
  // waiting, or there is no robot connection. False after `timeout`.
  bool clientReadable(std::chrono::milliseconds timeout);

  // All bytes to the robot connection, or false.
  bool write(const uint8_t* buf, size_t buf_len, size_t& written);
  // How the robot connection failed, as the last write or read that failed
  // found it; None while none has (and after accept).
  enum class LinkEnd
  {
    None,
    ClosedByRobot,  // an orderly end of stream
    ResetByRobot,
    TimedOut,  // data unacknowledged or probes unanswered for the link time-out
    Failed     // another error
  };
  LinkEnd linkEnd() const
  {
    return link_end_;
  }
  // The robot connection's link as the kernel has it now (two system calls:
  // for a modest rate, not for every write). False without a connection.
  bool linkState(LinkState& state) const;

  // How long bytes written to the robot connection have gone without an
  // acknowledgement: the time since the robot last acknowledged any while
  // some are outstanding, zero while none are (or without a connection).
  std::chrono::milliseconds unacknowledgedFor() const;

  // Drops the robot connection, also one the robot has ended, so that the
  // next accept can take a new one. Harmless without a connection.
  void disconnectClient();

  // Local IPv4 address of the listening socket, or "".
  using TCPSocket::getIP;

  // Any thread: counted with relaxed atomics as accept and discardPending
  // take connections.
  ReverseConnectionCounts counts() const;

protected:
  bool open(int socket_fd, struct sockaddr* address, size_t address_len) override;

private:
  // The accepted connection; it can also release a descriptor whose peer has
  // ended the connection, which close leaves alone.
  class RobotConnection : public TCPSocket
  {
  public:
    using TCPSocket::release;
  };

  // The link time-outs on an accepted robot connection.
  void watchLink(int fd) const;
  // Keeps how a read or write failed with `error` (0: end of stream).
  void noteLinkEnd(int error);

  int port_;
  RobotConnection client_;
  std::string robot_host_;
  std::vector<std::string> allowed_peers_;
  std::chrono::milliseconds accept_timeout_;
  std::chrono::milliseconds link_timeout_{ 0 };
  LinkUse link_use_ = LinkUse::Streaming;
  LinkEnd link_end_ = LinkEnd::None;
  std::atomic<uint64_t> accepted_{ 0 };
  std::atomic<uint64_t> refused_{ 0 };
  // A stranger that keeps connecting: one warning a second per peer address.
  LogThrottle refusals_log_;
};
