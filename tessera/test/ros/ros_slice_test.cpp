// The ROS-facing components wired as the node wires them, through the real
// pipelines, producers and version factory, to a simulated controller; read
// through real subscribers, a real tf listener and real service clients.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <std_msgs/String.h>
#include <std_srvs/Empty.h>
#include <tf/transform_listener.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>

#include "inbox.h"
#include "log_capture.h"
#include "simulator.h"
#include "tessera/pipeline.h"
#include "tessera/ros/io_service.h"
#include "tessera/ros/mb_publisher.h"
#include "tessera/ros/rt_publisher.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/urscript_handler.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/producer.h"
#include "wait.h"

using tessera_test::Inbox;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::waitFor;

namespace
{
// Overrides nothing, so notifications fall to INotifier's own defaults; the pipelines need a
// notifier to be given one.
class QuietNotifier : public INotifier
{
};

// Everything between the controller's ports and ROS, for one controller version.
struct Slice
{
  // Members are initialised in the order of their declarations, not of this list, and many take
  // references to earlier ones: stream and parser before producer, consumers before pipeline.
  // Moving a declaration can hand out an object that is not yet constructed.
  explicit Slice(const std::string& host)
    : factory(host)
    , rt_parser(factory.getRTParser())
    , rt_stream(host, Simulator::kRealtimePort)
    , rt_prod(rt_stream, *rt_parser)
    , rt_pub("", "base_link", "tool0_controller", false)
    , rt_commander(factory.getCommander(rt_stream))
    , urscript_handler(*rt_commander)
    , rt_cons({ &rt_pub })
    , rt_pl(rt_prod, rt_cons, "RTPacket", notifier)
    , state_parser(factory.getStateParser())
    , state_stream(host, Simulator::kSecondaryPort)
    , state_prod(state_stream, *state_parser)
    , service_stopper({ &urscript_handler }, ActivationMode::Never)
    , state_cons({ &state_pub, &service_stopper })
    , state_pl(state_prod, state_cons, "StatePacket", notifier)
  {
    rt_pl.run();
    state_pl.run();
    state_commander = factory.getCommander(state_stream);
    // Set-IO and payload commands go out on the state stream, the connection state_prod reads
    // from, while URScript goes out on the realtime stream.
    io_service = std::make_unique<IOService>(*state_commander);
  }

  QuietNotifier notifier;
  URFactory factory;
  std::unique_ptr<URParser<RTPacket>> rt_parser;
  URStream rt_stream;
  URProducer<RTPacket> rt_prod;
  RTPublisher rt_pub;
  std::unique_ptr<URCommander> rt_commander;
  URScriptHandler urscript_handler;
  MultiConsumer<RTPacket> rt_cons;
  Pipeline<RTPacket> rt_pl;
  std::unique_ptr<URParser<StatePacket>> state_parser;
  URStream state_stream;
  URProducer<StatePacket> state_prod;
  MBPublisher state_pub;
  // Links the state data to the script handler: the stop seen here is what makes urscript_handler
  // refuse a script in the last test.
  ServiceStopper service_stopper;
  MultiConsumer<StatePacket> state_cons;
  // Declared after its producer and consumers, so it is destroyed before the objects it refers to.
  Pipeline<StatePacket> state_pl;
  std::unique_ptr<URCommander> state_commander;
  std::unique_ptr<IOService> io_service;
};

SimulatorOptions version(const std::string& v)
{
  SimulatorOptions options;
  options.version = v;
  return options;
}

// The parameter is the controller version. Member order matters: log comes first to catch lines
// from start-up, and sim must exist before slice connects to its address. Teardown runs the other
// way, so slice is gone before sim.
class RosSliceTest : public ::testing::TestWithParam<std::string>
{
protected:
  bool is1x() const
  {
    // Looks at the first character alone, which separates "1.8" from "3.2" and "3.5".
    return GetParam()[0] == '1';
  }

  // True means that the call got through and the service reported success. It does not show that
  // the controller acted, so callers then wait for the change in the simulator.
  bool setIO(int8_t fun, int8_t pin, float state)
  {
    ur_msgs::SetIO srv;
    srv.request.fun = fun;
    srv.request.pin = pin;
    srv.request.state = state;
    return ros::service::call("corvid/set_io", srv) && srv.response.success;
  }

