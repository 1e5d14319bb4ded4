// The corvid executable under sustained load: a realtime stream at 1 kHz for
// a minute, and set_io called 100 times a second.
#include <gtest/gtest.h>

#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <ur_msgs/SetIO.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "corvid_node.h"
#include "inbox.h"
#include "node_watch.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_e2e::flowing;
using tessera_test::Inbox;
using tessera_test::SimDelivery;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::waitFor;

namespace
{
using Clock = std::chrono::steady_clock;

// Every line that tells of a packet lost or a stream interrupted.
const std::vector<std::string> LOSS_LINES = { "Pipeline producer overflowed!", "Failed to read from stream",
                                              "Packet size", "Shutting down on stopped pipeline" };

SimulatorOptions realtimeAt(int hz)
{
  SimulatorOptions options;
  options.rt_hz = hz;
  return options;
}

// The one open connection of the port: the node's stream.
::testing::AssertionResult nodeConnection(Simulator& sim, int port, SimDelivery& out)
{
  std::vector<SimDelivery> open;
  if (!waitFor(
          [&] {
            open = sim.deliveries(port);
            return open.size() == 1;
          },
          "the node's stream alone on port " + std::to_string(port)))
    return ::testing::AssertionFailure() << open.size() << " connections on port " << port;
  out = open.front();
  return ::testing::AssertionSuccess();
}
}  // namespace

// No packet is lost, proven link by link: the simulator queued every packet
// for the node's one connection and lost none to a full backlog (the node
// read fast enough that its socket never filled); TCP then delivers every
// byte; the node read them as whole packets, since it never failed a read,
// dropped a packet or reconnected; its parser took each, or the pipeline
// would have ended the node; and the pipeline handed each to the publisher,
// since it reports every packet that does not fit its queue. What a ROS
// subscriber receives is printed, not judged: a publisher with a queue of
// one may drop for a subscriber that is late, by design.
//
// Keeping up with 1 kHz is a matter of speed, which only the plain build can
// show: a sanitizer build runs the node kTimeScale times slower, and on a busy
// machine its consumer thread falls more than a queue's worth of packets
// behind. There the stream runs at 1 kHz / kTimeScale for the same minute,
// which still takes every packet through every link of the chain while the
// sanitizer watches, and still loses none.
TEST(RealtimeLoad, OneMinuteAt1kHzWithoutALostPacket)
{
  constexpr int kHz = 1000 / tessera_test::kTimeScale;
  Simulator sim(realtimeAt(kHz));
  CorvidNode corvid(sim.address());
  Inbox<sensor_msgs::JointState> joints{ "joint_states", 100000 };
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(flowing(joints, 100, "joint_states"));

  SimDelivery first;
  ASSERT_TRUE(nodeConnection(sim, Simulator::kRealtimePort, first));
  const size_t connections = sim.received(Simulator::kRealtimePort).size();
  joints.clear();

  const uint64_t minute = 60 * kHz;
  std::vector<SimDelivery> open;
  const auto start = Clock::now();
  ASSERT_TRUE(waitFor(
      [&] {
        open = sim.deliveries(Simulator::kRealtimePort);
        return open.size() != 1 || open.front().queued - first.queued >= minute;
      },
      "a minute of realtime packets at " + std::to_string(kHz) + " Hz", 120s));
  const size_t published = joints.size();
  ASSERT_EQ(open.size(), 1u) << "the node's realtime connection ended\n" << corvid.output();
  const SimDelivery last = open.front();

  EXPECT_EQ(last.peer, first.peer) << "the node kept its one connection";
  EXPECT_EQ(sim.received(Simulator::kRealtimePort).size(), connections) << "and never reconnected";
  EXPECT_GE(last.queued - first.queued, minute);
  EXPECT_EQ(last.dropped, 0u) << "the node fell behind the stream: " << last.dropped << " packets lost";
  for (const auto& line : LOSS_LINES)
    EXPECT_EQ(corvid.process().countInOutput(line), 0u) << "'" << line << "'\n" << corvid.output();
  EXPECT_TRUE(corvid.process().running());
  std::cout << "realtime packets sent to the node: " << last.queued - first.queued << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms; joint_states received by one subscriber: " << published << std::endl;
}

// Every call is answered with success, and every command reaches the
// controller, in the order of the calls.
TEST(ServiceLoad, SetIo100TimesASecondFor10s)
{
  Simulator sim;
  CorvidNode corvid(sim.address());
  ASSERT_TRUE(corvid.started());
  ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/set_io", false); }, "corvid/set_io"));
  ros::NodeHandle nh;
  ros::ServiceClient set_io = nh.serviceClient<ur_msgs::SetIO>("corvid/set_io", true);
  sim.clear();

  constexpr int kCalls = 1000;
  constexpr auto kPeriod = 10ms;
  std::vector<std::string> expected;
  int answered = 0, succeeded = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i)
  {
    // Paced calls, not a wait for something to happen.
    std::this_thread::sleep_until(start + kPeriod * i);
    ur_msgs::SetIO srv;
    srv.request.fun = ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT;
    srv.request.pin = static_cast<int8_t>(i % 8);
    srv.request.state = static_cast<float>((i / 8) % 2);
    if (set_io.call(srv))
    {
      ++answered;
      succeeded += srv.response.success ? 1 : 0;
    }
    expected.push_back("set_standard_digital_out(" + std::to_string(i % 8) + "," + ((i / 8) % 2 ? "True" : "False") +
                       ")");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(succeeded, kCalls);

  std::vector<std::string> arrived;
  ASSERT_TRUE(waitFor(
      [&] {
        arrived = sim.scriptTexts(Simulator::kSecondaryPort);
        return arrived.size() >= kCalls;
      },
      "every command at the controller"))
      << arrived.size() << " of " << kCalls;
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i)
    ASSERT_NE(arrived[i].find(expected[i]), std::string::npos) << "command " << i << ": " << arrived[i];
  EXPECT_TRUE(corvid.process().running());
  std::cout << kCalls << " set_io calls in " << took.count() << " ms" << std::endl;
}
