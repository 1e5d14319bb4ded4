// Every URScript text of each commander class, read back by the far end of a
// real loopback connection.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "tessera/ur/commander.h"

using tessera_test::Peer;

namespace
{
enum class Kind
{
  V1_X,
  V3_1__2,
  V3_3
};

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
  return nullptr;
}

using Text = std::optional<std::string>;  // nullopt: refused, nothing sent
const Text refused = std::nullopt;

struct Case
{
  std::string what;
  std::function<bool(URCommander&)> run;
  Text v1_x, v3_1__2, v3_3;

  const Text& expected(Kind kind) const
  {
    return kind == Kind::V1_X ? v1_x : kind == Kind::V3_1__2 ? v3_1__2 : v3_3;
  }
};

Case same(std::string what, std::function<bool(URCommander&)> run, Text text)
{
  return Case{ std::move(what), std::move(run), text, text, text };
}

Case v1AndV3(std::string what, std::function<bool(URCommander&)> run, Text v1, Text v3)
{
  return Case{ std::move(what), std::move(run), v1, v3, v3 };
}

std::string io(const std::string& call)
{
  return "sec io_fun():\n" + call + "\nend\n";
}

const std::array<double, 6> zeros{ 0, 0, 0, 0, 0, 0 };
const std::array<double, 6> mixed{ -1.0, 0.5, 3.14159265, -0.000001, 1e20, 0.123456789 };

std::vector<Case> cases()
{
  return {
    same("stopj", [](URCommander& c) { return c.stopj(2); }, "stopj(2.00000)\n"),
    same("stopj keeps the sign of a value that rounds to zero", [](URCommander& c) { return c.stopj(-0.000001); },
         "stopj(-0.00000)\n"),
    same("stopj rounds to nearest", [](URCommander& c) { return c.stopj(0.000005); }, "stopj(0.00001)\n"),
    same("setPayload", [](URCommander& c) { return c.setPayload(1.25); }, "set_payload(1.25000)\n"),
    same("setPayload never uses an exponent", [](URCommander& c) { return c.setPayload(1e20); },
         "set_payload(100000000000000000000.00000)\n"),
    same("setFlag true", [](URCommander& c) { return c.setFlag(3, true); }, "set_flag(3,True)\n"),
    same("setFlag prints the pin as a number, without a range test",
         [](URCommander& c) { return c.setFlag(200, false); }, "set_flag(200,False)\n"),
    same("setToolVoltage 0", [](URCommander& c) { return c.setToolVoltage(0); }, "set_tool_voltage(0)\n"),
    same("setToolVoltage 12", [](URCommander& c) { return c.setToolVoltage(12); }, "set_tool_voltage(12)\n"),
    same("setToolVoltage 24", [](URCommander& c) { return c.setToolVoltage(24); }, "set_tool_voltage(24)\n"),
    same("setToolVoltage 5 is refused", [](URCommander& c) { return c.setToolVoltage(5); }, refused),
    same("setToolVoltage 255 is refused", [](URCommander& c) { return c.setToolVoltage(255); }, refused),
    Case{ "speedj of zeros", [](URCommander& c) { return c.speedj(zeros, 1.5); },
          "speedj([0.00000,0.00000,0.00000,0.00000,0.00000,0.00000],1.50000,0.02000)\n",
          "speedj([0.00000,0.00000,0.00000,0.00000,0.00000,0.00000],1.50000)\n",
          "speedj([0.00000,0.00000,0.00000,0.00000,0.00000,0.00000],1.50000,0.00800)\n" },
    Case{ "speedj of mixed values", [](URCommander& c) { return c.speedj(mixed, -2); },
          "speedj([-1.00000,0.50000,3.14159,-0.00000,100000000000000000000.00000,0.12346],-2.00000,0.02000)\n",
          "speedj([-1.00000,0.50000,3.14159,-0.00000,100000000000000000000.00000,0.12346],-2.00000)\n",
          "speedj([-1.00000,0.50000,3.14159,-0.00000,100000000000000000000.00000,0.12346],-2.00000,0.00800)\n" },
    v1AndV3("setDigitalOut 0", [](URCommander& c) { return c.setDigitalOut(0, false); },
            io("set_digital_out(0,False)"), io("set_standard_digital_out(0,False)")),
    v1AndV3("setDigitalOut 7", [](URCommander& c) { return c.setDigitalOut(7, true); },
            io("set_digital_out(7,True)"), io("set_standard_digital_out(7,True)")),
    v1AndV3("setDigitalOut 8", [](URCommander& c) { return c.setDigitalOut(8, true); },
            io("set_digital_out(8,True)"), io("set_configurable_digital_out(0,True)")),
    v1AndV3("setDigitalOut 9", [](URCommander& c) { return c.setDigitalOut(9, true); },
            io("set_digital_out(9,True)"), io("set_configurable_digital_out(1,True)")),
    v1AndV3("setDigitalOut 15", [](URCommander& c) { return c.setDigitalOut(15, false); },
            io("set_digital_out(15,False)"), io("set_configurable_digital_out(7,False)")),
    v1AndV3("setDigitalOut 16", [](URCommander& c) { return c.setDigitalOut(16, true); },
            io("set_digital_out(16,True)"), io("set_tool_digital_out(0,True)")),
    v1AndV3("setDigitalOut 17", [](URCommander& c) { return c.setDigitalOut(17, false); },
            io("set_digital_out(17,False)"), io("set_tool_digital_out(1,False)")),
    v1AndV3("setDigitalOut 18", [](URCommander& c) { return c.setDigitalOut(18, true); },
            io("set_digital_out(18,True)"), refused),
    v1AndV3("setDigitalOut 255", [](URCommander& c) { return c.setDigitalOut(255, true); },
            io("set_digital_out(255,True)"), refused),
    v1AndV3("setAnalogOut", [](URCommander& c) { return c.setAnalogOut(1, 0.5); }, io("set_analog_out(1,0.5000)"),
            io("set_standard_analog_out(1,0.50000)")),
    v1AndV3("setAnalogOut rounds to its precision", [](URCommander& c) { return c.setAnalogOut(0, -0.123456); },
            io("set_analog_out(0,-0.1235)"), io("set_standard_analog_out(0,-0.12346)")),
    v1AndV3("setAnalogOut passes any pin on", [](URCommander& c) { return c.setAnalogOut(250, 0.00005); },
            io("set_analog_out(250,0.0001)"), io("set_standard_analog_out(250,0.00005)")),
    same("uploadProg sends the text as given", [](URCommander& c) { return c.uploadProg("def p():\r\n  sync()\nend"); },
         "def p():\r\n  sync()\nend"),
    same("write sends the text as given", [](URCommander& c) { return c.write("textmsg(\"a\")"); }, "textmsg(\"a\")"),
  };
}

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

