// The realtime publisher against a real rosmaster: real subscribers, a real
// tf listener, and a subscriber in a process of its own for the transport
// that other nodes get.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <tf/transform_listener.h>
#include <tf2_msgs/TFMessage.h>

#include "inbox.h"
#include "process.h"
#include "tessera/ros/rt_publisher.h"
#include "wait.h"

using tessera_test::Inbox;
using tessera_test::waitFor;

namespace
{
// The order is the index order of the packet's arrays: entry i names the joint of q_actual[i] and
// motor_temperatures[i]. The tests compare whole vectors with this one, so a reordering fails even
// if all six names are there.
const std::vector<std::string> JOINT_NAMES = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                               "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

// A packet in which every shared field holds values of its own, so that a
// field taken from the wrong place shows. `base` shifts all of them.
template <typename T>
std::shared_ptr<T> makePacket(double base = 0.0)
{
  // With base 0 the target fields are negative and the actual ones positive, so a target published
  // in place of an actual value shows by its sign.
  auto p = std::make_shared<T>();
  for (size_t i = 0; i < 6; ++i)
  {
    p->q_target[i] = base - 1.0 - i;
    p->qd_target[i] = base - 2.0 - i;
    // The fields differ in the first decimal and the joints in the second: at base 0, q_actual[2]
    // is 0.12, qd_actual[2] is 0.22 and i_actual[2] is 0.32.
    p->q_actual[i] = base + 0.1 + 0.01 * i;
    p->qd_actual[i] = base + 0.2 + 0.01 * i;
    p->i_target[i] = base - 3.0 - i;
    p->i_actual[i] = base + 0.3 + 0.01 * i;
    p->m_target[i] = base - 4.0 - i;
    // Six values in a row, 10 to 15 at base 0: the wrench test expects the first three as force
    // and the last three as torque.
    p->tcp_force[i] = base + 10.0 + i;
    p->motor_temperatures[i] = base + 30.0 + i;
  }
  // The second triple is a rotation vector, its direction the axis and its length the angle, so
  // this one is a quarter turn about z. It does not move with `base`, which keeps the expected
  // quaternion the same for every packet.
  p->tool_vector_actual = { { base + 0.4, base + 0.5, base + 0.6 }, { 0.0, 0.0, M_PI / 2 } };
  p->tcp_speed_actual = { { base + 0.7, base + 0.8, base + 0.9 }, { base + 1.1, base + 1.2, base + 1.3 } };
  // Fixed and unrelated to the clock. The first test bounds the stamp by two readings of
  // ros::Time::now(), so under wall-clock time a stamp made from these numbers fails there.
  p->time = 123.0;
  p->controller_time = 456.0;
  return p;
}

// Subscribers of everything the publisher sends.
struct Topics
{
  // The names without a slash resolve in the node's namespace, while "/tf" is global, which is
  // where tf listeners look.
  Inbox<sensor_msgs::JointState> joints{ "joint_states" };
  Inbox<geometry_msgs::WrenchStamped> wrench{ "wrench" };
  Inbox<geometry_msgs::TwistStamped> tool{ "tool_velocity" };
  Inbox<sensor_msgs::Temperature> temperatures{ "joint_temperature" };
  Inbox<tf2_msgs::TFMessage> tf{ "/tf" };

  ::testing::AssertionResult connected()
  {
    // Tests assert this before their first consume(), because a message sent before a subscriber
    // is linked would not reach it and the later counts would never be met.
    return waitFor(
        [&] {
          return joints.connected() && wrench.connected() && tool.connected() && temperatures.connected() &&
                 tf.connected();
        },
        "every subscriber linked to its publisher");
  }
};

std::vector<std::string> frameIds(const std::vector<sensor_msgs::Temperature>& temps)
{
  // Keeps the order of arrival, so one comparison with the expected names checks the count, the
  // spelling and the order of the messages.
  std::vector<std::string> ids;
  for (const auto& t : temps)
    ids.push_back(t.header.frame_id);
  return ids;
}
}  // namespace

