// Every URScript text of each commander class, read back by the far end of a
// real loopback connection.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "peer.h"
#include "tessera/ur/commander.h"

using tessera_test::Peer;

namespace
{
// The commander classes under test; the text columns of Case are in the same order.
enum class Kind
{
  V1_X,
  V3_1__2,
  V3_3
};

// The commander works on the caller's stream, so the stream has to be kept alive alongside it.
std::unique_ptr<URCommander> make(Kind kind, URStream& stream)
{
  switch (kind)
  {
    case Kind::V1_X:
      return std::make_unique<URCommander_V1_X>(stream);
    case Kind::V3_1__2:
      return std::make_unique<URCommander_V3_1__2>(stream);
    case Kind::V3_3:
      return std::make_unique<URCommander_V3_3>(stream);
  }
  // Reached just for a value that is none of the enumerators; it gives the function a result on
  // that path too.
  return nullptr;
}

using Text = std::optional<std::string>;  // nullopt: refused, nothing sent
const Text refused = std::nullopt;

// One call on a commander with the text that it must put on the wire for each class. The call is a
// function taking the base class, so the same row runs against all three.
struct Case
{
  std::string what;
  std::function<bool(URCommander&)> run;
  Text v1_x, v3_1__2, v3_3;

  // Returns a reference into the row, which is valid as long as the row is.
  const Text& expected(Kind kind) const
  {
    return kind == Kind::V1_X ? v1_x : kind == Kind::V3_1__2 ? v3_1__2 : v3_3;
  }
};

// For commands that read the same in all three classes; the one text is copied into each column.
Case same(std::string what, std::function<bool(URCommander&)> run, Text text)
{
  return Case{ std::move(what), std::move(run), text, text, text };
}

// For commands whose name or number format changed between 1.x and 3.x: both 3.x classes get the
// second text.
Case v1AndV3(std::string what, std::function<bool(URCommander&)> run, Text v1, Text v3)
{
  return Case{ std::move(what), std::move(run), v1, v3, v3 };
}

// The wrapping expected around IO commands: io("set_flag(3,True)") gives "sec io_fun():", the call
// and "end" on three lines, the last one ended by a newline too. The motion commands stopj and
// speedj go out as a bare line.
std::string io(const std::string& call)
{
  return "sec io_fun():\n" + call + "\nend\n";
}

const std::array<double, 6> zeros{ 0, 0, 0, 0, 0, 0 };
// Values that strain the five-decimal format: -0.000001 rounds to zero but keeps its sign as
// -0.00000, 1e20 must be written out in digits without an exponent, and 0.123456789 rounds up to
// 0.12346.
const std::array<double, 6> mixed{ -1.0, 0.5, 3.14159265, -0.000001, 1e20, 0.123456789 };
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Rows sit on both sides of each limit. On 3.x, digital pins 0 to 7 are standard outputs, 8 to 15
// configurable ones and 16 to 17 those of the tool, each group numbered from 0: pin 15 becomes
// configurable output 15 - 8 = 7. On 1.x, pins 0 to 9 keep their number and the rest are refused.
// A tool voltage of 268 is 256 + 12, which would pass for 12 if cut down to eight bits. The speedj
// texts differ in their last argument: 0.02, none, or 0.008.
std::vector<Case> cases()
{
  // A table, a row per case, aligned by hand.
  // clang-format off
  return {
    same("stopj", [](URCommander& c) { return c.stopj(2); }, "stopj(2.00000)\n"),
    same("stopj keeps the sign of a value that rounds to zero", [](URCommander& c) { return c.stopj(-0.000001); },
         "stopj(-0.00000)\n"),
    same("stopj rounds to nearest", [](URCommander& c) { return c.stopj(0.000005); }, "stopj(0.00001)\n"),
    same("stopj of NaN is refused", [](URCommander& c) { return c.stopj(NaN); }, refused),
    same("setPayload", [](URCommander& c) { return c.setPayload(1.25); }, io("set_payload(1.25000)")),
    same("setPayload of nothing", [](URCommander& c) { return c.setPayload(0); }, io("set_payload(0.00000)")),
    same("setPayload of the heaviest CB arm's payload", [](URCommander& c) { return c.setPayload(10); },
         io("set_payload(10.00000)")),
    same("setPayload above it is refused", [](URCommander& c) { return c.setPayload(10.001); }, refused),
    same("setPayload of a negative mass is refused", [](URCommander& c) { return c.setPayload(-5); }, refused),
    same("setPayload of NaN is refused", [](URCommander& c) { return c.setPayload(NaN); }, refused),
    same("setPayload of the largest float is refused", [](URCommander& c) { return c.setPayload(3.4e38); }, refused),
    same("setFlag true", [](URCommander& c) { return c.setFlag(3, true); }, io("set_flag(3,True)")),
    same("setFlag 31, the last flag", [](URCommander& c) { return c.setFlag(31, false); }, io("set_flag(31,False)")),
    same("setFlag 32 is refused", [](URCommander& c) { return c.setFlag(32, true); }, refused),
    same("setFlag -1 is refused", [](URCommander& c) { return c.setFlag(-1, true); }, refused),
    same("setToolVoltage 0", [](URCommander& c) { return c.setToolVoltage(0); }, io("set_tool_voltage(0)")),
    same("setToolVoltage 12", [](URCommander& c) { return c.setToolVoltage(12); }, io("set_tool_voltage(12)")),
    same("setToolVoltage 24", [](URCommander& c) { return c.setToolVoltage(24); }, io("set_tool_voltage(24)")),
    same("setToolVoltage 5 is refused", [](URCommander& c) { return c.setToolVoltage(5); }, refused),
    same("setToolVoltage 268 is refused, not taken for 12", [](URCommander& c) { return c.setToolVoltage(268); },
         refused),
    same("setToolVoltage NaN is refused", [](URCommander& c) { return c.setToolVoltage(NaN); }, refused),
    Case{ "speedj of zeros", [](URCommander& c) { return c.speedj(zeros, 1.5); },
          "speedj([0.00000,0.00000,0.00000,0.00000,0.00000,0.00000],1.50000,0.02000)\n",
          "speedj([0.00000,0.00000,0.00000,0.00000,0.00000,0.00000],1.50000)\n",
          "speedj([0.00000,0.00000,0.00000,0.00000,0.00000,0.00000],1.50000,0.00800)\n" },
    Case{ "speedj of mixed values", [](URCommander& c) { return c.speedj(mixed, -2); },
          "speedj([-1.00000,0.50000,3.14159,-0.00000,100000000000000000000.00000,0.12346],-2.00000,0.02000)\n",
          "speedj([-1.00000,0.50000,3.14159,-0.00000,100000000000000000000.00000,0.12346],-2.00000)\n",
          "speedj([-1.00000,0.50000,3.14159,-0.00000,100000000000000000000.00000,0.12346],-2.00000,0.00800)\n" },
    same("speedj with a NaN speed is refused",
         [](URCommander& c) { return c.speedj({ 0, 0, 0, NaN, 0, 0 }, 1.5); }, refused),
    same("speedj with an infinite acceleration is refused", [](URCommander& c) { return c.speedj(zeros, -Inf); },
         refused),
    v1AndV3("setDigitalOut 0", [](URCommander& c) { return c.setDigitalOut(0, false); },
            io("set_digital_out(0,False)"), io("set_standard_digital_out(0,False)")),
    v1AndV3("setDigitalOut 7", [](URCommander& c) { return c.setDigitalOut(7, true); },
            io("set_digital_out(7,True)"), io("set_standard_digital_out(7,True)")),
    v1AndV3("setDigitalOut 8", [](URCommander& c) { return c.setDigitalOut(8, true); },
            io("set_digital_out(8,True)"), io("set_configurable_digital_out(0,True)")),
    v1AndV3("setDigitalOut 9", [](URCommander& c) { return c.setDigitalOut(9, true); },
            io("set_digital_out(9,True)"), io("set_configurable_digital_out(1,True)")),
    v1AndV3("setDigitalOut 10", [](URCommander& c) { return c.setDigitalOut(10, true); }, refused,
            io("set_configurable_digital_out(2,True)")),
    v1AndV3("setDigitalOut 15", [](URCommander& c) { return c.setDigitalOut(15, false); }, refused,
            io("set_configurable_digital_out(7,False)")),
    v1AndV3("setDigitalOut 16", [](URCommander& c) { return c.setDigitalOut(16, true); }, refused,
            io("set_tool_digital_out(0,True)")),
    v1AndV3("setDigitalOut 17", [](URCommander& c) { return c.setDigitalOut(17, false); }, refused,
            io("set_tool_digital_out(1,False)")),
    same("setDigitalOut 18 is refused", [](URCommander& c) { return c.setDigitalOut(18, true); }, refused),
    same("setDigitalOut 127 is refused", [](URCommander& c) { return c.setDigitalOut(127, true); }, refused),
    same("setDigitalOut -1 is refused", [](URCommander& c) { return c.setDigitalOut(-1, true); }, refused),
    v1AndV3("setAnalogOut", [](URCommander& c) { return c.setAnalogOut(1, 0.5); }, io("set_analog_out(1,0.5000)"),
            io("set_standard_analog_out(1,0.50000)")),
    v1AndV3("setAnalogOut rounds to its precision", [](URCommander& c) { return c.setAnalogOut(0, 0.123456); },
            io("set_analog_out(0,0.1235)"), io("set_standard_analog_out(0,0.12346)")),
    v1AndV3("setAnalogOut of the whole range", [](URCommander& c) { return c.setAnalogOut(0, 1.0); },
            io("set_analog_out(0,1.0000)"), io("set_standard_analog_out(0,1.00000)")),
    same("setAnalogOut 2 is refused", [](URCommander& c) { return c.setAnalogOut(2, 0.5); }, refused),
    same("setAnalogOut -1 is refused", [](URCommander& c) { return c.setAnalogOut(-1, 0.5); }, refused),
    same("setAnalogOut above the range is refused", [](URCommander& c) { return c.setAnalogOut(0, 1e30); }, refused),
    same("setAnalogOut below the range is refused", [](URCommander& c) { return c.setAnalogOut(1, -0.5); }, refused),
    same("setAnalogOut of infinity is refused", [](URCommander& c) { return c.setAnalogOut(0, Inf); }, refused),
    same("uploadProg sends the text as given", [](URCommander& c) { return c.uploadProg("def p():\r\n  sync()\nend"); },
         "def p():\r\n  sync()\nend"),
    same("write sends the text as given", [](URCommander& c) { return c.write("textmsg(\"a\")"); }, "textmsg(\"a\")"),
  };
  // clang-format on
}

// Gives the tests readable names in place of an index. GoogleTest accepts letters, digits and
// underscores here, and the names must differ from each other.
std::string kindName(const ::testing::TestParamInfo<Kind>& info)
{
  switch (info.param)
  {
    case Kind::V1_X:
      return "V1_X";
    case Kind::V3_1__2:
      return "V3_1__2";
    case Kind::V3_3:
      return "V3_3";
  }
  return "unknown";
}

// Joins a commander to a listening peer on the loopback address. The constructor does not connect:
// a test calls connect() and accept() itself, so that the state before a connection can be tested
// as well.
class CommanderTest : public ::testing::TestWithParam<Kind>
{
protected:
  CommanderTest()
    : peer("127.0.0.1"), stream(std::string("127.0.0.1"), peer.port()), commander(make(GetParam(), stream))
  {
  }

