/*
 * Runs a TCP server whose accept thread polls one IPv4 listening socket and hands each client to a
 * thread of its own. That loop also opens and closes the port as accepting_ says, and each round
 * it lets go of connections whose threads have finished. connections_ is shared under mutex_,
 * while listen_fd_ and stopping_ are atomics; serving threads are joined outside the lock.
 * Stopping goes in a fixed order: accept thread, port, then connections.
 */
#include "listening_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace tessera_sim
{
namespace
{
// An IPv4 peer as text, or "?" when the socket no longer has one, as when the client has already
// reset the connection.
std::string peerName(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return "?";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// IPv4 `address` and `port`, listening, or -1 with `error` set.
int listeningSocket(const std::string& address, int port, int backlog, std::string& error)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only a dotted address passes: inet_pton gives 0 for a host name such as localhost.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
  {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // The accept loop closes and reopens the same port; without this, bind could fail while old
  // connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
  {
    // errno is read before close, which may overwrite it.
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

ListeningServer::Connection::Connection(int fd) : fd_(fd), peer_(peerName(fd))
{
}

ListeningServer::Connection::~Connection()
{
  if (thread_.joinable())
    thread_.join();
  if (fd_ >= 0)
    ::close(fd_);
}

void ListeningServer::Connection::end()
{
  ::shutdown(fd_, SHUT_RDWR);
}

ListeningServer::ListeningServer(std::string name, std::string address, int port, int backlog, Make make, Serve serve,
                                 Accepting accepting)
  : name_(std::move(name))
  , address_(std::move(address))
  , port_(port)
  , backlog_(backlog)
  , make_(std::move(make))
  , serve_(std::move(serve))
  , accepting_(std::move(accepting))
{
}

ListeningServer::~ListeningServer()
{
  stop();
}

bool ListeningServer::openListener(std::string& error)
{
  const int fd = listeningSocket(address_, port_, backlog_, error);
  if (fd < 0)
    return false;
  listen_fd_ = fd;
  return true;
}

void ListeningServer::closeListener()
{
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0)
    ::close(fd);
}

bool ListeningServer::listen(std::string& error)
{
  return openListener(error);
}

void ListeningServer::start()
{
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

void ListeningServer::stop()
{
  // The first call does the work, so the destructor may follow an explicit stop. The accept thread
  // is joined first: after that the loop can no longer reopen the port or add a connection behind
  // endAll.
  if (stopping_.exchange(true))
    return;
  if (accept_thread_.joinable())
    accept_thread_.join();
  closeListener();
  endAll();
}

void ListeningServer::acceptLoop()
{
  bool refusing = false;
  while (!stopping_)
  {
    reap(false);
    if (accepting_ && !accepting_())
    {
      if (!refusing)
      {
        closeListener();
        endAll();
        logLine(name_ + ": refusing connections");
        refusing = true;
      }
      usleep(10000);
      continue;
    }
    // Reached when the server started without listen or after a refusal. A failed open is retried
    // after 50 ms, and refusing stays set so that the return is still logged.
    if (listen_fd_ < 0)
    {
      std::string error;
      if (!openListener(error))
      {
        usleep(50000);
        continue;
      }
      if (refusing)
        logLine(name_ + ": accepting connections again");
    }
    refusing = false;
    pollfd p{ listen_fd_, POLLIN, 0 };
    // The 20 ms limit bounds how long a quiet port delays seeing stopping_, a change in accepting_
    // or a finished connection.
    if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
      continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::shared_ptr<Connection> c = make_(fd);
    // Held until thread_ is assigned, so that endAll on another thread cannot find the connection
    // listed with no thread to join yet.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(c);
    // The thread gets the connection itself, not a share of it: the last
    // share must go on another thread, whose destructor joins this one.
    Connection* raw = c.get();
    raw->thread_ = std::thread([this, raw] {
      serve_(*raw);
      raw->done_ = true;
    });
  }
}

void ListeningServer::reap(bool all)
{
  std::vector<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();)
    {
      if (all || (*it)->done_)
      {
        ended.push_back(*it);
        it = connections_.erase(it);
      }
      else
        ++it;
    }
  }
  // Joined without the lock, which a serving thread may still take on its
  // way out, and before the connections go: a derived connection's members
  // must outlive the thread that serves it.
  for (auto& c : ended)
    if (c->thread_.joinable() && c->thread_.get_id() != std::this_thread::get_id())
      c->thread_.join();
  ended.clear();
}

size_t ListeningServer::endAll()
{
  // The lock ends before reap, which takes the same non-recursive mutex.
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_)
    {
      if (c->done_)
        continue;
      c->end();
      ++n;
    }
  }
  reap(true);
  return n;
}

void ListeningServer::forEach(const std::function<void(Connection&)>& visit) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connections_)
    if (!c->done_)
      visit(*c);
}

size_t ListeningServer::connections() const
{
  size_t n = 0;
  forEach([&n](Connection&) { ++n; });
  return n;
}
}  // namespace tessera_sim