TEST(RTPublisher, OnePacketFillsEveryTopicWithOneStamp)
{
  // The arguments are the joint name prefix, the base frame and the tool frame. The fourth, left
  // out here, restricts a publisher to temperatures.
  RTPublisher pub("", "base_link", "tool0_controller");
  Topics topics;
  ASSERT_TRUE(topics.connected());

  auto packet = makePacket<RTState_V3_2__3>();
  // Taken right before and after consume(), so the two readings enclose the moment at which the
  // publisher may take its stamp.
  ros::Time before = ros::Time::now();
  // The new pointer shares ownership with `packet`, which therefore stays valid as the source of
  // the expected values below.
  EXPECT_TRUE(pub.consume(std::shared_ptr<RTPacket>(packet)));
  ros::Time after = ros::Time::now();

  ASSERT_TRUE(waitFor(
      [&] {
        // Temperatures count six because sensor_msgs::Temperature holds a single reading and each
        // joint gets a message of its own.
        return topics.joints.size() == 1 && topics.wrench.size() == 1 && topics.tool.size() == 1 &&
               topics.tf.size() == 1 && topics.temperatures.size() == 6;
      },
      "one message on each topic, one transform and six temperatures"));

  auto joints = topics.joints.last();
  // The joint state's stamp becomes the reference: every other message below must carry exactly
  // this one, not merely one close to it.
  ros::Time stamp = joints.header.stamp;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(joints.header.frame_id, "");
  EXPECT_EQ(joints.name, JOINT_NAMES);
  // Exact comparison works because both the packet and the message hold doubles, and the values
  // should pass through without arithmetic.
  EXPECT_EQ(joints.position, std::vector<double>(packet->q_actual.begin(), packet->q_actual.end()));
  EXPECT_EQ(joints.velocity, std::vector<double>(packet->qd_actual.begin(), packet->qd_actual.end()));
  EXPECT_EQ(joints.effort, std::vector<double>(packet->i_actual.begin(), packet->i_actual.end()))
      << "effort carries the actual currents";

  auto wrench = topics.wrench.last();
  EXPECT_EQ(wrench.header.stamp, stamp);
  EXPECT_EQ(wrench.header.frame_id, "base_link") << "the frame the force is expressed in, as tf and rviz need it";
  EXPECT_EQ(wrench.wrench.force.x, 10.0);
  EXPECT_EQ(wrench.wrench.force.y, 11.0);
  EXPECT_EQ(wrench.wrench.force.z, 12.0);
  EXPECT_EQ(wrench.wrench.torque.x, 13.0);
  EXPECT_EQ(wrench.wrench.torque.y, 14.0);
  EXPECT_EQ(wrench.wrench.torque.z, 15.0);

  auto tool = topics.tool.last();
  EXPECT_EQ(tool.header.stamp, stamp);
  EXPECT_EQ(tool.header.frame_id, "base_link");
  // With base 0 the sum 0.0 + 0.7 is exactly the literal 0.7, so no tolerance is needed. This
  // would not hold for an arbitrary base.
  EXPECT_EQ(tool.twist.linear.x, 0.7);
  EXPECT_EQ(tool.twist.linear.y, 0.8);
  EXPECT_EQ(tool.twist.linear.z, 0.9);
  EXPECT_EQ(tool.twist.angular.x, 1.1);
  EXPECT_EQ(tool.twist.angular.y, 1.2);
  EXPECT_EQ(tool.twist.angular.z, 1.3);

  auto tf = topics.tf.last();
  // Must be an ASSERT, since the next line takes a reference to element 0.
  ASSERT_EQ(tf.transforms.size(), 1u);
  const auto& transform = tf.transforms[0];
  EXPECT_EQ(transform.header.stamp, stamp);
  EXPECT_EQ(transform.header.frame_id, "base_link");
  EXPECT_EQ(transform.child_frame_id, "tool0_controller");
  EXPECT_EQ(transform.transform.translation.x, 0.4);
  EXPECT_EQ(transform.transform.translation.y, 0.5);
  EXPECT_EQ(transform.transform.translation.z, 0.6);
  // A turn by angle a about z has the quaternion z = sin(a/2), w = cos(a/2). For a = pi/2 both are
  // about 0.7071, and the tolerance allows for rounding in the trigonometry.
  EXPECT_NEAR(transform.transform.rotation.z, std::sin(M_PI / 4), 1e-12);
  EXPECT_NEAR(transform.transform.rotation.w, std::cos(M_PI / 4), 1e-12);

  auto temps = topics.temperatures.messages();
  EXPECT_EQ(frameIds(temps), JOINT_NAMES) << "one message per joint, in joint order";
  for (size_t i = 0; i < temps.size(); ++i)
  {
    EXPECT_EQ(temps[i].header.stamp, stamp);
    // Joint i must read 30 + i, so a message that pairs a name with another joint's temperature
    // fails although all six values arrived.
    EXPECT_EQ(temps[i].temperature, 30.0 + i);
    EXPECT_EQ(temps[i].variance, 0.0);
  }
}

