#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "log.h"
#include "realtime.h"
#include "record.h"
#include "script.h"

namespace tessera_sim
{
namespace
{
constexpr size_t kMaxBacklog = size_t{ 256 } * 1024;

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

void wake(int fd)
{
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}
}  // namespace

int listeningSocket(const std::string& address, int port, int backlog, std::string& error)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
  {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
  {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The descriptors are closed with the client, never by its thread: until
// reap() has taken the client out of clients_, broadcast() and dropAll() may
// still wake it, and a number closed before that could by then belong to a
// newly accepted connection, which would receive the 8 bytes of the wake-up.
struct PortServer::Client
{
  ~Client()
  {
    if (fd >= 0)
      ::close(fd);
    if (wake_fd >= 0)
      ::close(wake_fd);
  }

  int fd = -1;
  int wake_fd = -1;
  std::string peer;
  size_t received_index = 0;
  std::mutex mutex;
  std::string out;  // bytes still to send, from out_offset on
  size_t out_offset = 0;
  // Tagged packets not yet sent whole: where each ends in `out`, and its tag.
  std::deque<std::pair<size_t, uint64_t>> tags;
  bool closing = false;
  bool close_when_sent = false;  // cut mid-packet: the connection ends once `out` is sent
  uint64_t queued = 0;
  uint64_t dropped = 0;
  std::atomic<bool> done{ false };
  std::thread thread;
  ScriptAssembler assembler;
};

PortServer::PortServer(std::string address, int port, Hooks hooks)
  : address_(std::move(address)), port_(port), hooks_(std::move(hooks))
{
}

PortServer::~PortServer()
{
  stop();
}

bool PortServer::openListener(std::string& error)
{
  int fd = listeningSocket(address_, port_, 16, error);
  if (fd < 0)
    return false;
  listen_fd_ = fd;
  return true;
}

void PortServer::closeListener()
{
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
  listen_fd_ = -1;
}

bool PortServer::listen(std::string& error)
{
  return openListener(error);
}

void PortServer::start()
{
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

void PortServer::stop()
{
  if (stopping_.exchange(true))
    return;
  if (accept_thread_.joinable())
    accept_thread_.join();
  closeListener();
  dropAll();
}

void PortServer::acceptLoop()
{
  while (!stopping_)
  {
    if (monotonicNow() < refuse_until_)
    {
      if (listen_fd_ >= 0)
      {
        closeListener();
        dropAll();
        logLine("port " + std::to_string(port_) + ": refusing connections");
      }
      usleep(10000);
      continue;
    }
    if (listen_fd_ < 0)
    {
      std::string error;
      if (!openListener(error))
      {
        usleep(50000);
        continue;
      }
      logLine("port " + std::to_string(port_) + ": accepting connections again");
    }
    reap(false);
    pollfd p{ listen_fd_, POLLIN, 0 };
    if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
      continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0)
      continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto client = std::make_shared<Client>();
    client->fd = fd;
    client->wake_fd = eventfd(0, EFD_NONBLOCK);
    client->peer = peerName(fd);
    if (hooks_.greeting)
    {
      client->out = hooks_.greeting();
      long cut = client->out.empty() ? kNoCut : cut_bytes_.exchange(kNoCut);
      if (cut != kNoCut)
      {
        client->out.resize(std::min(client->out.size(), static_cast<size_t>(cut)));
        client->close_when_sent = true;
      }
    }
    {
      std::lock_guard<std::mutex> lock(received_mutex_);
      client->received_index = received_.size();
      received_.emplace_back();
    }
    logLine("port " + std::to_string(port_) + ": " + client->peer + " connected");
    std::lock_guard<std::mutex> lock(clients_mutex_);
    clients_.push_back(client);
    client->thread = std::thread([this, client] { clientLoop(client); });
  }
}

void PortServer::clientLoop(const std::shared_ptr<Client>& c)
{
  preferRealtime();
  char buf[4096];
  std::string reason = "closed by the client";
  for (;;)
  {
    bool pending;
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->closing)
      {
        reason = "dropped by the simulator";
        break;
      }
      pending = c->out_offset < c->out.size();
      if (!pending && c->close_when_sent)
      {
        reason = "cut mid-packet by the simulator";
        break;
      }
    }
    const double stall_left = stall_until_ - monotonicNow();
    const bool stalled = stall_left > 0;
    // Send first: new packets go out as soon as they are queued.
    if (pending && !stalled)
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      // Read before the send: a tagged packet's time is when it was written.
      const double send_time = c->tags.empty() ? 0.0 : monotonicNow();
      ssize_t n = ::send(c->fd, c->out.data() + c->out_offset, c->out.size() - c->out_offset,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      {
        reason = std::string("send failed: ") + std::strerror(errno);
        break;
      }
      if (n > 0)
        c->out_offset += static_cast<size_t>(n);
      // Every tag ends within `out`, so all are reported before it is cleared below.
      while (!c->tags.empty() && c->tags.front().first <= c->out_offset)
      {
        hooks_.written(c->tags.front().second, send_time);
        c->tags.pop_front();
      }
      if (c->out_offset == c->out.size())
      {
        c->out.clear();
        c->out_offset = 0;
      }
      pending = c->out_offset < c->out.size();
      if (!pending && c->close_when_sent)
      {
        reason = "cut mid-packet by the simulator";
        break;
      }
    }
    const bool send_wanted = pending && !stalled;
    pollfd p[2] = { { c->fd, static_cast<short>(POLLIN | (send_wanted ? POLLOUT : 0)), 0 }, { c->wake_fd, POLLIN, 0 } };
    const int wait_ms = stalled ? std::min(1000, static_cast<int>(stall_left * 1000) + 1) : 1000;
    if (::poll(p, 2, wait_ms) < 0 && errno != EINTR)
      break;
    if (p[1].revents & POLLIN)
    {
      uint64_t v;
      ssize_t r = ::read(c->wake_fd, &v, sizeof v);
      (void)r;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
    {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        break;
      if (n > 0)
      {
        std::string data(buf, static_cast<size_t>(n));
        {
          std::lock_guard<std::mutex> lock(received_mutex_);
          received_[c->received_index] += data;
        }
        for (const auto& unit : c->assembler.feed(data))
          if (hooks_.script)
            hooks_.script(port_, unit);
      }
    }
  }
  for (const auto& unit : c->assembler.finish())
    if (hooks_.script)
      hooks_.script(port_, unit);
  ::shutdown(c->fd, SHUT_RDWR);
  logLine("port " + std::to_string(port_) + ": " + c->peer + " " + reason);
  c->done = true;
}

void PortServer::reap(bool all)
{
  std::vector<std::shared_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();)
    {
      if (all || (*it)->done)
      {
        finished.push_back(*it);
        it = clients_.erase(it);
      }
      else
        ++it;
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable())
      c->thread.join();
}

void PortServer::broadcast(const std::string& packet, std::optional<uint64_t> tag)
{
  // A stalled controller produces nothing; nothing piles up to arrive later.
  if (monotonicNow() < stall_until_)
    return;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  bool any = false;
  for (auto& c : clients_)
    any = any || !c->done;
  // A cut applies to one whole broadcast, so it is taken only when someone gets it.
  const long cut = any ? cut_bytes_.exchange(kNoCut) : kNoCut;
  for (auto& c : clients_)
  {
    {
      std::lock_guard<std::mutex> client_lock(c->mutex);
      if (c->closing || c->close_when_sent)
        continue;
      if (c->out.size() - c->out_offset + packet.size() > kMaxBacklog)
      {
        ++c->dropped;
        continue;
      }
      ++c->queued;
      if (cut == kNoCut)
      {
        c->out += packet;
        if (tag && hooks_.written)
          c->tags.emplace_back(c->out.size(), *tag);
      }
      else
      {
        // A cut packet is never written whole, so its tag is not recorded.
        c->out += packet.substr(0, std::min(packet.size(), static_cast<size_t>(cut)));
        c->close_when_sent = true;
      }
    }
    wake(c->wake_fd);
  }
}

void PortServer::stall(double seconds)
{
  stall_until_ = seconds > 0 ? monotonicNow() + seconds : 0.0;
  // Wakes every client thread: a stall that ends early must not wait out a poll.
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto& c : clients_)
    if (!c->done)
      wake(c->wake_fd);
}