  ::testing::AssertionResult status(const std::string& what,
                                    const std::function<bool(const industrial_msgs::RobotStatus&)>& holds)
  {
    // Judges the newest message at each poll, so messages from before a change are passed over.
    // The size check keeps last() off an empty inbox.
    return waitFor([&] { return robot_status.size() > 0 && holds(robot_status.last()); }, what);
  }

  tessera_test::LogCapture log;
  Simulator sim{ version(GetParam()) };
  Slice slice{ sim.address() };
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<ur_msgs::IOStates> io_states{ "corvid/io_states" };
  Inbox<industrial_msgs::RobotStatus> robot_status{ "corvid/robot_status" };
};
}  // namespace

TEST_P(RosSliceTest, TopicsShowTheSimulatedRobot)
{
  ASSERT_TRUE(waitFor([&] { return joints.size() > 0; }, "joint states"));
  // Read at a different moment than the message, so agreement within 1e-9 needs an arm that stands
  // still.
  auto q = sim.jointPositions();
  auto position = joints.last().position;
  ASSERT_EQ(position.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(position[i], q[i], 1e-9) << "joint " << i;

  tf::TransformListener listener;
  // A new listener starts with an empty buffer and needs time to receive transforms; ros::Time(0)
  // asks for the latest one available.
  ASSERT_TRUE(waitFor([&] { return listener.canTransform("base_link", "tool0_controller", ros::Time(0)); },
                      "the tool transform"));
  tf::StampedTransform tool;
  listener.lookupTransform("base_link", "tool0_controller", ros::Time(0), tool);
  EXPECT_NEAR(tool.getRotation().length(), 1.0, 1e-9);
  EXPECT_LT(tool.getOrigin().length(), 2.0) << "within the arm's reach";

  // Bits 0, 2 and 9 for 1.x, the last being its highest pin; bits 2, 9 and 16 otherwise, one in
  // each byte.
  uint32_t inputs = is1x() ? 0b1000000101u : (1u << 2) | (1u << 9) | (1u << 16);
  sim.setDigitalInputs(inputs);
  sim.setAnalogInput(1, 2.5);
  size_t pins = is1x() ? 10 : 18;
  ASSERT_TRUE(waitFor(
      [&] {
        if (io_states.size() == 0)
          return false;
        auto msg = io_states.last();
        // Returning false means "not yet": messages from before the inputs changed may still
        // arrive. The size checks also guard the indexing below.
        if (msg.digital_in_states.size() != pins || msg.analog_in_states.size() != 2)
          return false;
        for (size_t i = 0; i < pins; ++i)
        {
          if (msg.digital_in_states[i].state != (((inputs >> i) & 1u) != 0))
            return false;
        }
        return std::abs(msg.analog_in_states[1].state - 2.5f) < 1e-6f;
      },
      "io_states with the simulated inputs"));

  EXPECT_TRUE(status("a running robot", [](const industrial_msgs::RobotStatus& s) {
    return s.motion_possible.val == 1 && s.e_stopped.val == 0 && s.in_error.val == 0;
  }));
  sim.setProtectiveStop(true);
  EXPECT_TRUE(status("a protective stop", [](const industrial_msgs::RobotStatus& s) { return s.in_error.val == 1; }));
  // No wait follows the release. The next check asks for e_stopped 1 and in_error 0 in one
  // message, so it covers the release as well.
  sim.setProtectiveStop(false);
  sim.setEmergencyStop(true);
  EXPECT_TRUE(status("an emergency stop", [](const industrial_msgs::RobotStatus& s) {
    return s.e_stopped.val == 1 && s.in_error.val == 0;
  }));
}

TEST_P(RosSliceTest, ServicesChangeTheSimulatedOutputs)
{
  // The false argument keeps roscpp from logging a reason at each failed poll.
  ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/set_io", false); }, "corvid/set_io"));
  ASSERT_TRUE(setIO(1, 3, 1.0f));
  EXPECT_TRUE(waitFor([&] { return (sim.digitalOutputs() & (1u << 3)) != 0; }, "digital output 3 on"));
  // 1.x has ten digital pins, so pin 17 exists just for the later versions.
  if (!is1x())
  {
    ASSERT_TRUE(setIO(1, 17, 1.0f));
    EXPECT_TRUE(waitFor([&] { return (sim.digitalOutputs() & (1u << 17)) != 0; }, "tool output 1 on"));
  }
  ASSERT_TRUE(setIO(2, 4, 1.0f));
  EXPECT_TRUE(waitFor([&] { return (sim.io().flags & (1u << 4)) != 0; }, "flag 4 set"));
  ASSERT_TRUE(setIO(3, 0, 0.75f));
  EXPECT_TRUE(waitFor([&] { return std::abs(sim.io().analog_out[0] - 0.75) < 1e-4; }, "analog output 0 at 0.75"));
  ASSERT_TRUE(setIO(4, 0, 24.0f));
  EXPECT_TRUE(waitFor([&] { return sim.io().tool_voltage == 24; }, "tool voltage 24"));

  ur_msgs::SetPayload payload;
  payload.request.payload = 1.5f;
  ASSERT_TRUE(ros::service::call("corvid/set_payload", payload));
  // 1.5 is exact in float, so the tight tolerance holds; 1.1f would be off by about 2.4e-8 and
  // fail.
  EXPECT_TRUE(waitFor([&] { return std::abs(sim.io().payload - 1.5) < 1e-9; }, "payload 1.5 kg"));

  ASSERT_TRUE(setIO(1, 3, 0.0f));
  EXPECT_TRUE(waitFor([&] { return (sim.digitalOutputs() & (1u << 3)) == 0; }, "digital output 3 off"));
  EXPECT_TRUE(waitFor(
      [&] {
        // Pin 4 must be off although flag 4 was set above, which shows that the flag did not land
        // on the digital output of the same number.
        return io_states.size() > 0 && !io_states.last().digital_out_states.at(3).state &&
               io_states.last().digital_out_states.at(4).state == false;
      },
      "io_states showing the outputs"));
}

TEST_P(RosSliceTest, URScriptRunsOnlyWhileTheRobotMayMove)
{
  ros::NodeHandle nh;
  ros::Publisher script = nh.advertise<std_msgs::String>("corvid/URScript", 1);
  ASSERT_TRUE(waitFor([&] { return script.getNumSubscribers() > 0; }, "the URScript subscription"));
  // Searches what the port has received so far, so each phase needs a text of its own.
  auto sent = [&](const std::string& text) { return sim.receivedScriptContaining(Simulator::kRealtimePort, text); };
  std_msgs::String msg;

  msg.data = "textmsg(\"first\")";
  script.publish(msg);
  EXPECT_TRUE(waitFor([&] { return sent("textmsg(\"first\")"); }, "the first script on the realtime port"));

  sim.setEmergencyStop(true);
  // Waits until the stop has travelled through the state pipeline; a script published right after
  // setEmergencyStop() could still be let through.
  ASSERT_TRUE(status("an emergency stop", [](const industrial_msgs::RobotStatus& s) { return s.e_stopped.val == 1; }));
  msg.data = "textmsg(\"stopped\")";
  script.publish(msg);
  EXPECT_TRUE(waitFor([&] { return log.contains("Robot is emergency stopped"); }, "the refusal"));

  sim.setEmergencyStop(false);
  ASSERT_TRUE(status("the stop cleared", [](const industrial_msgs::RobotStatus& s) { return s.e_stopped.val == 0; }));
  msg.data = "textmsg(\"again\")";
  ASSERT_TRUE(waitFor(
      [&] {
        // Published anew at each poll, because the status topic and the handler learn of the
        // release separately and a script refused in between is not sent later.
        script.publish(msg);
        return sent("textmsg(\"again\")");
      },
      "a script after the stop cleared"));
  // Checked last: the later script has arrived on the same port by now, so a merely delayed
  // "stopped" would have shown up before it.
  EXPECT_FALSE(sent("textmsg(\"stopped\")"));
}

INSTANTIATE_TEST_SUITE_P(Versions, RosSliceTest, ::testing::Values("1.8", "3.2", "3.5"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = "V" + info.param;
                           // gtest allows no dots in test names. Index 2 is the dot after a
                           // one-digit major version: "V1.8" becomes "V1_8".
                           name[2] = '_';
                           return name;
                         });