// The messages are kept and refilled: nothing of one packet may stay behind
// in the messages of the next, not even a rotation where the next has none.
TEST(RTPublisher, APacketLeavesNothingInTheMessagesOfTheNext)
{
  // One publisher serves both packets. With a new one for the second packet there would be no
  // earlier message contents that could stay behind.
  RTPublisher pub("", "base_link", "tool0_controller");
  Topics topics;
  ASSERT_TRUE(topics.connected());

  auto first = makePacket<RTState_V3_5__5_1>();
  ASSERT_TRUE(pub.consume(std::shared_ptr<RTPacket>(first)));
  ASSERT_TRUE(waitFor([&] { return topics.tf.size() == 1 && topics.temperatures.size() == 6; },
                      "the first packet's transform and temperatures"));
  // Read before the inboxes are cleared, as it is compared with the second packet's stamp further
  // down.
  const ros::Time first_stamp = topics.tf.last().transforms.at(0).header.stamp;
  topics.joints.clear();
  topics.wrench.clear();
  topics.tool.clear();
  topics.tf.clear();
  topics.temperatures.clear();

  // The base of 100 moves every shared reading away from the first packet's: q_actual[0] goes from
  // 0.1 to 100.1 and the first temperature from 30 to 130.
  auto second = makePacket<RTState_V3_5__5_1>(100.0);
  // The first packet's quarter turn left about 0.7071 in the quaternion's z and w. A zero rotation
  // has to overwrite both, giving 0 and 1.
  second->tool_vector_actual.rotation = { 0.0, 0.0, 0.0 };
  ASSERT_TRUE(pub.consume(std::shared_ptr<RTPacket>(second)));
  ASSERT_TRUE(waitFor(
      [&] {
        return topics.joints.size() == 1 && topics.wrench.size() == 1 && topics.tool.size() == 1 &&
               topics.tf.size() == 1 && topics.temperatures.size() == 6;
      },
      "the second packet on every topic"));

  auto joints = topics.joints.last();
  EXPECT_EQ(joints.name, JOINT_NAMES);
  EXPECT_EQ(joints.position, std::vector<double>(second->q_actual.begin(), second->q_actual.end()));
  EXPECT_EQ(joints.velocity, std::vector<double>(second->qd_actual.begin(), second->qd_actual.end()));
  EXPECT_EQ(joints.effort, std::vector<double>(second->i_actual.begin(), second->i_actual.end()));
  // Strictly later: each packet gets a fresh stamp, and a stamp kept from the first packet would
  // be equal.
  EXPECT_GT(joints.header.stamp, first_stamp);
  // 100 + 10 + 5, the sixth force entry of the second packet. All three are whole numbers, so the
  // literal is exact.
  EXPECT_EQ(topics.wrench.last().wrench.torque.z, 115.0);
  // Compared with the packet's field and not with 101.3, because 100.0 + 1.3 in doubles need not
  // equal that literal.
  EXPECT_EQ(topics.tool.last().twist.angular.z, second->tcp_speed_actual.rotation.z);
  EXPECT_EQ(topics.tool.last().header.frame_id, "base_link");

  const auto tf = topics.tf.last();
  ASSERT_EQ(tf.transforms.size(), 1u);
  const auto& transform = tf.transforms[0];
  EXPECT_EQ(transform.header.stamp, joints.header.stamp);
  EXPECT_EQ(transform.header.frame_id, "base_link");
  EXPECT_EQ(transform.child_frame_id, "tool0_controller");
  EXPECT_EQ(transform.transform.translation.x, second->tool_vector_actual.position.x);
  // The identity is expected exactly, with no tolerance, unlike the rotated pose of the first
  // test.
  EXPECT_EQ(transform.transform.rotation.x, 0.0);
  EXPECT_EQ(transform.transform.rotation.y, 0.0);
  EXPECT_EQ(transform.transform.rotation.z, 0.0);
  EXPECT_EQ(transform.transform.rotation.w, 1.0);

  auto temps = topics.temperatures.messages();
  EXPECT_EQ(frameIds(temps), JOINT_NAMES);
  for (size_t i = 0; i < temps.size(); ++i)
  {
    EXPECT_EQ(temps[i].header.stamp, joints.header.stamp);
    EXPECT_EQ(temps[i].temperature, 130.0 + i);
  }
}

