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

// Adds one to the eventfd's counter, which makes it readable. A failed write can be ignored: the
// counter is then already full, so a wake-up is pending anyway.
void wake(int fd)
{
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}
}  // namespace

// The queue of what is still to be sent, and what that connection lost.
class PortServer::Client : public ListeningServer::Connection
{
public:
  explicit Client(int fd) : Connection(fd), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
  {
  }
  ~Client() override
  {
    if (wake_fd >= 0)
      ::close(wake_fd);
  }
  void end() override
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    wake(wake_fd);
  }

  const int wake_fd;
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
  ScriptAssembler assembler;
};

PortServer::PortServer(std::string address, int port, Hooks hooks)
  : port_(port)
  , hooks_(std::move(hooks))
  , server_(
        "port " + std::to_string(port), std::move(address), port, 16, [this](int fd) { return accepted(fd); },
        [this](ListeningServer::Connection& c) { clientLoop(static_cast<Client&>(c)); },
        [this] { return monotonicNow() >= refuse_until_; })
{
}

PortServer::~PortServer()
{
  stop();
}

bool PortServer::listen(std::string& error)
{
  return server_.listen(error);
}

void PortServer::start()
{
  server_.start();
}

void PortServer::stop()
{
  stopping_ = true;
  server_.stop();
}

std::shared_ptr<ListeningServer::Connection> PortServer::accepted(int fd)
{
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto client = std::make_shared<Client>(fd);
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
  logLine("port " + std::to_string(port_) + ": " + client->peer() + " connected");
  return client;
}

void PortServer::clientLoop(Client& client)
{
  Client* c = &client;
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
      ssize_t n = ::send(c->fd(), c->out.data() + c->out_offset, c->out.size() - c->out_offset,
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
    pollfd p[2] = { { c->fd(), static_cast<short>(POLLIN | (send_wanted ? POLLOUT : 0)), 0 },
                    { c->wake_fd, POLLIN, 0 } };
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
      ssize_t n = ::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT);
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
  ::shutdown(c->fd(), SHUT_RDWR);
  logLine("port " + std::to_string(port_) + ": " + c->peer() + " " + reason);
}

void PortServer::broadcast(const std::string& packet, std::optional<uint64_t> tag)
{
  // A stalled controller produces nothing; nothing piles up to arrive later.
  if (monotonicNow() < stall_until_)
    return;
  // A cut applies to one whole broadcast, so it is taken only when someone gets it.
  const long cut = server_.connections() > 0 ? cut_bytes_.exchange(kNoCut) : kNoCut;
  server_.forEach([&](ListeningServer::Connection& connection) {
    Client* c = &static_cast<Client&>(connection);
    {
      std::lock_guard<std::mutex> client_lock(c->mutex);
      if (c->closing || c->close_when_sent)
        return;
      if (c->out.size() - c->out_offset + packet.size() > kMaxBacklog)
      {
        ++c->dropped;
        return;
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
  });
}

void PortServer::stall(double seconds)
{
  stall_until_ = seconds > 0 ? monotonicNow() + seconds : 0.0;
  // Wakes every client thread: a stall that ends early must not wait out a poll.
  server_.forEach([](ListeningServer::Connection& c) { wake(static_cast<Client&>(c).wake_fd); });
}

void PortServer::cutNextPacket(size_t bytes)
{
  // Replaces a cut that has not been used yet. The next broadcast or greeting to go out takes it,
  // whichever comes first.
  cut_bytes_ = static_cast<long>(bytes);
}

std::vector<PortServer::Delivery> PortServer::deliveries() const
{
  std::vector<Delivery> out;
  server_.forEach([&out](ListeningServer::Connection& connection) {
    Client& c = static_cast<Client&>(connection);
    std::lock_guard<std::mutex> client_lock(c.mutex);
    out.push_back({ c.peer(), c.queued, c.dropped });
  });
  return out;
}

size_t PortServer::dropAll()
{
  return server_.endAll();
}

void PortServer::refuse(double seconds)
{
  refuse_until_ = monotonicNow() + seconds;
  // Wait until the accept loop has closed the listener, so the caller can
  // rely on connections being refused when this returns.
  while (!stopping_ && server_.listening() && monotonicNow() < refuse_until_)
    usleep(2000);
}

size_t PortServer::clients() const
{
  return server_.connections();
}

std::vector<std::string> PortServer::received() const
{
  // One entry per connection in the order they were accepted, kept after the client has gone. The
  // copy is made under the lock because client threads may be appending.
  std::lock_guard<std::mutex> lock(received_mutex_);
  return received_;
}
}  // namespace tessera_sim
