// The test client of the controller simulator, against a running simulator:
// what other tests read through it must be what the simulator received.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback.h"
#include "peer.h"
#include "robot_programs.h"
#include "simulator.h"
#include "wait.h"

using tessera_test::connectTo;
using tessera_test::Peer;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::waitFor;

namespace
{
// The assertion returns from this helper alone, so a caller carries on after a failed send.
// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the whole test process. A partial send counts as a failure and is not retried.
void sendText(int fd, const std::string& text)
{
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Builds one message for the servo program: the joints in order as big-endian 32-bit millionths,
// then the keep-alive in the same form.
std::vector<uint8_t> setpoint(const tessera_test::SimJoints& q, int32_t keepalive)
{
  std::vector<uint8_t> out;
  // The cast to int32_t cuts toward zero, so 1.5707963 goes out as 1570796 and -3.14159265 as
  // -3141592. It comes before the unsigned cast because converting a negative double straight to
  // unsigned is undefined.
  for (double x : q)
    tessera_test::appendBE32(out, static_cast<uint32_t>(static_cast<int32_t>(x * 1000000)));
  tessera_test::appendBE32(out, static_cast<uint32_t>(keepalive));
  return out;
}
}  // namespace

TEST(SimulatorClient, ScriptsAndIoAreReportedExactlyAsReceived)
{
  SimulatorOptions options;
  options.version = "3.3";
  Simulator sim(options);
  int fd = connectTo(sim.address(), Simulator::kSecondaryPort);
  ASSERT_GE(fd, 0);
  const std::string io_fun = "sec io_fun():\nset_standard_digital_out(3,True)\nend\n";
  const std::string flag = "set_flag(2,True)\n";
  // The script holds a backslash and a "t", not a tab character, and ends in "\r\n"; both must
  // come back unchanged.
  const std::string tab = "textmsg(\"a\\tb\")\r\n";
  sendText(fd, io_fun);
  // Two scripts in one send: the simulator has to split them itself, while the three lines of
  // io_fun must stay one script.
  sendText(fd, flag + tab);
  EXPECT_TRUE(waitFor([&] { return sim.scriptTexts(Simulator::kSecondaryPort).size() == 3; }, "three scripts"));
  EXPECT_EQ(sim.scriptTexts(Simulator::kSecondaryPort), (std::vector<std::string>{ io_fun, flag, tab }));
  // The raw record is a single string for the connection, however many sends filled it.
  EXPECT_EQ(sim.received(Simulator::kSecondaryPort), (std::vector<std::string>{ io_fun + flag + tab }));
  EXPECT_TRUE(sim.scripts(Simulator::kRealtimePort).empty());

  tessera_test::SimIo io = sim.io();
  // Only bit 3 is compared here, so other outputs may be on; the flags below are compared whole
  // and must equal 4.
  EXPECT_EQ(io.digital_out & (1u << 3), 1u << 3);
  EXPECT_EQ(io.flags, 1u << 2);
  close(fd);
}

TEST(SimulatorClient, ServoSessionIsRecordedWithTimesAndKeepAlive)
{
  Simulator sim;
  Peer host("127.0.0.1");
  int fd = connectTo(sim.address(), Simulator::kRealtimePort);
  ASSERT_GE(fd, 0);
  // Taken before the program is sent, so it is a lower bound for the time of the first setpoint.
  double before = Simulator::now();
  sendText(fd, tessera_test::servoProgram("127.0.0.1", host.port()));
  ASSERT_TRUE(host.accept());
  tessera_test::SimJoints a{ 0.1, -0.1, 1.5707963, 0.0, 3.14159265, -3.14159265 };
  tessera_test::SimJoints b{ 0.125, -1.5, 1.25, -1.375, -1.5625, 0.5 };
  ASSERT_TRUE(host.send(setpoint(a, 1)));
  ASSERT_TRUE(host.send(setpoint(b, 0)));
  EXPECT_TRUE(host.clientClosed()) << "keep-alive 0 ends the program";

  auto sp = sim.setpoints();
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(sp.size(), 2u);
  // The expected joints are those of `a` cut to six decimals, as setpoint() sent them.
  EXPECT_EQ(sp[0].q, (tessera_test::SimJoints{ 0.1, -0.1, 1.570796, 0.0, 3.141592, -3.141592 }));
  EXPECT_EQ(sp[0].keepalive, 1);
  EXPECT_EQ(sp[1].keepalive, 0);
  EXPECT_GE(sp[0].t, before);
  EXPECT_LE(sp[1].t, Simulator::now());
  EXPECT_TRUE(waitFor([&] { return !sim.programRunning(); }, "the program to end"));
  auto events = sim.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().program, "driverProg");
  // Its main body ends, or the servo thread's brake on the missing setpoint
  // ends it first.
  EXPECT_EQ(events.back().what.rfind("ended: ", 0), 0u) << "keep-alive 0 ends the program";
  bool connected_from_own_address = false;
  for (const auto& e : events)
    connected_from_own_address |= e.what.find("from " + sim.address() + ":") != std::string::npos;
  EXPECT_TRUE(connected_from_own_address);
  close(fd);
}

// A simulator that cannot start makes the test fail at once, with its reason.
TEST(SimulatorClient, FailedStartSaysWhy)
{
  // Another listener on the primary port of an address of its own.
  const std::string taken = tessera_test::freeLoopbackAddress();
  // Holds the port until the end of the test, so the second case finds it taken.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(Simulator::kPrimaryPort);
  inet_pton(AF_INET, taken.c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  struct Case
  {
    std::string name;
    std::string address;
    std::vector<std::string> extra_args;
    std::string reason;  // in the exception's text
  };
  // The first case gets a free address, so the refused option is its only reason to fail.
  const std::vector<Case> cases = {
    { "option it refuses",
      tessera_test::freeLoopbackAddress(),
      { "--bogus" },
      "unknown or incomplete argument: --bogus" },
    { "port it cannot bind", taken, {}, "cannot listen on " + taken + ":30001" },
  };
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    SimulatorOptions options;
    options.address = tc.address;
    options.extra_args = tc.extra_args;
    auto started = std::chrono::steady_clock::now();
    try
    {
      Simulator sim(options);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "the simulator started";
    }
    catch (const std::runtime_error& e)
    {
      std::string what = e.what();
      EXPECT_NE(what.find("tessera_sim did not start on " + tc.address), std::string::npos) << what;
      EXPECT_NE(what.find("it ended with status"), std::string::npos) << what;
      EXPECT_NE(what.find(tc.reason), std::string::npos) << what;
    }
    // Checked after the catch, so it covers the constructor whether it threw or returned.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5) * tessera_test::kTimeScale)
        << "a simulator that ended is not waited for until the start time-out";
  }
  close(holder);
}