  // Members are initialised in the order declared here: the stream needs the peer's port, and the
  // commander needs the stream. Changing the order would read a port from a peer not yet built.
  Peer peer;
  URStream stream;
  std::unique_ptr<URCommander> commander;
};
}  // namespace

TEST_P(CommanderTest, SendsEachCommandTextExactly)
{
  // Connecting before accepting works in a single thread, because the system completes the
  // connection for a listening socket before accept() is called.
  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());

  // After every command a marker follows, so a refused command is seen to have
  // sent nothing at all, and a sent one to have sent nothing more.
  const std::string marker = "# marker\n";
  for (const auto& c : cases())
  {
    SCOPED_TRACE(c.what);
    const Text& expected = c.expected(GetParam());
    // The return value must agree with the wire: true exactly when the row has a text to send.
    EXPECT_EQ(c.run(*commander), expected.has_value());
    ASSERT_TRUE(commander->write(marker));

    // For a refused command this is the marker alone, so any byte the command did send would stand
    // where the marker should begin.
    const std::string want = expected.value_or("") + marker;
    std::vector<uint8_t> got;
    // This has to end the test and not just note a failure: once the bytes run short, the later
    // rows would be read from the wrong place.
    ASSERT_TRUE(peer.receive(got, want.size())) << "expected " << want;
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }
}

