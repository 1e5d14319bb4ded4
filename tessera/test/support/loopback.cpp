#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace tessera_test
{
namespace
{
bool canBind(const std::string& address, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}
}  // namespace

std::string freeLoopbackAddress()
{
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> b(1, 254), c(1, 254);
  for (int attempt = 0; attempt < 200; ++attempt)
  {
    std::string address = "127.0." + std::to_string(b(gen)) + "." + std::to_string(c(gen));
    if (canBind(address, 30001) && canBind(address, 30002) && canBind(address, 30003))
      return address;
  }
  throw std::runtime_error("no free loopback address for the controller ports");
}

int freePort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
  {
    close(fd);
    throw std::runtime_error("cannot bind an ephemeral port");
  }
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int connectTo(const std::string& address, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace tessera_test
