// URScript received on the client ports: recorded as sent, and the IO, flag,
// tool-voltage and payload calls change the simulated state in the dialect
// of the controller's version, so that they show up in the packets.

#include <map>

#include <gtest/gtest.h>

#include "support.h"

using namespace sim_test;

namespace
{
// One row of a table-driven test: `text` is sent to a simulator of `version` on `port`, then the
// value of `field` is compared as text with `expected`. kCases feeds ScriptTest, where the value
// has to change; kRefused feeds RefusedScriptTest, where `expected` is the starting value.
struct ScriptCase
{
  const char* name;
  const char* version;
  int port;
  const char* text;
  const char* field;            // key in the control "io" reply
  // Compared as a string, so it must be spelled as the simulator prints it. For digital outputs it
  // is the whole word in decimal: setting bit 3 of 4162 gives 4162 + 8 = 4170, and clearing bit 1
  // gives 4162 - 2 = 4160.
  const char* expected;         // its value afterwards
  // Required in every kRefused row, because the refused test builds a std::string from it; rows of
  // kCases leave it null and their test never reads it.
  const char* event = nullptr;  // a refused call: the event that says why
};

// Digital outputs start as 0x42 (and bit 12 on 3.x): 66, or 4162.
const ScriptCase kCases[] = {
  { "StandardDigitalOut", "3.5", 30002, "sec io_fun():\nset_standard_digital_out(3,True)\nend\n", "digital_out",
    "4170" },
  { "StandardDigitalOutOff", "3.5", 30002, "sec io_fun():\nset_standard_digital_out(1,False)\nend\n", "digital_out",
    "4160" },
  { "ConfigurableDigitalOutOnRealtimePort", "3.3", 30003, "sec io_fun():\nset_configurable_digital_out(1,True)\nend\n",
    "digital_out", "4674" },
  { "ToolDigitalOut", "3.0", 30002, "sec io_fun():\nset_tool_digital_out(1,True)\nend\n", "digital_out", "135234" },
  { "DigitalOutOf1x", "1.8", 30002, "sec io_fun():\nset_digital_out(9,True)\nend\n", "digital_out", "578" },
  { "StandardAnalogOut", "3.3", 30002, "sec io_fun():\nset_standard_analog_out(1,0.50000)\nend\n", "analog_out",
    "0.25,0.5" },
  { "AnalogOutOf1x", "1.7", 30002, "sec io_fun():\nset_analog_out(0,0.7500)\nend\n", "analog_out", "0.75,0.625" },
  { "Flag", "3.5", 30002, "set_flag(3,True)\n", "flags", "8" },
  { "ToolVoltage", "3.5", 30002, "set_tool_voltage(12)\n", "tool_voltage", "12" },
  { "Payload", "5.1", 30003, "set_payload(1.25000)\n", "payload", "1.25" },
};

// Calls a controller of that version refuses: before the program runs (it
// does not compile for that controller), or when the call comes. Nothing
// changes, and the event says where and why.
const ScriptCase kRefused[] = {
  { "NewDigitalOutOn1x", "1.8", 30002, "sec io_fun():\nset_standard_digital_out(3,True)\nend\n", "digital_out", "66",
    "refused: line 2, column 1: 'set_standard_digital_out' is not a function of a 1.x controller (only of 3.x and "
    "5.x)" },
  { "PinOutOfRange", "3.5", 30002, "sec io_fun():\nset_standard_digital_out(8,True)\nend\n", "digital_out", "4162",
    "ended: runtime error at line 2, column 1: set_standard_digital_out: n 8 is outside 0 to 7" },
  { "LowerCaseBoolean", "3.5", 30002, "sec io_fun():\nset_standard_digital_out(3,true)\nend\n", "digital_out", "4162",
    "refused: line 2, column 28: 'true' is not a variable of this program: nothing assigns it (the booleans are True "
    "and False)" },
  { "ToolVoltageNotOfTheThree", "3.5", 30002, "set_tool_voltage(5)\n", "tool_voltage", "24",
    "ended: runtime error at line 1, column 1: set_tool_voltage: voltage 5 is not 0, 12 or 24" },
  { "MotionInASecondaryProgram", "3.5", 30002, "sec io_fun():\nset_flag(1,True)\nstopj(1.0)\nend\n", "flags", "0",
    "refused: line 3, column 1: 'stopj' moves the arm, which a secondary program cannot" },
};

// Asks for a fresh "io" reply on each call, so it can be polled. The reply is split at white space
// and each word at its first '='; a field that is absent yields an empty string.
std::string ioField(Sim& sim, const std::string& field)
{
  std::map<std::string, std::string> kv;
  std::istringstream in(sim.ok("io"));
  for (std::string w; in >> w;)
    kv[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  return kv[field];
}

class ScriptTest : public ::testing::TestWithParam<ScriptCase>
{
};
// A fixture of its own, so that the refused rows can be bound to a different test body than the
// accepted ones.
class RefusedScriptTest : public ::testing::TestWithParam<ScriptCase>
{
};

// googletest builds the test name from this, so names must be unique within a table and hold no
// spaces or punctuation.
std::string caseName(const ::testing::TestParamInfo<ScriptCase>& info)
{
  return info.param.name;
}
}  // namespace

TEST_P(ScriptTest, ChangesTheStateAndIsRecordedAsSent)
{
  const ScriptCase& c = GetParam();
  Sim sim(c.version, { "--quiet" });
  int fd = connectTo(sim.address(), c.port);
  ASSERT_TRUE(sendAll(fd, c.text));
  // Sending only hands the bytes to the socket; the script takes effect some time later, hence
  // polling instead of a single check.
  EXPECT_TRUE(waitFor([&] { return ioField(sim, c.field) == c.expected; },
                      std::string(c.field) + " = " + c.expected + " (now " + ioField(sim, c.field) + ")"));
  auto scripts = sim.lines("scripts " + std::to_string(c.port));
  ASSERT_EQ(scripts.size(), 1u);
  std::string escaped = c.text;
  // The record holds a script on one line, with each newline written as a backslash and an 'n'.
  // The search resumes at `at + 2` to step over the two characters just put in.
  for (size_t at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at + 2))
    escaped.replace(at, 1, "\\n");
  // Drops the record's first tab-separated field and compares the rest: the port, a tab, the
  // escaped script.
  EXPECT_EQ(scripts[0].substr(scripts[0].find('\t') + 1), std::to_string(c.port) + "\t" + escaped);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Calls, ScriptTest, ::testing::ValuesIn(kCases), caseName);

