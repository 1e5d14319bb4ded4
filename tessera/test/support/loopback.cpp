#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    if (canBind(address, 30001) && canBind(address, 30002) && canBind(address, 30003) && canBind(address, 29999))
      return address;
  }
  throw std::runtime_error("no free loopback address for the controller ports");
}

namespace
{
// The first port the system hands out to outgoing connections and port-0
// binds (ip_local_port_range).
int firstEphemeralPort()
{
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
  {
    if (std::fscanf(f, "%d %d", &low, &high) != 2)
      low = 32768;
    std::fclose(f);
  }
  return low;
}
}  // namespace

std::string freeLoopbackAddressOtherThan(const std::string& other)
{
  std::string address = freeLoopbackAddress();
  while (address == other)
    address = freeLoopbackAddress();
  return address;
}

int freePort()
{
  // Below the ephemeral range: a port the system picked would be free now
  // but could go to any process's next outgoing connection (a ROS
  // connection, another test run's client) before the test binds it.
  const int high = firstEphemeralPort() - 1;
  const int low = std::min(20000, high / 2);
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 500; ++attempt)
  {
    int port = pick(gen);
    if (canBind("0.0.0.0", port))
      return port;
  }
  throw std::runtime_error("no free port between " + std::to_string(low) + " and " + std::to_string(high));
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