TEST(RTPublisher, EveryPacketVersionPublishesTheSame)
{
  // Shared by all five versions, so the loop also covers a publisher that sees the packet type
  // change between calls.
  RTPublisher pub("", "base_link", "tool0_controller");
  Topics topics;
  ASSERT_TRUE(topics.connected());

  std::vector<std::pair<std::string, std::shared_ptr<RTPacket>>> packets = {
    { "1.6", makePacket<RTState_V1_6__7>() },   { "1.8", makePacket<RTState_V1_8>() },
    { "3.0", makePacket<RTState_V3_0__1>() },   { "3.2", makePacket<RTState_V3_2__3>() },
    { "3.5", makePacket<RTState_V3_5__5_1>() },
  };
  // The version chosen here does not matter: makePacket writes the same shared fields for each
  // type, and base is 0 for all of them.
  auto reference = makePacket<RTState_V3_0__1>();
  for (const auto& entry : packets)
  {
    SCOPED_TRACE(entry.first);
    // Only the three topics checked in this loop are cleared. Wrench and tool messages pile up
    // over the packets and are not looked at.
    topics.joints.clear();
    topics.temperatures.clear();
    topics.tf.clear();
    EXPECT_TRUE(pub.consume(entry.second));
    ASSERT_TRUE(
        waitFor([&] { return topics.joints.size() == 1 && topics.temperatures.size() == 6 && topics.tf.size() == 1; },
                "the packet's joint states, transform and temperatures"));
    auto joints = topics.joints.last();
    EXPECT_EQ(joints.position, std::vector<double>(reference->q_actual.begin(), reference->q_actual.end()));
    EXPECT_EQ(joints.effort, std::vector<double>(reference->i_actual.begin(), reference->i_actual.end()));
    EXPECT_EQ(topics.tf.last().transforms.at(0).transform.translation.z, 0.6);
    // The last message belongs to the sixth joint: 30 + 5 = 35.
    EXPECT_EQ(topics.temperatures.messages().back().temperature, 35.0);
  }
}

TEST(RTPublisher, JointPrefixGoesVerbatimBeforeEachName)
{
  // "left_" and "arm/" bring their own separators, so a publisher that added one, or changed the
  // slash, would give a different name.
  for (std::string prefix : { "", "left_", "arm/" })
  {
    SCOPED_TRACE("prefix '" + prefix + "'");
    // Publisher and inboxes are rebuilt for each prefix, so the counts awaited below start from
    // zero every time.
    RTPublisher pub(prefix, "base_link", "tool0_controller");
    Topics topics;
    ASSERT_TRUE(topics.connected());
    EXPECT_TRUE(pub.consume(std::shared_ptr<RTPacket>(makePacket<RTState_V1_8>())));
    ASSERT_TRUE(waitFor([&] { return topics.joints.size() == 1 && topics.temperatures.size() == 6; },
                        "joint states and six temperatures"));

    std::vector<std::string> expected;
    // For "left_" the third entry becomes "left_elbow_joint". The same list must appear as joint
    // state names and as temperature frame ids.
    for (const auto& name : JOINT_NAMES)
      expected.push_back(prefix + name);
    EXPECT_EQ(topics.joints.last().name, expected);
    EXPECT_EQ(frameIds(topics.temperatures.messages()), expected);
  }
}

TEST(RTPublisher, TemperatureOnlyPublishesNothingElse)
{
  // The two publishers get different tool frames, so that a transform on the shared topic tells
  // which of them sent it.
  RTPublisher temp_only("", "base_link", "tool_temp_only", true);
  // Publishes after the one under test; as each subscriber receives in
  // publishing order, its messages mark the point by which anything the
  // other one sent would have arrived.
  RTPublisher marker("", "base_link", "tool_marker");
  Topics topics;
  ASSERT_TRUE(topics.connected());

  // Base 100 here and 0 for the marker: a joint state from this publisher would start with 100.1,
  // one from the marker with 0.1.
  EXPECT_TRUE(temp_only.consume(std::shared_ptr<RTPacket>(makePacket<RTState_V3_5__5_1>(100.0))));
  ASSERT_TRUE(waitFor([&] { return topics.temperatures.size() == 6; }, "six temperatures"));
  auto temps = topics.temperatures.messages();
  EXPECT_EQ(frameIds(temps), JOINT_NAMES);
  EXPECT_EQ(temps[0].temperature, 130.0);
  EXPECT_EQ(temps[5].temperature, 135.0);

  EXPECT_TRUE(marker.consume(std::shared_ptr<RTPacket>(makePacket<RTState_V3_5__5_1>())));
  ASSERT_TRUE(waitFor(
      [&] {
        // At least one, not exactly one: a surplus message must not turn into a timeout here, but
        // be reported by the exact counts that follow.
        return topics.joints.size() >= 1 && topics.wrench.size() >= 1 && topics.tool.size() >= 1 &&
               topics.tf.size() >= 1;
      },
      "the marker packet on every topic"));
  EXPECT_EQ(topics.joints.size(), 1u);
  EXPECT_EQ(topics.joints.last().position[0], 0.1) << "the one joint state is the marker's";
  EXPECT_EQ(topics.wrench.size(), 1u);
  EXPECT_EQ(topics.tool.size(), 1u);
  ASSERT_EQ(topics.tf.size(), 1u);
  EXPECT_EQ(topics.tf.last().transforms.at(0).child_frame_id, "tool_marker");
}

