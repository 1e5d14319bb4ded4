#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace tessera_test
{
// A private rosmaster on a free loopback port, stopped by its PID when this
// object goes. Sets ROS_MASTER_URI and ROS_IP for this process (and so for
// the processes it starts afterwards).
class RosMaster
{
public:
  RosMaster();
  ~RosMaster();

  const std::string& uri() const
  {
    return uri_;
  }

private:
  std::unique_ptr<Process> process_;
  std::string uri_;
};
}  // namespace tessera_test