class CommanderTest : public ::testing::TestWithParam<Kind>
{
protected:
  CommanderTest() : peer("127.0.0.1"), stream(std::string("127.0.0.1"), peer.port()), commander(make(GetParam(), stream))
  {
  }

  Peer peer;
  URStream stream;
  std::unique_ptr<URCommander> commander;
};
}  // namespace

TEST_P(CommanderTest, SendsEachCommandTextExactly)
{
  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());

  // After every command a marker follows, so a refused command is seen to have
  // sent nothing at all, and a sent one to have sent nothing more.
  const std::string marker = "# marker\n";
  for (const auto& c : cases())
  {
    SCOPED_TRACE(c.what);
    const Text& expected = c.expected(GetParam());
    EXPECT_EQ(c.run(*commander), expected.has_value());
    ASSERT_TRUE(commander->write(marker));

    const std::string want = expected.value_or("") + marker;
    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.receive(got, want.size())) << "expected " << want;
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }
}

TEST_P(CommanderTest, EveryCommandFailsWithoutAConnection)
{
  auto expectAllFail = [&](const char* state) {
    for (const auto& c : cases())
      EXPECT_FALSE(c.run(*commander)) << c.what << " while " << state;
    EXPECT_FALSE(commander->uploadProg("")) << "even an empty program while " << state;
  };

  expectAllFail("never connected");

  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());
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
  auto send = [&](uint8_t pin) {
    for (int i = 0; i < per_thread; ++i)
      EXPECT_TRUE(commander->setAnalogOut(pin, 0.25));
  };
  std::thread a(send, 1), b(send, 2);

  const std::string one = GetParam() == Kind::V1_X ? io("set_analog_out(1,0.2500)") : io("set_standard_analog_out(1,0.25000)");
  const std::string two = GetParam() == Kind::V1_X ? io("set_analog_out(2,0.2500)") : io("set_standard_analog_out(2,0.25000)");
  std::vector<uint8_t> got;
  bool received = peer.receive(got, 2 * per_thread * one.size());
  a.join();
  b.join();
  ASSERT_TRUE(received);

  std::string text(got.begin(), got.end());
  size_t ones = 0, twos = 0;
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
  EXPECT_EQ(ones, static_cast<size_t>(per_thread));
  EXPECT_EQ(twos, static_cast<size_t>(per_thread));
}

INSTANTIATE_TEST_SUITE_P(EachGeneration, CommanderTest, ::testing::Values(Kind::V1_X, Kind::V3_1__2, Kind::V3_3), kindName);
