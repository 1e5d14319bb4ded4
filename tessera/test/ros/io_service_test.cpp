// The IO and payload services through real service clients; the commands are
// read back on the controller's side of a real loopback stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>

#include "log_capture.h"
#include "peer.h"
#include "tessera/ros/io_service.h"
#include "tessera/ros/ur_msgs_fields.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/stream.h"
#include "wait.h"

using tessera_test::LogCapture;
using tessera_test::Peer;
using tessera_test::waitFor;

namespace
{
// Drives the IO and payload services as a ROS client would and compares the script text that
// reaches a loopback peer byte for byte. A call passes through IOService to a commander of the
// chosen controller generation, then through the stream to the peer, where received() reads it. A
// refused call is proven silent by sending a known command after it and finding that one first.
// Each test calls start() before using the services, unless it skips, and the reads must follow
// the order of the calls because they share one byte stream.
const float NaN = std::numeric_limits<float>::quiet_NaN();

struct Vector
{
  double x, y, z;
};

// A payload request in the field set of ur_msgs this build sees
// (ur_msgs_fields.h); the centre of gravity only where it has one.
template <typename Request>
Request payloadRequest(float mass, Vector cog)
{
  Request req;
  // The branch not taken is discarded when the template is instantiated, so a field that this
  // build's message lacks does not stop compilation. That works only while the request type is a
  // template parameter.
  if constexpr (ur_msgs_fields::HasCentreOfGravity<Request>::value)
  {
    req.mass = mass;
    req.center_of_gravity.x = cog.x;
    req.center_of_gravity.y = cog.y;
    req.center_of_gravity.z = cog.z;
  }
  else
    req.payload = mass;
  return req;
}

// A controller port (the peer), the node's stream to it, and the services on
// a commander of one controller generation.
class IOServiceTest : public ::testing::Test
{
protected:
  // Returns void because the ASSERT_ macros return from the function they stand in. The commander
  // and service are created here, not as plain members, since the generation is known only when a
  // test picks it.
  void start(int major)
  {
    if (major == 1)
      commander = std::make_unique<URCommander_V1_X>(stream);
    else
      commander = std::make_unique<URCommander_V3_3>(stream);
    service = std::make_unique<IOService>(*commander);
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(peer.accept());
    // Advertising takes effect asynchronously from the client's view, so a call made at once could
    // find no service. The false argument keeps the polling from logging a reason for each miss.
    ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/set_io", false); }, "corvid/set_io"));
    ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/set_payload", false); }, "corvid/set_payload"));
  }

  // The response's success. The call itself always succeeds: a refusal is
  // an answer, which a caller can tell from a node that does not answer.
  bool setIO(int8_t fun, int8_t pin, float state)
  {
    ur_msgs::SetIO srv;
    srv.request.fun = fun;
    srv.request.pin = pin;
    srv.request.state = state;
    // Only a non-fatal failure can be recorded in a function that returns a value. The test then
    // goes on with the response's default, which is false.
    if (!ros::service::call("corvid/set_io", srv))
      ADD_FAILURE() << "corvid/set_io did not answer";
    return srv.response.success;
  }

  bool setPayload(float mass, Vector cog = { 0.0, 0.0, 0.0 })
  {
    ur_msgs::SetPayload srv;
    srv.request = payloadRequest<ur_msgs::SetPayloadRequest>(mass, cog);
    if (!ros::service::call("corvid/set_payload", srv))
      ADD_FAILURE() << "corvid/set_payload did not answer";
    return srv.response.success;
  }

  // The next `expected.size()` bytes the controller receives.
  std::string received(const std::string& expected)
  {
    // Reads as many bytes as the expected text has, so anything sent beyond it stays queued and
    // spoils the next comparison. A failed read returns a text that no command equals.
    std::vector<uint8_t> bytes;
    if (!peer.receive(bytes, expected.size()))
      return "<nothing>";
    return std::string(bytes.begin(), bytes.end());
  }

