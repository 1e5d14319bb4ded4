#include "tessera/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ros/console.h>

TCPSocket::TCPSocket() : socket_fd_(-1), state_(SocketState::Invalid)
{
}

template <typename Use>
auto TCPSocket::withDescriptor(Use use) const
{
  std::shared_lock<std::shared_mutex> in_use(descriptor_mutex_);
  return use(socket_fd_.load());
}

TCPSocket::~TCPSocket()
{
  close();
  // A connection that the peer ended still holds its descriptor.
  closeDescriptor();
}

void TCPSocket::setOptions(int socket_fd)
{
  int flag = 1;
  setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(int));
  setsockopt(socket_fd, IPPROTO_TCP, TCP_QUICKACK, &flag, sizeof(int));
}

bool TCPSocket::open(int socket_fd, struct sockaddr* address, size_t address_len)
{
  (void)socket_fd;
  (void)address;
  (void)address_len;
  return false;
}

bool TCPSocket::resolveAddresses(const std::string& host, int port, struct addrinfo** result, std::string& error)
{
  const char* name = host.empty() ? nullptr : host.c_str();
  std::string service = std::to_string(port);

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;

  const int res = getaddrinfo(name, service.c_str(), &hints, result);
  if (res != 0)
  {
    error = res == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(res);
    return false;
  }
  return true;
}

bool TCPSocket::setup(const std::string& host, int port)
{
  if (state_ == SocketState::Connected)
    return false;

  // A passive socket (a server) binds every local address.
  const char* shown = host.empty() ? "*" : host.c_str();
  // A caller that retries for as long as the peer is away logs the first
  // attempt of an outage and its failure, then a reminder now and then.
  if (auto held = setup_log_.admit("setting up"))
    ROS_INFO("Setting up connection: %s:%d%s", shown, port, held->c_str());
  setup_error_.clear();
  setup_given_up_ = false;

  struct addrinfo* result = nullptr;
  std::string error;
  if (!resolveAddresses(host, port, &result, error))
  {
    setup_error_ = error;
    if (setup_given_up_)
      ROS_INFO("Connection setup for %s:%d given up: %s", shown, port, error.c_str());
    else if (auto held = setup_log_.admit("resolving: " + error))
      ROS_ERROR("Failed to get address for %s:%d: %s%s", shown, port, error.c_str(), held->c_str());
    return false;
  }

  // The descriptor of a connection that the peer ended is still ours.
  closeDescriptor();

  bool connected = false;
  for (struct addrinfo* p = result; p != nullptr; p = p->ai_next)
  {
    setup_error_.clear();
    int fd = ::socket(p->ai_family, p->ai_socktype, p->ai_protocol);
    socket_fd_ = fd;
    if (fd != -1 && open(fd, p->ai_addr, p->ai_addrlen))
    {
      connected = true;
      break;
    }
    if (setup_error_.empty())
      setup_error_ = std::strerror(errno);
    closeDescriptor();
    if (setup_given_up_)
      break;
  }

  freeaddrinfo(result);

  if (!connected)
  {
    state_ = SocketState::Invalid;
    if (setup_error_.empty())
      setup_error_ = "no address to try";
    if (setup_given_up_)
      ROS_INFO("Connection setup for %s:%d given up: %s", shown, port, setup_error_.c_str());
    else if (auto held = setup_log_.admit("failed: " + setup_error_))
      ROS_ERROR("Connection setup failed for %s:%d: %s%s", shown, port, setup_error_.c_str(), held->c_str());
    return false;
  }

  setup_error_.clear();
  setOptions(socket_fd_);
  state_ = SocketState::Connected;
  // The outage, if there was one, is over: the next one is told from its start.
  setup_log_.reset();
  ROS_INFO("Connection established for %s:%d", shown, port);
  return true;
}

bool TCPSocket::setSocketFD(int socket_fd)
{
  if (state_ == SocketState::Connected)
    return false;
  closeDescriptor();
  socket_fd_ = socket_fd;
  state_ = SocketState::Connected;
  return true;
}

void TCPSocket::reapplyOptions()
{
  withDescriptor([this](int fd) {
    if (fd >= 0)
      setOptions(fd);
    return 0;
  });
}

std::string TCPSocket::getIP() const
{
  sockaddr_in name;
  socklen_t len = sizeof(name);
  if (withDescriptor([&](int fd) { return getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len); }) < 0)
  {
    ROS_ERROR("Could not get local IP");
    return std::string();
  }

  char buf[128];
  if (name.sin_family != AF_INET || inet_ntop(AF_INET, &name.sin_addr, buf, sizeof(buf)) == nullptr)
  {
    ROS_ERROR("Could not get local IP");
    return std::string();
  }
  return std::string(buf);
}

bool TCPSocket::read(char* character)
{
  size_t read_chars = 0;
  return read(reinterpret_cast<uint8_t*>(character), 1, read_chars);
}

bool TCPSocket::read(uint8_t* buf, size_t buf_len, size_t& read)
{
  read = 0;
  if (state_ != SocketState::Connected)
    return false;

  receive_error_ = 0;
  const ssize_t res = withDescriptor([&](int fd) {
    const ssize_t n = ::recv(fd, buf, buf_len, 0);
    // Taken at once: releasing the lock may call into the system again.
    if (n < 0)
      receive_error_ = errno;
    return n;
  });
  if (res == 0)
  {
    // Only a connection that is still ours becomes Disconnected; a close from
    // another thread (which is what woke this recv) stays Closed.
    SocketState expected = SocketState::Connected;
    state_.compare_exchange_strong(expected, SocketState::Disconnected);
    return false;
  }
  if (res < 0)
    return false;

  read = static_cast<size_t>(res);
  return true;
}

bool TCPSocket::write(const uint8_t* buf, size_t buf_len, size_t& written)
{
  written = 0;
  if (state_ != SocketState::Connected)
    return false;

  return withDescriptor([&](int fd) {
    while (written < buf_len)
    {
      // MSG_NOSIGNAL: a peer that went away must fail the send, not kill the process.
      ssize_t sent = ::send(fd, buf + written, buf_len - written, MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      written += static_cast<size_t>(sent);
    }
    return true;
  });
}

void TCPSocket::close()
{
  if (state_ != SocketState::Connected)
    return;
  state_ = SocketState::Closed;
  closeDescriptor();
}

bool TCPSocket::dropConnection()
{
  SocketState expected = SocketState::Connected;
  if (!state_.compare_exchange_strong(expected, SocketState::Disconnected))
    return false;
  closeDescriptor();
  return true;
}

void TCPSocket::release(SocketState state)
{
  state_ = state;
  closeDescriptor();
}

void TCPSocket::closeDescriptor()
{
  int fd = socket_fd_.exchange(-1);
  if (fd < 0)
    return;
  // shutdown first: it wakes a reader blocked in recv on another thread
  // (and a writer blocked in send), which close alone does not.
  ::shutdown(fd, SHUT_RDWR);
  // Then wait for whoever took the number before the exchange to leave its
  // call; only then may the system hand the number out again.
  std::unique_lock<std::shared_mutex> no_user(descriptor_mutex_);
  ::close(fd);
}
