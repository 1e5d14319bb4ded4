#include "tessera/ur/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <ros/console.h>

#include "tessera/ur/ros_shutdown.h"

namespace
{
constexpr int ACCEPT_ATTEMPTS = 6;
// How soon a wait for the robot notices its reason to give up.
constexpr std::chrono::milliseconds GIVE_UP_POLL{ 20 };

// An IP address without its port, IPv4-mapped IPv6 addresses as IPv4, so
// that a peer seen on a dual-stack listener compares equal to the IPv4
// address of the robot.
struct PeerAddress
{
  int family = AF_UNSPEC;
  uint8_t bytes[16] = {};

  bool operator==(const PeerAddress& other) const
  {
    size_t n = family == AF_INET ? 4 : 16;
    return family == other.family && std::memcmp(bytes, other.bytes, n) == 0;
  }
};

PeerAddress toPeerAddress(const sockaddr* address, uint16_t* port = nullptr)
{
  PeerAddress result;
  if (address->sa_family == AF_INET)
  {
    auto in4 = reinterpret_cast<const sockaddr_in*>(address);
    result.family = AF_INET;
    std::memcpy(result.bytes, &in4->sin_addr, 4);
    if (port)
      *port = ntohs(in4->sin_port);
  }
  else if (address->sa_family == AF_INET6)
  {
    auto in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
    {
      result.family = AF_INET;
      std::memcpy(result.bytes, in6->sin6_addr.s6_addr + 12, 4);
    }
    else
    {
      result.family = AF_INET6;
      std::memcpy(result.bytes, in6->sin6_addr.s6_addr, 16);
    }
    if (port)
      *port = ntohs(in6->sin6_port);
  }
  return result;
}

std::string toText(const PeerAddress& address, uint16_t port)
{
  char buf[INET6_ADDRSTRLEN] = "?";
  if (address.family == AF_INET || address.family == AF_INET6)
    inet_ntop(address.family, address.bytes, buf, sizeof(buf));
  if (address.family == AF_INET6)
    return std::string("[") + buf + "]:" + std::to_string(port);
  return std::string(buf) + ":" + std::to_string(port);
}

bool resolve(const std::string& host, std::vector<PeerAddress>& out)
{
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0)
    return false;
  for (addrinfo* p = result; p != nullptr; p = p->ai_next)
    out.push_back(toPeerAddress(p->ai_addr));
  freeaddrinfo(result);
  return !out.empty();
}
bool isAllowed(const PeerAddress& peer, const std::vector<PeerAddress>& allowed)
{
  return std::find(allowed.begin(), allowed.end(), peer) != allowed.end();
}

// The robot host's addresses, resolved now, and the further peers allowed.
// `resolved` is false when the robot host does not resolve.
std::vector<PeerAddress> allowedPeers(const std::string& robot_host, const std::vector<std::string>& peers,
                                      bool& resolved)
{
  std::vector<PeerAddress> allowed;
  resolved = robot_host.empty() || resolve(robot_host, allowed);
  for (const auto& address : peers)
  {
    PeerAddress peer;
    peer.family = AF_INET;
    inet_pton(AF_INET, address.c_str(), peer.bytes);
    allowed.push_back(peer);
  }
  return allowed;
}

void logRefused(LogThrottle& throttle, const PeerAddress& peer, uint16_t port, const std::string& robot_host)
{
  // Per address, not per connection: a stranger retries from ever new ports.
  if (auto held = throttle.admit(toText(peer, 0)))
    ROS_WARN("Refused a reverse connection from %s: it is not the robot at '%s'%s", toText(peer, port).c_str(),
             robot_host.c_str(), held->c_str());
}

// How often a wait for a port that is taken tries again.
constexpr std::chrono::milliseconds PORT_RETRY{ 100 };
}  // namespace

URServer::URServer(int port) : port_(port), accept_timeout_(DEFAULT_ACCEPT_TIMEOUT)
{
}

URServer::~URServer()
{
  TCPSocket::close();
}

bool URServer::open(int socket_fd, struct sockaddr* address, size_t address_len)
{
  int flag = 1;
  setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(int));
  return ::bind(socket_fd, address, static_cast<socklen_t>(address_len)) == 0;
}