  // A refused call sends nothing: the next bytes on the stream are those of
  // a command sent after it.
  void expectNothingSentBefore()
  {
    // TCP keeps the order of bytes, so a leaked command would fill the start of this read and the
    // comparison would fail, with no need to wait and see whether something arrives. Flag 7 works
    // as a marker for both generations because set_flag has the same text in both.
    const std::string marker = "sec io_fun():\nset_flag(7,True)\nend\n";
    ASSERT_TRUE(setIO(2, 7, 1.0f));
    EXPECT_EQ(received(marker), marker) << "nothing came before the marker";
  }

  LogCapture log;
  // The order of these members matters: the stream takes its port from the peer, and destruction
  // runs backwards, so the service goes before the commander it was built on, and the commander
  // before its stream.
  Peer peer{ "127.0.0.1" };
  URStream stream{ "127.0.0.1", peer.port() };
  std::unique_ptr<URCommander> commander;
  std::unique_ptr<IOService> service;
};

struct IOCase
{
  int major;
  int8_t fun;
  int8_t pin;
  float state;
  // Empty: the call fails and nothing is sent.
  std::string command;
};

std::string name(const IOCase& c)
{
  // std::to_string promotes the int8_t values to int, so pin -1 prints as "-1" and not as a
  // character.
  return std::to_string(c.major) + ".x fun " + std::to_string(c.fun) + " pin " + std::to_string(c.pin) + " state " +
         std::to_string(c.state);
}

// Defined ahead of IO_CASES, which joins these strings while the file's globals are initialised in
// order of definition.
const std::string SEC = "sec io_fun():\n";
const std::string END = "end\n";

const float Inf = std::numeric_limits<float>::infinity();

const std::vector<IOCase> IO_CASES = {
  // Digital outputs, one numbering of standard, configurable and tool outputs on 3.x.
  { 3, 1, 2, 1.0f, SEC + "set_standard_digital_out(2,True)\n" + END },
  { 3, 1, 2, 0.0f, SEC + "set_standard_digital_out(2,False)\n" + END },
  { 3, 1, 7, 0.5f, SEC + "set_standard_digital_out(7,True)\n" + END },
  { 3, 1, 9, 1.0f, SEC + "set_configurable_digital_out(1,True)\n" + END },
  { 3, 1, 16, 1.0f, SEC + "set_tool_digital_out(0,True)\n" + END },
  { 3, 1, 17, -1.0f, SEC + "set_tool_digital_out(1,False)\n" + END },
  { 3, 1, 2, NaN, SEC + "set_standard_digital_out(2,False)\n" + END },
  { 3, 1, 18, 1.0f, "" },
  { 3, 1, 20, 1.0f, "" },
  { 3, 1, -1, 1.0f, "" },
  { 1, 1, 9, 1.0f, SEC + "set_digital_out(9,True)\n" + END },
  { 1, 1, 10, 1.0f, "" },
  { 1, 1, 127, 1.0f, "" },
  { 1, 1, -1, 0.0f, "" },
  // Flags.
  { 3, 2, 5, 1.0f, SEC + "set_flag(5,True)\n" + END },
  { 3, 2, 5, -0.5f, SEC + "set_flag(5,False)\n" + END },
  { 1, 2, 31, 2.0f, SEC + "set_flag(31,True)\n" + END },
  { 3, 2, 99, 1.0f, "" },
  { 3, 2, 127, 1.0f, "" },
  { 3, 2, -1, 1.0f, "" },
  { 1, 2, -3, 2.0f, "" },
  // Analog outputs: a fraction of the output's range.
  { 3, 3, 0, 0.25f, SEC + "set_standard_analog_out(0,0.25000)\n" + END },
  { 3, 3, 1, 1.0f, SEC + "set_standard_analog_out(1,1.00000)\n" + END },
  { 1, 3, 1, 0.5f, SEC + "set_analog_out(1,0.5000)\n" + END },
  { 3, 3, 1, -0.5f, "" },
  { 3, 3, 0, 1e30f, "" },
  { 3, 3, 2, 0.5f, "" },
  { 3, 3, 127, 0.5f, "" },
  { 3, 3, -1, 0.5f, "" },
  { 3, 3, 0, NaN, "" },
  { 3, 3, 0, Inf, "" },
  // Tool voltage: the state truncated toward zero.
  { 3, 4, 0, 24.0f, SEC + "set_tool_voltage(24)\n" + END },
  { 3, 4, 0, 12.9f, SEC + "set_tool_voltage(12)\n" + END },
  { 1, 4, 0, 0.0f, SEC + "set_tool_voltage(0)\n" + END },
  { 3, 4, 0, -0.5f, SEC + "set_tool_voltage(0)\n" + END },
  { 3, 4, 0, 5.0f, "" },
  { 3, 4, 0, 268.0f, "" },
  { 3, 4, 0, -244.0f, "" },
  { 3, 4, 0, 1e10f, "" },
  { 3, 4, 0, NaN, "" },
  // Unknown function codes.
  { 3, 0, 1, 1.0f, "" },
  { 3, 5, 1, 1.0f, "" },
  { 1, 7, 1, 1.0f, "" },
  { 3, -1, 1, 1.0f, "" },
};
}  // namespace

