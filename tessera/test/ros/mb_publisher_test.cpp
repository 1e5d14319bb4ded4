// The IO and status publisher against a real rosmaster and real subscribers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <industrial_msgs/RobotStatus.h>
#include <ur_msgs/IOStates.h>

#include "inbox.h"
#include "tessera/ros/mb_publisher.h"
#include "tessera/ros/motion_status.h"
#include "tessera/ros/ur_msgs_fields.h"
#include "wait.h"

using tessera_test::Inbox;
using tessera_test::waitFor;

namespace
{
// pub is declared before the inboxes, so it exists before they subscribe and outlives them when
// the members are destroyed in reverse order.
class MBPublisherTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A message published before its subscriber is linked can be lost, and the wait in deliver()
    // would then fail. A fatal failure here also keeps the test body from running.
    ASSERT_TRUE(waitFor([&] { return io.connected() && status.connected(); }, "both subscribers linked"));
  }

  // Delivers the packet the way the state pipeline does and waits for the message it yields.
  template <typename M>
  M deliver(const std::shared_ptr<StatePacket>& packet, Inbox<M>& inbox)
  {
    // Cleared first, so that the count below concerns this packet alone and not the message of the
    // previous table row.
    inbox.clear();
    // EXPECT and not ASSERT: gtest's fatal assertions return void and do not compile in a function
    // that returns M.
    EXPECT_TRUE(pub.consume(packet));
    EXPECT_TRUE(waitFor([&] { return inbox.size() == 1; }, "the packet's message"));
    // After a timeout the caller gets a default message, so last() is not asked of an empty inbox
    // and the failure is already recorded.
    return inbox.size() == 1 ? inbox.last() : M();
  }

  MBPublisher pub;
  Inbox<ur_msgs::IOStates> io{ "corvid/io_states" };
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
};

// Reduces the pins to their states by position and checks on the way that entry i is numbered i;
// right states under wrong pin numbers would fail too.
std::vector<bool> states(const std::vector<ur_msgs::Digital>& pins)
{
  std::vector<bool> out;
  for (size_t i = 0; i < pins.size(); ++i)
  {
    EXPECT_EQ(pins[i].pin, i);
    out.push_back(pins[i].state);
  }
  return out;
}

// The expected counterpart of states(): bits(10, { 0, 2 }) is ten flags with 0 and 2 true. Indices
// must be below n, as operator[] does not check them.
std::vector<bool> bits(size_t n, std::vector<size_t> set)
{
  std::vector<bool> out(n, false);
  for (size_t i : set)
    out[i] = true;
  return out;
}

template <typename T>
void fillAnalog(T& mb)
{
  mb.analog_input0 = 0.25;
  mb.analog_input1 = -1.5;
  mb.analog_output0 = 3.0;
  // 0.1 has no exact binary form, so its double and float values differ, while 0.25, -1.5 and 3.0
  // are the same in both. This pin is the one that shows the narrowing.
  mb.analog_output1 = 0.1;
  // Each its own, so that a code taken from the wrong pin shows; -1 is the
  // byte 0xFF.
  mb.analog_input_range0 = 2;
  mb.analog_input_range1 = 3;
  mb.analog_output_domain0 = 1;
  mb.analog_output_domain1 = -1;
  // Published nowhere; set so that a field taken from the wrong place shows.
  mb.master_board_temperature = 55.0f;
}

// The domains of the analog pins, in message order; for the later field set
// of ur_msgs only (ur_msgs_fields.h).
template <typename Analog>
std::vector<int> domains(const std::vector<Analog>& pins)
{
  std::vector<int> out;
  // Has to be `if constexpr`: the branch is dropped when the type has no domain, where a plain
  // `if` would still have to compile p.domain. The result is then empty.
  if constexpr (ur_msgs_fields::HasDomain<Analog>::value)
    for (const auto& p : pins)
      out.push_back(p.domain);
  return out;
}
}  // namespace

