/*
 * Starts a rosmaster on a free loopback port, waits until it accepts connections, and only then
 * points this process's ROS environment at it. An attempt that fails is dropped and repeated on a
 * new port, up to five times.
 */
#include "ros_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "loopback.h"

namespace tessera_test
{
namespace
{
// Probes with a real connection that is closed at once; nothing is sent.
bool accepting(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}
}  // namespace

RosMaster::RosMaster()
{
  for (int attempt = 0; attempt < 5 && !process_; ++attempt)
  {
    int port = freePort();
    auto proc = std::make_unique<Process>("rosmaster", std::vector<std::string>{ "--core", "-p", std::to_string(port) },
                                          std::map<std::string, std::string>{ { "ROS_IP", "127.0.0.1" } });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Ends early when rosmaster exits, for instance because its port was taken meanwhile, so the
    // next attempt need not wait 15 s.
    while (std::chrono::steady_clock::now() < deadline && proc->running() && !accepting(port))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An answering port alone is not enough: it could belong to another program while this
    // rosmaster has ended.
    if (proc->running() && accepting(port))
    {
      process_ = std::move(proc);
      uri_ = "http://127.0.0.1:" + std::to_string(port);
    }
  }
  if (!process_)
    throw std::runtime_error("rosmaster did not start");
  setenv("ROS_MASTER_URI", uri_.c_str(), 1);
  setenv("ROS_IP", "127.0.0.1", 1);
  // ROS prefers ROS_HOSTNAME to ROS_IP, so an inherited value would override the address set
  // above.
  unsetenv("ROS_HOSTNAME");
}

RosMaster::~RosMaster()
{
  process_->stop(SIGINT, std::chrono::seconds(5));
}
}  // namespace tessera_test
