// The floor of the node's realtime publishing: a bare roscpp process that
// publishes, at a fixed rate, the messages the node sends per realtime
// packet (a JointState, a WrenchStamped, a TwistStamped, one tf transform and
// six Temperature messages), with nothing else to do. Each JointState is
// tagged and carries the time of its publish (tagged_times.h).
//
//   bare_state_publisher <hz> [ROS arguments]
//
// Started in a namespace of its own, its topics (tf included) do not mix
// with the node's.
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <tf2_msgs/TFMessage.h>

#include "tagged_times.h"

namespace
{
// Names and frames as long as the node's defaults, so every message has the
// size of the node's.
const std::array<std::string, 6> JOINT_NAMES = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                                 "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };
const std::string BASE_FRAME = "base_link";
const std::string TOOL_FRAME = "tool0_controller";

struct Publishers
{
  ros::Publisher joints, wrench, tool, temperature, tf;
};

// One period's messages, built afresh as a ROS node builds them.
void publishAll(Publishers& pubs, uint64_t tag, double send_time)
{
  const ros::Time stamp = ros::Time::now();

  sensor_msgs::JointState joints;
  joints.header.stamp = stamp;
  joints.name.assign(JOINT_NAMES.begin(), JOINT_NAMES.end());
  joints.position.assign(6, 0.25);
  joints.velocity.assign(6, 0.0);
  joints.effort.assign(6, 1.5);
  joints.effort[tessera_bench::TAG_JOINT] = static_cast<double>(tag);
  joints.effort[tessera_bench::SEND_TIME_JOINT] = send_time;
  pubs.joints.publish(joints);

  geometry_msgs::WrenchStamped wrench;
  wrench.header.stamp = stamp;
  wrench.wrench.force.z = -2.0;
  pubs.wrench.publish(wrench);

  geometry_msgs::TwistStamped tool;
  tool.header.stamp = stamp;
  tool.header.frame_id = BASE_FRAME;
  pubs.tool.publish(tool);

  tf2_msgs::TFMessage tf;
  tf.transforms.resize(1);
  tf.transforms[0].header.stamp = stamp;
  tf.transforms[0].header.frame_id = BASE_FRAME;
  tf.transforms[0].child_frame_id = TOOL_FRAME;
  tf.transforms[0].transform.translation.z = 0.5;
  tf.transforms[0].transform.rotation.w = 1.0;
  pubs.tf.publish(tf);

  for (const auto& name : JOINT_NAMES)
  {
    sensor_msgs::Temperature temperature;
    temperature.header.stamp = stamp;
    temperature.header.frame_id = name;
    temperature.temperature = 31.25;
    pubs.temperature.publish(temperature);
  }
}

timespec toTimespec(double seconds)
{
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  return ts;
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "bare_state_publisher");
  const double hz = argc == 2 ? std::atof(argv[1]) : 0.0;
  if (hz <= 0.0)
  {
    std::fprintf(stderr, "usage: bare_state_publisher <hz> [ROS arguments]\n");
    return 2;
  }
  ros::NodeHandle nh;
  Publishers pubs{ nh.advertise<sensor_msgs::JointState>("joint_states", 1),
                   nh.advertise<geometry_msgs::WrenchStamped>("wrench", 1),
                   nh.advertise<geometry_msgs::TwistStamped>("tool_velocity", 1),
                   nh.advertise<sensor_msgs::Temperature>("joint_temperature", JOINT_NAMES.size()),
                   nh.advertise<tf2_msgs::TFMessage>("tf", 1) };

  const double period = 1.0 / hz;
  double next = tessera_bench::monotonicSeconds();
  uint64_t tag = 0;
  // Absolute deadlines, like a controller's clock: a late period does not
  // shift the ones after it.
  while (ros::ok())
  {
    next += period;
    const timespec deadline = toTimespec(next);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    publishAll(pubs, ++tag, tessera_bench::monotonicSeconds());
  }
  return 0;
}