TEST_F(IOServiceTest, EveryFunctionOn3x)
{
  start(3);
  for (const auto& tc : IO_CASES)
  {
    if (tc.major != 3)
      continue;
    SCOPED_TRACE(name(tc));
    // Cleared for each row, so the counts below belong to this row and its marker call alone. The
    // marker is accepted and adds no refusal.
    log.clear();
    if (tc.command.empty())
    {
      EXPECT_FALSE(setIO(tc.fun, tc.pin, tc.state));
      expectNothingSentBefore();
    }
    else
    {
      EXPECT_TRUE(setIO(tc.fun, tc.pin, tc.state));
      EXPECT_EQ(received(tc.command), tc.command);
    }
    // An unknown function code gets its own warning and no "Refused " line, while a known function
    // with bad arguments gets the reverse. An accepted call leaves neither.
    bool known = tc.fun >= 1 && tc.fun <= 4;
    EXPECT_EQ(log.count(ros::console::levels::Warn, "Invalid setIO function called (" + std::to_string(tc.fun) + ")"),
              known ? 0u : 1u);
    EXPECT_EQ(log.countContaining("Refused "), known && tc.command.empty() ? 1u : 0u) << "the reason is logged";
  }
}

TEST_F(IOServiceTest, EveryFunctionOn1x)
{
  // Covers the answer and the bytes sent. What the log says is checked on 3.x only.
  start(1);
  for (const auto& tc : IO_CASES)
  {
    if (tc.major != 1)
      continue;
    SCOPED_TRACE(name(tc));
    if (tc.command.empty())
    {
      EXPECT_FALSE(setIO(tc.fun, tc.pin, tc.state));
      expectNothingSentBefore();
    }
    else
    {
      EXPECT_TRUE(setIO(tc.fun, tc.pin, tc.state));
      EXPECT_EQ(received(tc.command), tc.command);
    }
  }
}

TEST_F(IOServiceTest, SetPayload)
{
  start(3);
  // Zero is a valid mass, and the text carries five decimals, so 1.5 is sent as 1.50000.
  EXPECT_TRUE(setPayload(1.5f));
  EXPECT_EQ(received(SEC + "set_payload(1.50000)\n" + END), SEC + "set_payload(1.50000)\n" + END);
  EXPECT_TRUE(setPayload(0.0f));
  EXPECT_EQ(received(SEC + "set_payload(0.00000)\n" + END), SEC + "set_payload(0.00000)\n" + END);
  EXPECT_EQ(log.count(ros::console::levels::Info, "setPayload called"), 1u) << "two calls within a second: one line";

  // NaN needs its own place here, since it compares false with both ends of a range. 10.5 is the
  // row nearest the accepted masses.
  for (float refused : { NaN, -5.0f, 3.4e38f, 10.5f })
  {
    SCOPED_TRACE(refused);
    log.clear();
    EXPECT_FALSE(setPayload(refused)) << "a mass no arm of a 3.x controller carries";
    EXPECT_EQ(log.countContaining("Refused payload "), 1u);
    expectNothingSentBefore();
  }
}