bool URServer::bind(std::chrono::milliseconds port_wait)
{
  const std::string all_interfaces;
  const auto deadline = std::chrono::steady_clock::now() + port_wait;
  bool said = false;
  while (!setup(all_interfaces, port_))
  {
    if (setupError() != std::strerror(EADDRINUSE) || std::chrono::steady_clock::now() >= deadline || rosShuttingDown())
      return false;
    if (!said)
      ROS_WARN("Port %d is in use; waiting up to %.1f s for it to be freed (a node of this name that this one "
               "replaces may still be ending)",
               port_, port_wait.count() / 1000.0);
    said = true;
    std::this_thread::sleep_for(PORT_RETRY);
  }
  if (said)
    ROS_INFO("Port %d is free again", port_);

  int fd = getSocketFD();
  if (::listen(fd, 1) < 0)
    return false;

  // accept runs only after poll reported a pending connection; should that
  // connection vanish in between, a non-blocking accept fails with EAGAIN
  // instead of blocking past the time-out. Accepted sockets do not inherit
  // the flag.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return true;
}

void URServer::setRobotHost(const std::string& host)
{
  robot_host_ = host;
}

bool URServer::setAllowedPeers(const std::vector<std::string>& addresses)
{
  for (const auto& address : addresses)
  {
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
      return false;
  }
  allowed_peers_ = addresses;
  return true;
}

void URServer::setAcceptTimeout(std::chrono::milliseconds timeout)
{
  accept_timeout_ = timeout.count() > 0 ? timeout : DEFAULT_ACCEPT_TIMEOUT;
}

void URServer::setLinkTimeout(std::chrono::milliseconds timeout, LinkUse use)
{
  link_timeout_ = timeout;
  link_use_ = use;
}