TEST_F(MBPublisherTest, IOStatesListEveryPinOfTheControllerGeneration)
{
  // inputs and outputs hold the indices of the pins expected on; the remaining ones up to `pins`
  // are expected off.
  struct Case
  {
    std::string name;
    std::shared_ptr<StatePacket> packet;
    size_t pins;
    std::vector<size_t> inputs;
    std::vector<size_t> outputs;
  };
  auto v1 = std::make_shared<MasterBoardData_V1_X>();
  v1->digital_input_bits = 0b101;
  // Bits 1 and 9. Pin 9 is the last of the ten, so a list cut one short would show.
  v1->digital_output_bits = 0b1000000010;
  fillAnalog(*v1);
  auto v3 = std::make_shared<MasterBoardData_V3_0__1>();
  // Bit 17 is the last of the 18 pins here, and bits 0, 8 and 17 lie in different bytes of the
  // word.
  v3->digital_input_bits = (1u << 0) | (1u << 8) | (1u << 17);
  v3->digital_output_bits = (1u << 7) | (1u << 16);
  fillAnalog(*v3);
  auto v32 = std::make_shared<MasterBoardData_V3_2>();
  v32->digital_input_bits = (1u << 15);
  v32->digital_output_bits = (1u << 9) | (1u << 17);
  fillAnalog(*v32);

  std::vector<Case> cases = {
    { "1.x", v1, 10, { 0, 2 }, { 1, 9 } },
    { "3.0", v3, 18, { 0, 8, 17 }, { 7, 16 } },
    { "3.2", v32, 18, { 15 }, { 9, 17 } },
  };
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    auto msg = deliver(tc.packet, io);
    // Comparing whole vectors checks the number of pins together with their states.
    EXPECT_EQ(states(msg.digital_in_states), bits(tc.pins, tc.inputs));
    EXPECT_EQ(states(msg.digital_out_states), bits(tc.pins, tc.outputs));
    EXPECT_TRUE(msg.flag_states.empty());
    // Fatal, because the lines below index both lists; a default message from a failed deliver()
    // has them empty.
    ASSERT_EQ(msg.analog_in_states.size(), 2u);
    ASSERT_EQ(msg.analog_out_states.size(), 2u);
    EXPECT_EQ(msg.analog_in_states[0].pin, 0);
    EXPECT_EQ(msg.analog_in_states[0].state, 0.25f);
    EXPECT_EQ(msg.analog_in_states[1].pin, 1);
    EXPECT_EQ(msg.analog_in_states[1].state, -1.5f);
    EXPECT_EQ(msg.analog_out_states[0].pin, 0);
    EXPECT_EQ(msg.analog_out_states[0].state, 3.0f);
    EXPECT_EQ(msg.analog_out_states[1].pin, 1);
    EXPECT_EQ(msg.analog_out_states[1].state, 0.1f) << "narrowed to float";
  }
  // deliver() clears just the inbox it is given, so this count covers the packets of all three
  // cases.
  EXPECT_EQ(status.size(), 0u) << "masterboard data give no robot status";
}

TEST_F(MBPublisherTest, AnalogPinsCarryTheControllersRangeAndDomainCodes)
{
  // Without the field domains() returns empty lists, and the comparisons below would fail for a
  // reason that lies in the message package.
  if (!ur_msgs_fields::kAnalogHasDomain)
    GTEST_SKIP() << "ur_msgs/Analog of this build has no domain";
  auto v1 = std::make_shared<MasterBoardData_V1_X>();
  fillAnalog(*v1);
  auto v32 = std::make_shared<MasterBoardData_V3_2>();
  fillAnalog(*v32);
  // The element type is spelled out because v1 and v32 point to different packet types, from which
  // a braced list alone could not deduce a common one.
  for (const auto& packet : std::vector<std::shared_ptr<StatePacket>>{ v1, v32 })
  {
    auto msg = deliver(packet, io);
    EXPECT_EQ(domains(msg.analog_in_states), std::vector<int>({ 2, 3 })) << "input ranges";
    // The -1 from fillAnalog() is the byte 0xFF; read as unsigned it is 255, and widening to int
    // keeps that value.
    EXPECT_EQ(domains(msg.analog_out_states), std::vector<int>({ 1, 255 })) << "output domains";
  }
}