TEST(RTPublisher, ToolPoseReachesATfListener)
{
  struct Case
  {
    std::string name;
    double3_t rotation;
    tf::Quaternion expected;
    // Rotations too short to have an axis give the identity exactly.
    double tolerance;
  };
  // Sine and cosine of half the angle, as a quaternion needs them, for a rotation of pi/2.
  const double s = std::sin(M_PI / 4), c = std::cos(M_PI / 4);
  // Axis (3, -4, 12) / 13, angle 1.3.
  const double g = std::sin(0.65) / 13.0;
  // The squares of 1e-170 are 1e-340, which is below the smallest double. A length computed from
  // them is zero, and dividing by it would give no usable axis. The half turns have a w of nearly
  // zero, written as cos(pi/2) because that is not exactly 0 in doubles.
  std::vector<Case> cases = {
    { "zero", { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0, 1.0 }, 0.0 },
    { "tiny", { 0.0, 9e-17, 0.0 }, { 0.0, 0.0, 0.0, 1.0 }, 0.0 },
    { "underflowing", { 1e-170, -1e-170, 1e-170 }, { 0.0, 0.0, 0.0, 1.0 }, 0.0 },
    { "pi_about_z", { 0.0, 0.0, M_PI }, { 0.0, 0.0, 1.0, std::cos(M_PI / 2) }, 1e-12 },
    { "pi_about_x", { -M_PI, 0.0, 0.0 }, { -1.0, 0.0, 0.0, std::cos(M_PI / 2) }, 1e-12 },
    { "half_pi_about_y", { 0.0, M_PI / 2, 0.0 }, { 0.0, s, 0.0, c }, 1e-12 },
    { "general", { 0.3, -0.4, 1.2 }, { 3 * g, -4 * g, 12 * g, std::cos(0.65) }, 1e-12 },
  };

  // One listener outlives all cases and keeps the transforms it has received.
  tf::TransformListener listener;
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    // Each case has its own tool frame. With a common name, canTransform could be satisfied by the
    // transform of the case before.
    std::string tool = "tool_" + tc.name;
    RTPublisher pub("", "base_link", tool);
    auto packet = makePacket<RTState_V3_0__1>();
    // All three numbers are exact in binary, so the origin can be compared without a tolerance.
    packet->tool_vector_actual.position = { 0.25, -0.5, 1.5 };
    packet->tool_vector_actual.rotation = tc.rotation;
    ASSERT_TRUE(waitFor(
        [&] {
          // Publishes again on every poll, since nothing here tells when the listener is linked
          // and an earlier transform may have been lost. The repeats do no harm as they all carry
          // the same pose.
          pub.consume(std::shared_ptr<RTPacket>(packet));
          // ros::Time(0) asks for the latest transform available, which avoids having to know the
          // stamp the publisher chose.
          return listener.canTransform("base_link", tool, ros::Time(0));
        },
        "the transform base_link -> " + tool));

    tf::StampedTransform transform;
    // Throws if the transform is unknown, which the ASSERT above has ruled out. With base_link as
    // the target, the origin is the tool's position in the base frame.
    listener.lookupTransform("base_link", tool, ros::Time(0), transform);
    EXPECT_EQ(transform.getOrigin().x(), 0.25);
    EXPECT_EQ(transform.getOrigin().y(), -0.5);
    EXPECT_EQ(transform.getOrigin().z(), 1.5);
    // q and -q are the same rotation; the listener may hand back either.
    tf::Quaternion q = transform.getRotation();
    // For a half turn about z the listener may return (0, 0, -1, 0) where (0, 0, 1, 0) is
    // expected. Their dot product is -1, and changing the sign makes the components comparable.
    if (q.dot(tc.expected) < 0)
      q *= -1.0;  // not unary minus: tf declares it twice, which clang refuses as ambiguous
    EXPECT_NEAR(q.x(), tc.expected.x(), tc.tolerance);
    EXPECT_NEAR(q.y(), tc.expected.y(), tc.tolerance);
    EXPECT_NEAR(q.z(), tc.expected.z(), tc.tolerance);
    EXPECT_NEAR(q.w(), tc.expected.w(), tc.tolerance);
  }
}