TEST_F(IOServiceTest, CentreOfGravityIsRefusedAsThePayloadCommandSetsTheMassOnly)
{
  // Skips before start(), so nothing is connected for a build that cannot express the request. The
  // rest still compiles there because payloadRequest() drops the vector.
  if (!ur_msgs_fields::kPayloadHasCentreOfGravity)
    GTEST_SKIP() << "ur_msgs/SetPayload of this build has no centre of gravity";
  start(3);
  // -0.0 equals 0.0 in a comparison, so it must count as no centre of gravity given.
  EXPECT_TRUE(setPayload(2.0f, { 0.0, -0.0, 0.0 })) << "no centre of gravity: the mass alone";
  EXPECT_EQ(received(SEC + "set_payload(2.00000)\n" + END), SEC + "set_payload(2.00000)\n" + END);

  struct Case
  {
    Vector cog;
    std::string given;  // as the warning names it
  };
  // One nonzero coordinate is enough for a refusal, whatever its sign. NaN is refused too, as it
  // is unequal to zero, and the warning prints it as "nan".
  const std::vector<Case> refused = {
    { { 0.0, 0.0, 0.05 }, "(0, 0, 0.05)" },
    { { -0.01, 0.0, 0.0 }, "(-0.01, 0, 0)" },
    { { 0.0, NaN, 0.0 }, "(0, nan, 0)" },
  };
  for (const auto& tc : refused)
  {
    SCOPED_TRACE(tc.given);
    log.clear();
    EXPECT_FALSE(setPayload(1.5f, tc.cog));
    EXPECT_EQ(log.count(ros::console::levels::Warn,
                        "setPayload refused: centre of gravity " + tc.given +
                            " m given, but the controller's payload command sets the mass only; send (0, 0, 0) to "
                            "set the mass of 1.5 kg alone"),
              1u);
    expectNothingSentBefore();
  }
}

TEST_F(IOServiceTest, CallsAnswerFalseWhileTheStreamIsDownAndTheLogSaysWhy)
{
  start(3);
  stream.disconnect();
  // Drops whatever connecting and disconnecting logged, so that only the three calls are counted.
  log.clear();
  EXPECT_FALSE(setIO(1, 2, 1.0f));
  EXPECT_FALSE(setIO(4, 0, 24.0f));
  EXPECT_FALSE(setPayload(1.5f));
  EXPECT_TRUE(peer.clientClosed());
  EXPECT_EQ(log.count(ros::console::levels::Warn,
                      "Could not send a command to 127.0.0.1:" + std::to_string(peer.port()) +
                          ": not connected (the node connects again by itself)"),
            1u)
      << "why, once for the three calls";
}

// Each call is logged at info level, one line a second per kind of call.
TEST_F(IOServiceTest, CallsAreLoggedOnceASecondPerPin)
{
  start(3);
  // The state alternates between on, off and on, which must not produce further lines: the limit
  // goes by function and pin. The call for pin 3 falls within the same second and still gets its
  // line, which a single limit for the whole service would suppress.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(setIO(1, 2, i % 2 == 0 ? 1.0f : 0.0f));
  EXPECT_TRUE(setIO(1, 3, 1.0f));
  EXPECT_EQ(log.count(ros::console::levels::Info, "setIO called with [1, 2]"), 1u);
  EXPECT_EQ(log.count(ros::console::levels::Info, "setIO called with [1, 3]"), 1u) << "another pin is another line";
}
