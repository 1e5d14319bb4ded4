// A subscriber of "joint_states" in a process of its own, as any other node
// that listens to the arm: records when each tagged message arrived and
// writes the times to a file when ROS shuts it down (SIGINT). Given a second
// file, it also writes the publish times that the bare publisher's messages
// carry (tagged_times.h).
//
//   joint_states_probe <arrived-file> [<published-file>] [ROS arguments]
//
// It asks for TCP_NODELAY, as latency-sensitive subscribers do, so that the
// publisher's Nagle algorithm does not hold messages back.
#include <cstdio>
#include <vector>

#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include "tagged_times.h"

namespace
{
// Room for more than a long run at 500 Hz, so that no sample waits for an
// allocation.
constexpr size_t RESERVED_SAMPLES = 1 << 20;

std::vector<tessera_bench::TaggedTime> g_received, g_published;

void onJointState(const sensor_msgs::JointState::ConstPtr& msg)
{
  const double now = tessera_bench::monotonicSeconds();
  uint64_t tag = 0;
  if (!tessera_bench::tagOf(*msg, tag) || g_received.size() == RESERVED_SAMPLES)
    return;
  if (g_received.empty())
  {
    std::printf("joint_states_probe receiving\n");
    std::fflush(stdout);
  }
  g_received.push_back({ tag, now });
  g_published.push_back({ tag, msg->effort[tessera_bench::SEND_TIME_JOINT] });
}

bool write(const char* path, const std::vector<tessera_bench::TaggedTime>& times)
{
  if (tessera_bench::writeTaggedTimes(path, times))
    return true;
  std::fprintf(stderr, "joint_states_probe: cannot write %s\n", path);
  return false;
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "joint_states_probe", ros::init_options::AnonymousName);
  if (argc != 2 && argc != 3)
  {
    std::fprintf(stderr, "usage: joint_states_probe <arrived-file> [<published-file>] [ROS arguments]\n");
    return 2;
  }
  g_received.reserve(RESERVED_SAMPLES);
  g_published.reserve(RESERVED_SAMPLES);
  ros::NodeHandle nh;
  ros::Subscriber sub = nh.subscribe("joint_states", 100, onJointState, ros::TransportHints().tcpNoDelay());
  ros::spin();
  bool written = write(argv[1], g_received);
  if (argc == 3)
    written = write(argv[2], g_published) && written;
  return written ? 0 : 1;
}