void PortServer::cutNextPacket(size_t bytes)
{
  cut_bytes_ = static_cast<long>(bytes);
}

std::vector<PortServer::Delivery> PortServer::deliveries() const
{
  std::lock_guard<std::mutex> lock(clients_mutex_);
  std::vector<Delivery> out;
  for (const auto& c : clients_)
  {
    if (c->done)
      continue;
    std::lock_guard<std::mutex> client_lock(c->mutex);
    out.push_back({ c->peer, c->queued, c->dropped });
  }
  return out;
}

size_t PortServer::dropAll()
{
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (auto& c : clients_)
    {
      if (c->done)
        continue;
      {
        std::lock_guard<std::mutex> client_lock(c->mutex);
        c->closing = true;
      }
      wake(c->wake_fd);
      ++n;
    }
  }
  reap(true);
  return n;
}

void PortServer::refuse(double seconds)
{
  refuse_until_ = monotonicNow() + seconds;
  // Wait until the accept loop has closed the listener, so the caller can
  // rely on connections being refused when this returns.
  while (!stopping_ && listen_fd_ >= 0 && monotonicNow() < refuse_until_)
    usleep(2000);
}

size_t PortServer::clients() const
{
  std::lock_guard<std::mutex> lock(clients_mutex_);
  size_t n = 0;
  for (const auto& c : clients_)
    n += c->done ? 0 : 1;
  return n;
}

std::vector<std::string> PortServer::received() const
{
  std::lock_guard<std::mutex> lock(received_mutex_);
  return received_;
}
}  // namespace tessera_sim