// Other nodes receive over TCP, where the publisher's outgoing queue decides
// what survives a burst: each packet's six temperatures are published back to
// back, faster than the connection sends them.
TEST(RTPublisher, EveryTemperatureOfABurstReachesAnotherNode)
{
  RTPublisher pub("", "base_link", "tool0_controller", true);
  tessera_test::Process listener(TESSERA_TEMPERATURE_LISTENER_BIN, { "__name:=temperature_listener" });
  // The listener prints this after subscribing but before spinning, so it shows that the process
  // is up and not that a connection exists.
  ASSERT_TRUE(listener.waitForOutput("listening"));

  // Packet k carries the temperatures 10 k + i; which of them arrived is read
  // back from the listener's lines.
  auto received = [&] {
    // Packet number to the joint indices seen. A set, so a reading counted twice cannot stand in
    // for a missing one.
    std::map<int, std::set<int>> seen;
    std::istringstream lines(listener.output());
    std::string line;
    while (std::getline(lines, line))
    {
      std::istringstream fields(line);
      std::string frame;
      double temperature;
      // Drops lines without a name and a number, such as the "listening" greeting.
      if (!(fields >> frame >> temperature))
        continue;
      // Undoes 10 k + i: a line ending in 123.0 is joint 3 of packet 12. It is unambiguous because
      // i stays below 10.
      int value = static_cast<int>(std::lround(temperature));
      seen[value / 10].insert(value % 10);
    }
    return seen;
  };
  auto complete = [](const std::map<int, std::set<int>>& seen) {
    int n = 0;
    // The comparison adds 1 for each packet with all six indices and 0 for a partial one.
    for (const auto& entry : seen)
      n += entry.second.size() == 6;
    return n;
  };

  int k = 0;  // the newest packet published
  auto publish = [&] {
    // Every packet gets a new number, so a late line from an old packet cannot be taken for one of
    // a newer packet.
    ++k;
    auto packet = makePacket<RTState_V3_0__1>();
    // Replaces the 30 + i set by makePacket, which would be the same for every packet.
    for (size_t i = 0; i < 6; ++i)
      packet->motor_temperatures[i] = 10.0 * k + i;
    pub.consume(std::shared_ptr<RTPacket>(packet));
  };
  // A packet's last temperature is always kept, however small the queue.
  auto lastArrived = [&](int p) {
    // A full roscpp queue drops its oldest messages first, so index 5, published last, is the one
    // to wait for. Waiting for all six would hide a loss behind a timeout.
    return waitFor([&] { return received()[p].count(5) > 0; }, "the last temperature of packet " + std::to_string(p));
  };

  // Packets published before the listener's connection is up are lost.
  ASSERT_TRUE(waitFor(
      [&] {
        // Each poll sends a further packet. Several may be under way when the first complete one
        // is noticed, so k can already be past it.
        publish();
        return complete(received()) >= 1;
      },
      "a packet of which all six temperatures arrived", std::chrono::seconds(20)))
      << listener.output();

  // Each further burst is published once the one before it has arrived: a
  // busy machine may hold the connection back for longer than the packets'
  // own period, and the queue then has more than one burst to hold.
  const int first = k + 1;
  for (int n = 0; n < 10; ++n)
  {
    // In the first round this waits for the newest packet of the connecting phase, later for the
    // burst published one round earlier.
    ASSERT_TRUE(lastArrived(k)) << listener.output();
    publish();
  }
  // The tenth burst has no later round to wait for it, so it is awaited here before the output is
  // read.
  ASSERT_TRUE(lastArrived(k)) << listener.output();
  auto seen = received();
  // Covers the ten bursts of the loop above. A packet that never arrived gets an empty set from
  // operator[], so it is reported as size 0.
  for (int p = first; p <= k; ++p)
    EXPECT_EQ(seen[p].size(), 6u) << "packet " << p;
}