// Runs the whole table twice without a connection, before the first connect and after a
// disconnect. Commands that are valid must fail too, and not report success for a text that went
// nowhere.
TEST_P(CommanderTest, EveryCommandFailsWithoutAConnection)
{
  auto expectAllFail = [&](const char* state) {
    for (const auto& c : cases())
      EXPECT_FALSE(c.run(*commander)) << c.what << " while " << state;
    // An empty program has no bytes to send, so a check that counts the bytes left over would call
    // it a success; it must fail all the same.
    EXPECT_FALSE(commander->uploadProg("")) << "even an empty program while " << state;
  };

  expectAllFail("never connected");

  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());
  // The peer has accepted by now, so whatever might still be sent after this call has someone to
  // arrive at, and the last check below can notice it.
  stream.disconnect();
  expectAllFail("disconnected by this side");
  EXPECT_TRUE(peer.clientClosed());
  EXPECT_EQ(peer.receiveAll(std::chrono::milliseconds(50)), "") << "nothing reached the controller";
}

TEST_P(CommanderTest, ConcurrentCommandsArriveWhole)
{
  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());

  // Multi-line IO programs from two threads: each must reach the controller in one piece.
  const int per_thread = 200;
  // The pin tells the two threads' programs apart in the received bytes; everything else in them
  // is the same.
  auto send = [&](int pin) {
    for (int i = 0; i < per_thread; ++i)
      EXPECT_TRUE(commander->setAnalogOut(pin, 0.25));
  };
  std::thread a(send, 0), b(send, 1);

  // The two texts differ in one digit and so have the same length, which the byte count and the
  // step of the loop below depend on.
  const std::string one = GetParam() == Kind::V1_X ? io("set_analog_out(0,0.2500)") :
                                                     io("set_standard_analog_out(0,0.25000)");
  const std::string two = GetParam() == Kind::V1_X ? io("set_analog_out(1,0.2500)") :
                                                     io("set_standard_analog_out(1,0.25000)");
  std::vector<uint8_t> got;
  // Reads while the threads are still writing, so they cannot get stuck on a full socket buffer.
  // On 1.x a program has 43 bytes, so 2 * 200 * 43 = 17200 are expected.
  bool received = peer.receive(got, 2 * per_thread * one.size());
  // The result is asserted after both joins: leaving the test with a thread not yet joined would
  // end the whole process through std::terminate.
  a.join();
  b.join();
  ASSERT_TRUE(received);

  std::string text(got.begin(), got.end());
  size_t ones = 0, twos = 0;
  // Walks through the bytes one program at a time. A whole program must begin at each step; if two
  // were mixed, neither text matches, and FAIL() leaves the test with the position.
  for (size_t pos = 0; pos < text.size();)
  {
    if (text.compare(pos, one.size(), one) == 0)
      ++ones;
    else if (text.compare(pos, two.size(), two) == 0)
      ++twos;
    else
      FAIL() << "interleaved command at byte " << pos << ": " << text.substr(pos, one.size());
    pos += one.size();
  }
  // Whole programs are not enough: equal counts show that no thread lost a command while the other
  // sent one twice.
  EXPECT_EQ(ones, static_cast<size_t>(per_thread));
  EXPECT_EQ(twos, static_cast<size_t>(per_thread));
}