TEST_F(MBPublisherTest, RobotStatusFromRobotModeData)
{
  struct Flags
  {
    // Serves both as the packet's input and as the expected output: a protective stop is to come
    // out as in_error.
    bool e_stopped, powered, protective_stop;
  };
  struct Case
  {
    std::string name;
    std::shared_ptr<StatePacket> packet;
    // Expected as 1 in the freedrive and teach rows and as 2 in the others, whether or not the arm
    // can move.
    int8_t mode;
    int8_t motion_possible;
    Flags flags;
  };
  auto v1 = [](robot_mode_V1_X mode, Flags f) {
    auto p = std::make_shared<RobotModeData_V1_X>();
    p->robot_mode = mode;
    p->emergency_stopped = f.e_stopped;
    p->robot_power_on = f.powered;
    p->protective_stopped = f.protective_stop;
    return p;
  };
  // The generic `auto p` lets one builder fill the 3.0, 3.2 and 3.5 packets, which are separate
  // types with the same field names.
  auto v3 = [](auto p, robot_mode_V3_X mode, robot_control_mode_V3_X control, Flags f) {
    p->robot_mode = mode;
    p->control_mode = control;
    p->emergency_stopped = f.e_stopped;
    p->robot_power_on = f.powered;
    p->protective_stopped = f.protective_stop;
    return p;
  };
  using M1 = robot_mode_V1_X;
  using M3 = robot_mode_V3_X;
  using C3 = robot_control_mode_V3_X;
  const Flags running{ false, true, false };
  const Flags estop{ true, false, false };
  const Flags protective{ false, true, true };
  std::vector<Case> cases = {
    { "1.x running", v1(M1::ROBOT_RUNNING_MODE, running), 2, 1, running },
    { "1.x freedrive", v1(M1::ROBOT_FREEDRIVE_MODE, running), 1, 0, running },
    { "1.x emergency stopped", v1(M1::ROBOT_EMERGENCY_STOPPED_MODE, estop), 2, 0, estop },
    { "1.x protective stop", v1(M1::ROBOT_SECURITY_STOPPED_MODE, protective), 2, 0, protective },
    { "3.0 running, teach", v3(std::make_shared<RobotModeData_V3_0__1>(), M3::RUNNING, C3::TEACH, running), 1, 1,
      running },
    { "3.0 idle, position", v3(std::make_shared<RobotModeData_V3_0__1>(), M3::IDLE, C3::POSITION, running), 2, 0,
      running },
    // The mode stays running through a stop.
    { "3.2 running, force, protective stop",
      v3(std::make_shared<RobotModeData_V3_2>(), M3::RUNNING, C3::FORCE, protective), 2, 0, protective },
    { "3.2 running, emergency stop", v3(std::make_shared<RobotModeData_V3_2>(), M3::RUNNING, C3::FORCE, estop), 2, 0,
      estop },
    { "3.2 running, force", v3(std::make_shared<RobotModeData_V3_2>(), M3::RUNNING, C3::FORCE, running), 2, 1,
      running },
    { "3.5 power off, teach", v3(std::make_shared<RobotModeData_V3_5>(), M3::POWER_OFF, C3::TEACH, estop), 1, 0,
      estop },
  };
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    // Taken before the packet is consumed, so a stamp set during publishing cannot be earlier;
    // equal times are accepted.
    const ros::Time before = ros::Time::now();
    auto msg = deliver(tc.packet, status);
    EXPECT_GE(msg.header.stamp, before) << "stamped when published";
    EXPECT_EQ(msg.header.frame_id, "");
    EXPECT_EQ(msg.mode.val, tc.mode);
    EXPECT_EQ(msg.motion_possible.val, tc.motion_possible);
    EXPECT_EQ(msg.e_stopped.val, tc.flags.e_stopped ? 1 : 0);
    EXPECT_EQ(msg.drives_powered.val, tc.flags.powered ? 1 : 0);
    EXPECT_EQ(msg.in_error.val, tc.flags.protective_stop ? 1 : 0);
    // The fixture's publisher was built without a MotionStatus, so it has no joint velocities to
    // judge by and reports -1, unknown.
    EXPECT_EQ(msg.in_motion.val, -1);
    EXPECT_EQ(msg.error_code, 0);
  }
  EXPECT_EQ(io.size(), 0u) << "robot mode data give no IO states";
}