TEST_P(RefusedScriptTest, ChangesNothingAndRecordsTheError)
{
  const ScriptCase& c = GetParam();
  Sim sim(c.version, { "--quiet" });
  int fd = connectTo(sim.address(), c.port);
  ASSERT_TRUE(sendAll(fd, c.text));
  // The event has to come first: the state already equals `expected` before the script is handled,
  // so checking it at once would prove nothing. The leading tab makes the match start at the
  // beginning of a field.
  EXPECT_TRUE(waitFor([&] { return hasEvent(sim, std::string("\t") + c.event); }, c.event)) << sim.output();
  EXPECT_EQ(ioField(sim, c.field), c.expected);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusedScriptTest, ::testing::ValuesIn(kRefused), caseName);

namespace
{
// The sub-package of `type` in the next state message on 30002.
std::string subPackage(int fd, int type)
{
  // Other message types may come in between, so up to five packets are read before giving up.
  for (int i = 0; i < 5; ++i)
  {
    std::string m;
    if (!readPacket(fd, m))
      break;
    if (u8(m, 4) != 16)
      continue;
    // Sub-packages start after the 5-byte message header (length, type). Each opens with its own
    // 4-byte length, which counts itself and is therefore the step to the next, followed by a type
    // byte.
    for (size_t at = 5; at + 5 <= m.size(); at += u32(m, at))
      if (u8(m, at + 4) == type)
        return m.substr(at, u32(m, at));
  }
  ADD_FAILURE() << "no sub-package of type " << type;
  // The failure above does not stop the test, so the caller still gets enough bytes for its
  // fixed-offset reads, the furthest of which ends at byte 41.
  return std::string(100, '\0');
}
}  // namespace

TEST(Script, StateChangesShowUpInThePackets)
{
  Sim sim("3.5", { "--quiet" });
  int cmd = connectTo(sim.address(), 30002);
  ASSERT_TRUE(sendAll(cmd, "sec io_fun():\nset_standard_digital_out(3,True)\nend\n"
                           "sec io_fun():\nset_standard_analog_out(0,0.12500)\nend\n"
                           "set_tool_voltage(12)\nset_payload(2.00000)\n"));
  // The payload call is the last in the text sent, so its effect serves as the sign that the
  // earlier calls are done too.
  EXPECT_TRUE(waitFor([&] { return ioField(sim, "payload") == "2"; }, "the payload"));

  // A new connection, because `cmd` has not been read and may still hold packets from before the
  // change.
  int state = connectTo(sim.address(), 30002);
  std::string mb = subPackage(state, 3);
  // Offsets into a sub-package count from its own length field, so they include its 5-byte header.
  EXPECT_EQ(u32(mb, 9) & (1u << 3), 1u << 3) << "masterboard digital output bit 3";
  EXPECT_DOUBLE_EQ(f64(mb, 33), 0.125) << "masterboard analog output 0";
  std::string tool = subPackage(state, 2);
  EXPECT_EQ(u8(tool, 27), 12) << "tool data: output voltage";

  int rt = connectTo(sim.address(), 30003);
  std::string p;
  ASSERT_TRUE(readPacket(rt, p));
  EXPECT_EQ(u64(p, 1044) & (1u << 3), 1u << 3) << "realtime digital outputs";
  // The z component is the third double of the vector at 540, hence + 16; the expected value is
  // -19.62 - 2 = -21.62.
  EXPECT_DOUBLE_EQ(f64(p, 540 + 16), -9.81 * 2.0 - 2.0) << "tcp_force z with the 2 kg payload";
  close(cmd);
  close(state);
  close(rt);
}