// Runs each CommanderTest once per class, with the class in the test's name.
INSTANTIATE_TEST_SUITE_P(EachGeneration, CommanderTest, ::testing::Values(Kind::V1_X, Kind::V3_1__2, Kind::V3_3),
                         kindName);

// What a refusal tells the user, and the payload range of each generation.
namespace
{
// A call with the exact warning it must give. The row builds its own commander, because the
// wording and the payload range depend on the controller's generation and not just on the class.
struct Refusal
{
  std::string what;
  std::function<std::unique_ptr<URCommander>(URStream&)> make;
  std::function<bool(URCommander&)> run;
  std::string line;  // empty: accepted
};

std::unique_ptr<URCommander> v1(URStream& s)
{
  return std::make_unique<URCommander_V1_X>(s);
}
// Same class as v5 but with 3 as its generation, which shows in the messages as "3.x" and limits
// the payload to 10 kg.
std::unique_ptr<URCommander> v3(URStream& s)
{
  return std::make_unique<URCommander_V3_3>(s, 3);
}
// With 5 as the generation the same class takes up to 35 kg, so 12.5 kg passes here and is refused
// by v1.
std::unique_ptr<URCommander> v5(URStream& s)
{
  return std::make_unique<URCommander_V3_3>(s, 5);
}

// Messages repeat the value as the user gave it and not in the five-decimal format of the wire:
// 0.5 and 1e+30, not 0.50000. The payload rows go up to 35 and just past it to 35.5, to pin down
// that the limit itself is allowed.
const std::vector<Refusal> REFUSALS = {
  { "flag pin 99", v3, [](URCommander& c) { return c.setFlag(99, true); },
    "Refused flag 99 = True: this 3.x controller has flags 0 to 31" },
  { "digital pin 10 on 1.x", v1, [](URCommander& c) { return c.setDigitalOut(10, false); },
    "Refused digital output 10 = False: this 1.x controller has digital outputs 0 to 9" },
  { "negative digital pin", v5, [](URCommander& c) { return c.setDigitalOut(-1, true); },
    "Refused digital output -1 = True: this 5.x controller has digital outputs 0 to 17" },
  { "analog pin 2", v3, [](URCommander& c) { return c.setAnalogOut(2, 0.5); },
    "Refused analog output 2 = 0.5: this 3.x controller has analog outputs 0 to 1" },
  { "analog value 1e30", v1, [](URCommander& c) { return c.setAnalogOut(0, 1e30); },
    "Refused analog output 0 = 1e+30: the value is a fraction of the output's range, from 0 to 1" },
  { "tool voltage 5", v3, [](URCommander& c) { return c.setToolVoltage(5); },
    "Refused tool voltage 5 V: the tool takes 0, 12 or 24 V" },
  { "payload -5 kg", v3, [](URCommander& c) { return c.setPayload(-5); },
    "Refused payload -5 kg: from 0 to 10 kg on a 3.x controller" },
  { "payload 12.5 kg on a CB arm", v1, [](URCommander& c) { return c.setPayload(12.5); },
    "Refused payload 12.5 kg: from 0 to 10 kg on a 1.x controller" },
  { "payload 12.5 kg on an e-series arm", v5, [](URCommander& c) { return c.setPayload(12.5); }, "" },
  { "payload 35 kg on an e-series arm", v5, [](URCommander& c) { return c.setPayload(35); }, "" },
  { "payload 35.5 kg on an e-series arm", v5, [](URCommander& c) { return c.setPayload(35.5); },
    "Refused payload 35.5 kg: from 0 to 35 kg on a 5.x controller" },
  { "payload NaN", v5, [](URCommander& c) { return c.setPayload(NaN); },
    "Refused payload nan kg: from 0 to 35 kg on a 5.x controller" },
  { "speedj with a NaN speed", v3,
    [](URCommander& c) {
      // The first of the six speeds is the bad one, and the message calls it joint 1: joints are
      // counted from one there.
      return c.speedj({ NaN, 0, 0, 0, 0, 0 }, 1.0);
    },
    "Refused speedj with joint 1 speed nan: every number must be finite" },
  { "speedj with an infinite acceleration", v1, [](URCommander& c) { return c.speedj(zeros, -Inf); },
    "Refused speedj with acceleration -inf: every number must be finite" },
  { "stopj with a NaN deceleration", v5, [](URCommander& c) { return c.stopj(NaN); },
    "Refused stopj with deceleration nan: every number must be finite" },
};
}  // namespace