namespace
{
// The packet is the same at each step of the test below, so a change in the published status can
// come from MotionStatus alone.
std::shared_ptr<StatePacket> runningArm()
{
  auto p = std::make_shared<RobotModeData_V3_5>();
  p->robot_mode = robot_mode_V3_X::RUNNING;
  p->control_mode = robot_control_mode_V3_X::POSITION;
  p->robot_power_on = true;
  return p;
}

void feedVelocities(MotionStatus& motion, const joint_array_t& qd)
{
  RTState_V3_5__5_1 packet;
  packet.qd_actual = qd;
  motion.consume(packet);
}
}  // namespace

// The same running arm, as the node's goals see it: whether one would be
// taken, and whether the arm moves.
TEST(RobotStatus, MotionPossibleOnlyWhileGoalsAreTakenAndInMotionFromTheJointVelocities)
{
  // The tolerance is 0.05. The limit of one hour keeps a slow run from making the velocities stale
  // between steps.
  MotionStatus motion(0.05, std::chrono::hours(1));
  // The publisher reads motion through this pointer at later packets, so motion is declared first
  // and destroyed last.
  MBPublisher pub(&motion);
  Inbox<industrial_msgs::RobotStatus> status{ "corvid/robot_status" };
  ASSERT_TRUE(waitFor([&] { return status.connected(); }, "the subscriber linked"));
  auto deliver = [&] {
    status.clear();
    EXPECT_TRUE(pub.consume(runningArm()));
    EXPECT_TRUE(waitFor([&] { return status.size() == 1; }, "the packet's message"));
    return status.size() == 1 ? status.last() : industrial_msgs::RobotStatus();
  };
  // Steps build on one another: motion is not reset between them, so their order matters.
  struct Step
  {
    const char* what;
    std::function<void()> change;
    int8_t motion_possible;
    int8_t in_motion;
  };
  const std::vector<Step> steps = {
    { "no robot state delivered, no realtime packet", [] {}, 0, -1 },
    { "goals taken, at rest",
      [&] {
        motion.onRobotStateChange(RobotState::Running);
        feedVelocities(motion, {});
      },
      1, 0 },
    { "one joint faster than the tolerance",
      [&] {
        // The magnitude 0.06 exceeds 0.05, and the negative sign shows that direction does not
        // count. No packet follows in the next step, which therefore still expects in_motion 1.
        feedVelocities(motion, { 0, 0, -0.06, 0, 0, 0 });
      },
      1, 1 },
    { "awaiting the operator's confirmation, or stopped",
      [&] { motion.onRobotStateChange(RobotState::ProtectiveStopped); }, 0, 1 },
    { "running again, within the tolerance",
      [&] {
        motion.onRobotStateChange(RobotState::Running);
        // Exactly 0.05 still counts as rest. Joints are judged singly: the norm of 0.05 and 0.04
        // is about 0.064 and would exceed the tolerance.
        feedVelocities(motion, { 0.05, 0, 0, 0, 0, -0.04 });
      },
      1, 0 },
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.what);
    step.change();
    const auto msg = deliver();
    EXPECT_EQ(msg.motion_possible.val, step.motion_possible);
    EXPECT_EQ(msg.in_motion.val, step.in_motion);
  }
  // Asks as of two hours ahead, past the one-hour limit, so the stale case is reached without
  // waiting.
  EXPECT_EQ(motion.motion(MotionStatus::Clock::now() + std::chrono::hours(2)), MotionStatus::Motion::Unknown)
      << "a realtime stream gone quiet tells nothing";
}
