// Builds one trajectory component the way the node does at start-up and
// exits 0, unless the component ends the process itself. For tests of those
// start-up exits.
//
//   traj_probe servo <reverse port> <version_3: 0|1>
//   traj_probe lowbandwidth <reverse port> <version_3: 0|1>
//   traj_probe joints [name ...]
#include <ros/ros.h>

#include <string>
#include <vector>

#include "tessera/ros/action_server.h"
#include "tessera/ros/lowbandwidth_trajectory_follower.h"
#include "tessera/ros/trajectory_follower.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/stream.h"

namespace
{
class IdleFollower : public ActionTrajectoryFollowerInterface
{
public:
  bool start() override
  {
    return false;
  }
  bool execute(std::vector<TrajectoryPoint>&, std::atomic<bool>&) override
  {
    return false;
  }
  void stop() override
  {
  }
};
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "traj_probe", ros::init_options::NoSigintHandler);
  if (argc < 2)
    return 2;
  const std::string kind = argv[1];
  URStream stream("127.0.0.1", 1);
  URCommander_V3_3 commander(stream);

  if ((kind == "servo" || kind == "lowbandwidth") && argc == 4)
  {
    const int port = std::stoi(argv[2]);
    const bool version_3 = std::string(argv[3]) == "1";
    if (kind == "servo")
      TrajectoryFollower follower(commander, "127.0.0.1", port, version_3);
    else
      LowBandwidthTrajectoryFollower follower(commander, "127.0.0.1", port, version_3);
    return 0;
  }
  if (kind == "joints")
  {
    IdleFollower follower;
    StreamFreshness freshness;
    ActionServer server(follower, std::vector<std::string>(argv + 2, argv + argc), TrajectoryLimits(), freshness);
    return 0;
  }
  return 2;
}