TEST(CommanderRefusal, SaysWhatWasAskedAndWhatTheControllerTakes)
{
  for (const auto& r : REFUSALS)
  {
    SCOPED_TRACE(r.what);
    // A fresh connection per row, so nothing received here can come from the row before.
    Peer peer("127.0.0.1");
    URStream stream(std::string("127.0.0.1"), peer.port());
    auto commander = r.make(stream);
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(peer.accept());
    // Created after the connection is up, so that lines logged while connecting do not count
    // towards the single line expected below.
    tessera_test::LogCapture log;
    EXPECT_EQ(r.run(*commander), r.line.empty());
    if (r.line.empty())
    {
      // Just the arrival of something is checked here; the exact payload text is the business of
      // the table above.
      EXPECT_NE(peer.receiveAll(std::chrono::milliseconds(100)), "") << "sent";
      EXPECT_EQ(log.countContaining("Refused"), 0u);
    }
    else
    {
      // The bytes are checked as well as the return value, since a command could be reported as
      // refused and still have been sent.
      EXPECT_EQ(peer.receiveAll(std::chrono::milliseconds(50)), "") << "nothing reached the controller";
      EXPECT_EQ(log.count(ros::console::levels::Warn, r.line), 1u) << r.line;
      EXPECT_EQ(log.lines().size(), 1u) << "one line";
    }
  }
}
