#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace tessera_test
{
// A robot program's end of the reverse connection: a client socket bound to
// a chosen 127.0.0.x source address, so the server sees the peer the test
// picked. Connects at construction.
class RobotEnd
{
public:
  explicit RobotEnd(int port, const std::string& source = "127.0.0.1")
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    socklen_t len = sizeof(src);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&src), &len);
    port_ = ntohs(src.sin_port);

    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0;
  }
  ~RobotEnd()
  {
    close();
  }
  RobotEnd(const RobotEnd&) = delete;
  RobotEnd& operator=(const RobotEnd&) = delete;

  bool connected() const
  {
    return connected_;
  }
  int localPort() const
  {
    return port_;
  }
  bool send(const std::string& text)
  {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything that arrives until `quiet` passes without data or the server closes.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(100))
  {
    std::string out;
    pollfd p{ fd_, POLLIN, 0 };
    while (poll(&p, 1, static_cast<int>(quiet.count())) > 0)
    {
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0)
        break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Exactly n bytes; false on time-out or when the server closes first.
  bool receiveExactly(std::string& out, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
  {
    out.clear();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n)
    {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ fd_, POLLIN, 0 };
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char buf[4096];
      ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0)
        return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  // True once the server has closed its end (pending data is read and dropped).
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(2))
  {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ fd_, POLLIN, 0 };
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char buf[4096];
      if (recv(fd_, buf, sizeof(buf), 0) <= 0)
        return true;
    }
  }
  void close()
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  int port_ = 0;
  bool connected_ = false;
};
}  // namespace tessera_test