void URServer::watchLink(int fd) const
{
  if (link_timeout_.count() <= 0)
    return;
  // The servo follower writes every few milliseconds: unacknowledged data
  // fails the connection after the user time-out. The low-bandwidth
  // program, once it holds every waypoint, sends nothing until it ends (the
  // host's heartbeats go the other way, a few a second, each well within
  // the user time-out below):
  // keepalive probes, one per `link_timeout_` of silence, find such a link
  // gone. With a user time-out set the system gives up once that long has
  // passed since the last byte received and a probe is unanswered, so for
  // an idle link the time-out spans the idle time and every probe: a link
  // that loses a probe or its answer now and then (a lossy wireless hop) is
  // not taken for a dead one, and a dead one is given up after
  // KEEPALIVE_PROBES unanswered probes.
  const int idle = static_cast<int>(std::max<long long>(1, (link_timeout_.count() + 999) / 1000));
  const unsigned int user_timeout = link_use_ == LinkUse::Streaming ?
                                        static_cast<unsigned int>(link_timeout_.count()) :
                                        static_cast<unsigned int>(idle + KEEPALIVE_PROBES * idle) * 1000U;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
  const int on = 1;
  const int count = KEEPALIVE_PROBES;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

bool URServer::accept(const std::atomic<bool>* give_up)
{
  if (getState() != SocketState::Connected || client_.getSocketFD() >= 0)
    return false;

  // Resolved on every call: a host name may change its address between
  // trajectories, and a failed resolution must not disable the server for good.
  bool resolved = false;
  const std::vector<PeerAddress> allowed = allowedPeers(robot_host_, allowed_peers_, resolved);
  if (!resolved)
  {
    ROS_ERROR("Cannot resolve the robot address '%s'; no reverse connection accepted", robot_host_.c_str());
    return false;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + accept_timeout_;
  int failures = 0;
  while (true)
  {
    if (give_up && *give_up)
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      break;
    // With a reason to give up, the wait looks at it between slices.
    if (give_up)
      left = std::min(left, GIVE_UP_POLL);
    pollfd p{ getSocketFD(), POLLIN, 0 };
    int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0)
      continue;  // the deadline check above ends the wait

    sockaddr_storage address;
    socklen_t address_len = sizeof(address);
    int fd = ready > 0 ? ::accept(getSocketFD(), reinterpret_cast<sockaddr*>(&address), &address_len) : -1;
    if (fd == -1)
    {
      if (ready > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        continue;  // the pending connection went away before it was taken
      ROS_ERROR("Accepting socket connection failed. (errno: %d)", errno);
      if (++failures >= ACCEPT_ATTEMPTS)
        return false;
      continue;
    }

    uint16_t peer_port = 0;
    PeerAddress peer = toPeerAddress(reinterpret_cast<sockaddr*>(&address), &peer_port);
    if (!robot_host_.empty() && !isAllowed(peer, allowed))
    {
      logRefused(refusals_log_, peer, peer_port, robot_host_);
      refused_.fetch_add(1, std::memory_order_relaxed);
      ::close(fd);
      continue;
    }

    setOptions(fd);
    watchLink(fd);
    if (!client_.setSocketFD(fd))
      return false;
    link_end_ = LinkEnd::None;
    accepted_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  ROS_WARN("No robot connected back to port %d within %.3f s", port_, accept_timeout_.count() / 1000.0);
  return false;
}

int URServer::discardPending()
{
  if (getState() != SocketState::Connected)
    return 0;
  bool resolved = false;
  const std::vector<PeerAddress> allowed = allowedPeers(robot_host_, allowed_peers_, resolved);
  int closed = 0;
  // The listening socket does not block: accept fails with EAGAIN once the
  // queue is empty.
  while (true)
  {
    sockaddr_storage address;
    socklen_t address_len = sizeof(address);
    int fd = ::accept(getSocketFD(), reinterpret_cast<sockaddr*>(&address), &address_len);
    if (fd < 0)
      return closed;
    ::close(fd);
    ++closed;
    uint16_t peer_port = 0;
    PeerAddress peer = toPeerAddress(reinterpret_cast<sockaddr*>(&address), &peer_port);
    if (robot_host_.empty() || isAllowed(peer, allowed))
      ROS_INFO("Closed a reverse connection from %s left from an earlier program", toText(peer, peer_port).c_str());
    else
    {
      logRefused(refusals_log_, peer, peer_port, robot_host_);
      refused_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

ReverseConnectionCounts URServer::counts() const
{
  ReverseConnectionCounts c;
  c.accepted = accepted_.load(std::memory_order_relaxed);
  c.refused = refused_.load(std::memory_order_relaxed);
  return c;
}

bool URServer::readLine(char* buffer, size_t buf_len)
{
  if (buf_len == 0 || buffer == nullptr)
    return false;

  size_t count = 0;
  while (true)
  {
    char character;
    if (!client_.read(&character))
    {
      noteLinkEnd(client_.receiveError());
      if (count == 0)
        return false;
      break;
    }
    if (count < buf_len - 1)
      buffer[count++] = character;
    if (character == '\n')
      break;
  }
  buffer[count] = '\0';
  return true;
}

bool URServer::clientReadable(std::chrono::milliseconds timeout)
{
  int fd = client_.getSocketFD();
  if (fd < 0 || client_.getState() != SocketState::Connected)
    return true;
  pollfd p{ fd, POLLIN, 0 };
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // An error of poll itself is reported as readable: the read that follows fails.
  return ready != 0;
}

bool URServer::write(const uint8_t* buf, size_t buf_len, size_t& written)
{
  if (client_.write(buf, buf_len, written))
    return true;
  noteLinkEnd(errno);
  return false;
}

void URServer::noteLinkEnd(int error)
{
  // The first failure says why; what fails after it only follows from it.
  if (link_end_ != LinkEnd::None)
    return;
  switch (error)
  {
    case 0:
    case EPIPE:
      link_end_ = LinkEnd::ClosedByRobot;
      break;
    case ECONNRESET:
      link_end_ = LinkEnd::ResetByRobot;
      break;
    case ETIMEDOUT:
      link_end_ = LinkEnd::TimedOut;
      break;
    default:
      link_end_ = LinkEnd::Failed;
      break;
  }
}

bool URServer::linkState(LinkState& state) const
{
  const int fd = client_.getSocketFD();
  if (fd < 0)
    return false;
  tcp_info info{};
  socklen_t length = sizeof(info);
  int queued = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0)
    return false;
  state.retransmissions = info.tcpi_total_retrans;
  state.unacknowledged_bytes = static_cast<uint64_t>(std::max(0, queued));
  return true;
}

std::chrono::milliseconds URServer::unacknowledgedFor() const
{
  const int fd = client_.getSocketFD();
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0)
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

void URServer::disconnectClient()
{
  if (client_.getSocketFD() < 0)
    return;
  client_.release(SocketState::Closed);
}
