// Control and fault injection: robot state seen in every layout, connections
// dropped, refused and cut mid-packet, what each connection lost, faulty
// packets between whole ones, a primary port
// that does not start with the version, programs that never connect back or
// connect late or lose their connection, and the process's own start and stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

using namespace sim_test;

namespace
{
// The next packet on `fd` that satisfies `match`, within 5 s.
std::string nextMatching(int fd, const std::function<bool(const std::string&)>& match)
{
  // The deadline is tested only between packets. A closed connection ends the loop at once,
  // because readPacket then returns false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline)
  {
    std::string p;
    if (!readPacket(fd, p))
      break;
    if (match(p))
      return p;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a placeholder string
  // still has to be returned.
  ADD_FAILURE() << "no matching packet";
  return std::string(8, '\0');
}

// Returns the offset in `m` of the first sub-package whose type byte is `type`. If there is none,
// it records a failure and returns 5, where the first sub-package would start.
size_t subPackageAt(const std::string& m, int type)
{
  // The walk starts after the message's 4-byte length and 1-byte type. Each sub-package begins
  // with its own length, which counts these same five header bytes, so a first one of 47 bytes
  // puts the next at 5 + 47 = 52. A length below 5 stops the walk; with a length of 0 it would
  // never advance.
  for (size_t at = 5; at + 5 <= m.size() && u32(m, at) >= 5; at += u32(m, at))
    if (u8(m, at + 4) == type)
      return at;
  ADD_FAILURE() << "no sub-package of type " << type;
  return 5;
}

// Byte 4, right after the length field, holds the message type. Port 30002 also carries other
// types, such as the version message (20), so callers test this before they look for sub-packages.
bool isState(const std::string& p)
{
  return u8(p, 4) == 16;
}

// One controller version and where its safety byte lies. In 1.x the two digital I/O words at the
// start of the masterboard data take 2 bytes each, later 4 each, which moves the fields behind
// them by 4: 61 becomes 65.
struct StopCase
{
  const char* version;
  bool v1;
  size_t safety;  // offset of the safety byte in the masterboard sub-package
};

class RobotStateTest : public ::testing::TestWithParam<StopCase>
{
};
}  // namespace

TEST_P(RobotStateTest, StopsAndModesShowInStateAndRealtimePackets)
{
  const StopCase& c = GetParam();
  Sim sim(c.version, { "--quiet" });
  int state = connectTo(sim.address(), 30002);
  int rt = connectTo(sim.address(), 30003);
  // A command and the values expected once it has taken effect: the two stop flags of the robot
  // mode data and the safety value.
  struct Step
  {
    const char* command;
    uint8_t estop, pstop, safety;
  };
  // The steps build on each other, so their order matters. With both stops on, the safety value
  // stays 7; releasing the emergency stop leaves the protective stop and 3; releasing that too
  // gives 1.
  const Step steps[] = { { "estop on", 1, 0, 7 },
                         { "pstop on", 1, 1, 7 },
                         { "estop off", 0, 1, 3 },
                         { "pstop off", 0, 0, 1 } };
  for (const Step& step : steps)
  {
    sim.ok(step.command);
    // Packets sent before the command took effect may still be queued, so the wait is for both
    // stop flags, and the safety byte is then checked in that same message. isState has to come
    // first: subPackageAt records a failure on a message without the sub-package.
    std::string m = nextMatching(state, [&](const std::string& p) {
      return isState(p) && u8(p, subPackageAt(p, 0) + 16) == step.estop && u8(p, subPackageAt(p, 0) + 17) == step.pstop;
    });
    EXPECT_EQ(u8(m, subPackageAt(m, 3) + c.safety), step.safety) << step.command;
    // A 1.8 realtime packet is 812 bytes long, so a field at offset 812 exists only in the longer
    // packets of 3.0 and 5.1.
    if (!c.v1)
    {
      std::string p = nextMatching(rt, [&](const std::string& p) { return f64(p, 812) == step.safety; });
      EXPECT_EQ(f64(p, 812), step.safety) << "realtime safety_mode after " << step.command;
    }
  }

  sim.ok("robot-mode 5");
  sim.ok("control-mode 1");
  std::string m = nextMatching(state,
                               [&](const std::string& p) { return isState(p) && u8(p, subPackageAt(p, 0) + 20) == 5; });
  // The 1.x robot mode data is shorter and byte 21 is not the control mode there, so this is
  // checked only for the newer layouts.
  if (!c.v1)
  {
    EXPECT_EQ(u8(m, subPackageAt(m, 0) + 21), 1) << "control mode: teach";
  }
  // The field at 756 ends at 764, the length of the shortest realtime packet, so it can be read
  // without regard to the version.
  std::string p = nextMatching(rt, [](const std::string& p) { return f64(p, 756) == 5.0; });
  EXPECT_EQ(f64(p, 756), 5.0) << "realtime robot_mode";
  close(state);
  close(rt);
}

INSTANTIATE_TEST_SUITE_P(Versions, RobotStateTest,
                         ::testing::Values(StopCase{ "1.8", true, 61 }, StopCase{ "3.0", false, 65 },
                                           StopCase{ "5.1", false, 65 }),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           // A test name may hold only letters, digits and underscores, so the
                           // version's dot cannot be used. The index keeps names apart where the
                           // prefix is the same: V1_0, V3_1 and V3_2, the last being 5.1.
                           return std::string(info.param.v1 ? "V1_" : "V3_") + std::to_string(info.index);
                         });

TEST(Faults, DroppedPortEndsItsConnectionsWhichMayReconnect)
{
  Sim sim("3.5", { "--quiet" });
  int rt = connectTo(sim.address(), 30003);
  int state = connectTo(sim.address(), 30002);
  std::string p;
  // Having received a packet proves that the simulator has taken on this client, so the drop below
  // must count it and answer 1.
  ASSERT_TRUE(readPacket(rt, p));
  EXPECT_EQ(sim.ok("drop 30003"), "1");
  EXPECT_TRUE(closedByPeer(rt));
  ASSERT_TRUE(readPacket(state, p)) << "other ports keep their connections";
  close(rt);
  rt = connectTo(sim.address(), 30003);
  ASSERT_GE(rt, 0);
  EXPECT_TRUE(readPacket(rt, p));
  EXPECT_EQ(p.size(), 1108u);
  close(rt);
  close(state);
}

TEST(Faults, RefusedPortRefusesForAWhileThenAcceptsAgain)
{
  Sim sim("3.5", { "--quiet" });
  int state = connectTo(sim.address(), 30002);
  // The port is closed for half a second only. The two checks of refused connections have to run
  // within that time, and the waitFor after them polls until the port accepts again.
  sim.ok("refuse 30002 0.5");
  EXPECT_TRUE(closedByPeer(state)) << "connections end";
  EXPECT_TRUE(connectionRefused(sim.address(), 30002)) << "new ones are refused";
  EXPECT_FALSE(connectionRefused(sim.address(), 30003)) << "other ports are not";
  EXPECT_TRUE(waitFor([&] { return !connectionRefused(sim.address(), 30002); }, "30002 to accept again"));
  close(state);
}

// A stalled port keeps its connections and takes new ones, but sends nothing,
// not even a new client's version message, until the stall ends; what was
// not sent meanwhile does not arrive late. Other ports are not affected.
TEST(Faults, StalledPortSendsNothingUntilTheStallEnds)
{
  using namespace std::chrono_literals;
  Sim sim("3.5", { "--quiet" });
  int rt = connectTo(sim.address(), 30003);
  std::string p;
  ASSERT_TRUE(readPacket(rt, p));
  // Sixty seconds is far longer than the test runs, so the stalls end through the `stall ... 0`
  // commands below and not by running out.
  sim.ok("stall 30003 60");
  sim.ok("stall 30001 60");
  // Whatever was on its way before the stall is read first.
  while (readPacket(rt, p, 100ms))
  {
  }
  int primary = connectTo(sim.address(), 30001);
  ASSERT_GE(primary, 0) << "a stalled port still accepts";
  EXPECT_FALSE(readPacket(rt, p, 500ms)) << "nothing on a stalled port";
  EXPECT_FALSE(readPacket(primary, p, 100ms)) << "not even the version message";
  // readPacket returns false for a closed connection as well as for silence, so this check is what
  // tells a stall from a drop.
  EXPECT_FALSE(closedByPeer(rt, 10ms)) << "the connection stays open";
  int state = connectTo(sim.address(), 30002);
  EXPECT_TRUE(readPacket(state, p)) << "other ports are not stalled";

  sim.ok("stall 30003 0");
  sim.ok("stall 30001 0");
  ASSERT_TRUE(readPacket(primary, p));
  EXPECT_EQ(u8(p, 4), 20) << "the version message comes first, once the stall ends";
  ASSERT_TRUE(readPacket(rt, p));
  EXPECT_EQ(p.size(), 1108u);
  close(rt);
  close(primary);
  close(state);
}

// A connection that ends in the middle of a packet: the length field and a
// few bytes of the body, then the end of the stream.
TEST(Faults, CutEndsConnectionsInTheMiddleOfAPacket)
{
  Sim sim("3.5", { "--quiet" });
  int rt = connectTo(sim.address(), 30003);
  int state = connectTo(sim.address(), 30002);
  std::string p;
  ASSERT_TRUE(readPacket(rt, p));
  sim.ok("cut 30003 20");
  std::string tail;
  // Header and body are read separately because the broken packet's bytes are needed. Whole
  // packets are passed over; for the cut one the header announces 1108, so 1104 more bytes are
  // asked for, 16 arrive, and the tail is 4 + 16 = 20 bytes. This relies on readExact leaving what
  // it did receive in its string when it fails.
  for (;;)
  {
    std::string header;
    if (!readExact(rt, header, 4))
      break;
    std::string body;
    bool whole = readExact(rt, body, u32(header, 0) - 4);
    if (!whole)
    {
      tail = header + body;
      break;
    }
  }
  EXPECT_EQ(tail.size(), 20u) << "the stream ends 20 bytes into a packet";
  EXPECT_EQ(u32(tail, 0), 1108u) << "of a whole realtime packet";
  EXPECT_TRUE(closedByPeer(rt));
  ASSERT_TRUE(readPacket(state, p)) << "other ports keep their connections";
  close(rt);

  // With no client, the cut falls on the greeting of the next one.
  sim.ok("cut 30001 10");
  int primary = connectTo(sim.address(), 30001);
  std::string greeting;
  // Asking for one byte more than the cut lets through makes the read fail at the end of the
  // stream. A read of 10 would succeed and show nothing about what follows.
  EXPECT_FALSE(readExact(primary, greeting, 11));
  EXPECT_EQ(greeting.size(), 10u);
  close(primary);
  primary = connectTo(sim.address(), 30001);
  EXPECT_TRUE(readPacket(primary, p)) << "only one packet is cut";
  EXPECT_EQ(u8(p, 4), 20) << "the version message comes whole";
  close(primary);
  close(state);
}

// A client that does not read loses whole packets, and the simulator says
// how many; a client that reads loses none.
TEST(Faults, DeliveriesCountWhatEachConnectionLost)
{
  // At 2000 packets of 1108 bytes a second, about 2.2 MB/s, a client that does not read falls
  // behind quickly.
  Sim sim("3.5", { "--quiet", "--rt-hz", "2000" });
  int reader = connectTo(sim.address(), 30003);
  std::atomic<bool> reading{ true };
  // The reading client needs its own thread, since the test is busy polling the control socket
  // meanwhile. The 100 ms limit on each read lets the loop notice that `reading` has been cleared.
  std::thread keep_up([&] {
    std::string p;
    while (reading)
      readPacket(reader, p, std::chrono::milliseconds(100));
  });
  // A small receive buffer: the stalled client's backlog fills within a second.
  int stalled = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  // The size has to be set before connect, because TCP settles its window scaling during the
  // handshake.
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(30003);
  inet_pton(AF_INET, sim.address().c_str(), &sa.sin_addr);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The local address and port of this socket are what the simulator sees as its peer, so together
  // they pick out the stalled client's line in the deliveries.
  getsockname(stalled, reinterpret_cast<sockaddr*>(&local), &len);
  char local_address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, local_address, sizeof local_address);
  const std::string stalled_peer = std::string(local_address) + ":" + std::to_string(ntohs(local.sin_port));

  std::map<std::string, std::pair<uint64_t, uint64_t>> by_peer;  // queued, dropped
  // Each poll replaces the whole map, so after waitFor it holds the last snapshot, which the
  // checks below use.
  auto stalledLost = [&] {
    by_peer.clear();
    for (const auto& l : sim.lines("deliveries 30003"))
    {
      char peer[64] = {};
      unsigned long long queued = 0, dropped = 0;
      // A line counts only if all three fields parse. The width of 63 leaves room for the
      // terminating zero in `peer`.
      if (std::sscanf(l.c_str(), "%63s queued=%llu dropped=%llu", peer, &queued, &dropped) == 3)
        by_peer[peer] = { queued, dropped };
    }
    // count comes first because operator[] would insert a missing peer, and the map's size is
    // checked afterwards.
    return by_peer.count(stalled_peer) && by_peer[stalled_peer].second > 0;
  };
  EXPECT_TRUE(waitFor(stalledLost, "the stalled client " + stalled_peer + " to lose packets"));
  reading = false;
  // Joined before the next ASSERT, which may return from the test: destroying a thread that is
  // still joinable terminates the process.
  keep_up.join();
  ASSERT_EQ(by_peer.size(), 2u);
  for (const auto& d : by_peer)
  {
    EXPECT_GT(d.second.first, 0u) << d.first;
    if (d.first != stalled_peer)
    {
      EXPECT_EQ(d.second.second, 0u) << "the reading client " << d.first << " loses nothing";
    }
  }
  close(stalled);
  close(reader);
}

TEST(Faults, ConnectDelayHoldsTheProgramBackOrForeverWhenItIsHalted)
{
  Sim sim("3.5", { "--quiet" });
  Listener host;
  int rt = connectTo(sim.address(), 30003);
  sim.ok("connect-delay 0.5");
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  // A negative result means that nobody connected in time. The 200 ms wait lies well inside the
  // delay of 500 ms.
  EXPECT_LT(host.accept(std::chrono::milliseconds(200)), 0) << "not at once";
  int conn = host.accept(std::chrono::seconds(5));
  EXPECT_GE(conn, 0) << "but after the delay";
  close(conn);

  sim.ok("connect-delay 1");
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  // Counts the programs started so far. The first program is among them, so the second one is
  // running when the count reaches 2.
  auto started = [&] {
    size_t n = 0;
    for (const auto& e : sim.lines("events"))
      n += e.find("\tstarted") != std::string::npos ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return started() == 2; }, "the second program to start"));
  sim.ok("stop-program");
  // The wait of 1.5 s outlasts the delay of 1 s, so a program that had survived the stop would
  // have connected by now.
  EXPECT_LT(host.accept(std::chrono::milliseconds(1500)), 0) << "a program halted while it waits never connects";
  // status returns the reply as it is, error or not, so a refused command can be tested; here a
  // negative delay is refused.
  EXPECT_EQ(sim.status("connect-delay -1").compare(0, 3, "ERR"), 0);
  close(rt);
}

namespace
{
// A command that injects one faulty packet, the port it goes to, and a test that tells that packet
// from the regular ones around it.
struct BadPacketCase
{
  const char* name;
  int port;
  const char* command;
  std::function<bool(const std::string&)> is_it;  // recognises the faulty packet
};
}  // namespace

class BadPacketTest : public ::testing::TestWithParam<BadPacketCase>
{
};

TEST_P(BadPacketTest, ArrivesWholeBetweenGoodPackets)
{
  const BadPacketCase& c = GetParam();
  Sim sim("3.5", { "--quiet" });
  int fd = connectTo(sim.address(), c.port);
  std::string p;
  ASSERT_TRUE(readPacket(fd, p));
  EXPECT_EQ(sim.ok(c.command), "1") << "sent to the one client";
  // The returned packet is not needed: if the faulty one does not turn up, nextMatching itself
  // records the failure.
  nextMatching(fd, c.is_it);
  ASSERT_TRUE(readPacket(fd, p)) << "the stream goes on";
  // A realtime packet has a fixed length on 3.5. Messages on the other port vary, so there the
  // size is compared with the packet's own length field.
  EXPECT_EQ(p.size(), c.port == 30003 ? 1108u : u32(p, 0));
  close(fd);
}

// `u32(p, 5)` is the length of the first sub-package, the robot mode data, which has 47 bytes on
// 3.5. So 46 is one byte short, 48 one too long, and 1000 runs far beyond a message of 205. In the
// raw packet the length 6 counts its own four bytes plus 01 and ff; the expected string is given
// its size explicitly because it contains zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BadPacketTest,
    ::testing::Values(BadPacketCase{ "OversizedRealtime", 30003, "send 30003 oversized 5000",
                                     [](const std::string& p) { return p.size() == 5000; } },
                      BadPacketCase{ "OversizedState", 30002, "send 30002 oversized 4092",
                                     [](const std::string& p) { return p.size() == 4092 && isState(p); } },
                      BadPacketCase{ "TruncatedRealtime", 30003, "send 30003 truncated",
                                     [](const std::string& p) { return p.size() == 700; } },
                      BadPacketCase{ "ShortRobotModeData", 30002, "send 30002 truncated",
                                     [](const std::string& p) { return isState(p) && u32(p, 5) == 46; } },
                      BadPacketCase{ "LongRobotModeData", 30002, "send 30002 long-subpackage",
                                     [](const std::string& p) { return isState(p) && u32(p, 5) == 48; } },
                      BadPacketCase{
                          "SubPackageLongerThanTheMessage", 30002, "send 30002 bad-subpackage",
                          [](const std::string& p) { return isState(p) && u32(p, 5) == 1000 && p.size() == 205; } },
                      BadPacketCase{ "ProgramStateMessage", 30002, "send 30002 program-state",
                                     [](const std::string& p) { return u8(p, 4) == 25; } },
                      BadPacketCase{ "TextMessage", 30002, "send 30002 text",
                                     [](const std::string& p) { return u8(p, 4) == 20 && u8(p, 14) == 0; } },
                      BadPacketCase{ "RawBytes", 30003, "send 30003 raw 0000000601ff",
                                     [](const std::string& p) { return p == std::string("\0\0\0\x06\x01\xff", 6); } }),
    [](const ::testing::TestParamInfo<BadPacketCase>& info) { return std::string(info.param.name); });

// The length field counts itself, so a value of 2 leaves no valid body size and the reader cannot
// tell where the next packet starts. The test therefore reads raw bytes and stops at that field.
TEST(Faults, LengthBelowFourLosesTheFraming)
{
  Sim sim("3.5", { "--quiet" });
  int fd = connectTo(sim.address(), 30003);
  std::string p;
  ASSERT_TRUE(readPacket(fd, p));
  sim.ok("send 30003 tiny-length");
  // Whole packets until the four bytes of the bad length field.
  for (int i = 0; i < 50; ++i)
  {
    ASSERT_TRUE(readExact(fd, p, 4));
    if (u32(p, 0) == 2)
      break;
    ASSERT_TRUE(readExact(fd, p, 1104));
  }
  EXPECT_EQ(u32(p, 0), 2u);
  close(fd);
}

TEST(Faults, PrimaryPortCanSendATextMessageBeforeTheVersion)
{
  // The same behaviour is reached in two ways, by a command line option and by a control command.
  // The command has to be sent before the client connects, as it affects the start of a
  // connection.
  for (bool by_option : { true, false })
  {
    Sim sim("3.5", by_option ? std::vector<std::string>{ "--quiet", "--primary-first", "text" } :
                               std::vector<std::string>{ "--quiet" });
    if (!by_option)
      sim.ok("primary-first text");
    int fd = connectTo(sim.address(), 30001);
    std::string first, second;
    ASSERT_TRUE(readPacket(fd, first));
    ASSERT_TRUE(readPacket(fd, second));
    // Both messages have type 20, so byte 14 is what tells them apart: 0 for text, 3 for the
    // version.
    EXPECT_EQ(u8(first, 4), 20);
    EXPECT_EQ(u8(first, 14), 0) << "a text message";
    EXPECT_EQ(u8(second, 14), 3) << "then the version";
    close(fd);
  }
}

TEST(Faults, IgnoredProgramNeverConnectsBack)
{
  Sim sim("3.5", { "--quiet", "--ignore-programs" });
  Listener host;
  int rt = connectTo(sim.address(), 30003);
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  // Waiting for the event first shows that the program did arrive and was turned away. Without it,
  // the silence below could just mean that it had not been handled yet.
  EXPECT_TRUE(waitFor([&] { return hasEvent(sim, "ignored"); }, "the program ignored"));
  EXPECT_LT(host.accept(std::chrono::milliseconds(300)), 0);
  sim.ok("ignore-programs off");
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  int conn = host.accept(std::chrono::seconds(5));
  EXPECT_GE(conn, 0) << "the next program runs";
  close(conn);
  close(rt);
}

TEST(Faults, ReverseConnectionDroppedNowOrAfterSomeMessages)
{
  Sim sim("3.5", { "--quiet" });
  Listener host;
  int rt = connectTo(sim.address(), 30003);
  std::string setpoint;
  // A setpoint is seven 32-bit words: 0, 100000 and so on up to 500000, then a final 1.
  for (int j = 0; j < 6; ++j)
    setpoint += be32(100000 * j);
  setpoint += be32(1);

  EXPECT_EQ(sim.status("drop-reverse").compare(0, 3, "ERR"), 0) << "no program runs yet";
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  int conn = host.accept(std::chrono::seconds(5));
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(sendAll(conn, setpoint));
  sim.ok("drop-reverse");
  EXPECT_TRUE(closedByPeer(conn));
  EXPECT_TRUE(waitFor([&] { return hasEvent(sim, "connection dropped"); }, "the drop recorded"));
  close(conn);

  // Four setpoints are sent in this test, but the last check expects three. Clearing the record
  // keeps the one from the first half out of that count.
  sim.ok("clear");
  // Set before the program is sent, so that the limit is in place when its connection opens.
  sim.ok("drop-reverse-after 3");
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  conn = host.accept(std::chrono::seconds(5));
  ASSERT_GE(conn, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sendAll(conn, setpoint));
  EXPECT_TRUE(closedByPeer(conn)) << "dropped after the third setpoint";
  EXPECT_EQ(sim.lines("setpoints").size(), 3u);
  close(conn);
  close(rt);
}

// The parameter is the number of the signal that ends the simulator.
class StopSignalTest : public ::testing::TestWithParam<int>
{
};

TEST_P(StopSignalTest, StopsCleanlyWithClientsAndAProgramRunning)
{
  // Arguments of this form are what roslaunch adds to a node's command line. The simulator has to
  // start despite them, although it refuses unknown options.
  Sim sim("3.5", { "__name:=tessera_sim", "__log:=/tmp/tessera_sim_test.log" });
  Listener host;
  int rt = connectTo(sim.address(), 30003);
  int state = connectTo(sim.address(), 30002);
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  int conn = host.accept(std::chrono::seconds(5));
  ASSERT_GE(conn, 0);
  // A clean stop means exit status 0 even with clients connected and a program's connection open.
  // The simulator's output is shown if that fails.
  EXPECT_EQ(sim.stop(GetParam()), 0) << sim.output();
  EXPECT_TRUE(closedByPeer(conn));
  EXPECT_TRUE(closedByPeer(rt));
  close(conn);
  close(rt);
  close(state);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT));

namespace
{
// The exit status of the simulator started with `args`, its output discarded.
int exitStatusWith(const std::vector<const char*>& args)
{
  pid_t pid = fork();
  if (pid == 0)
  {
    int null = open("/dev/null", 1);
    dup2(null, 1);
    dup2(null, 2);
    // execv takes pointers to non-const char, hence the casts. The list starts with the program's
    // own path and must end with a null pointer.
    std::vector<char*> argv = { const_cast<char*>(TESSERA_SIM_BIN) };
    for (const char* a : args)
      argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execv(TESSERA_SIM_BIN, argv.data());
    // Reached only if execv fails. _exit keeps the child from returning into the test runner and
    // running tests a second time, and 127 cannot be mistaken for the expected 2.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A process ended by a signal gives 128 plus its number, as in a shell: signal 11 becomes 139,
  // so a crash does not pass for an exit status of 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

TEST(Process, RefusesUnknownOptionsAndBadVersions)
{
  // An option's value has to be a separate argument, so `--version=3.5` counts as an unknown
  // option even though 3.5 is a valid version.
  for (const char* bad : { "--bogus", "--version=3.5" })
    EXPECT_EQ(exitStatusWith({ "--address", "127.0.0.1", bad }), 2) << bad;
  // A version needs two numeric parts, which rules out `3` and `3.x`. The version message carries
  // each part in one byte, so 256 does not fit.
  for (const char* version : { "0.0", "3", "3.x", "256.1" })
    EXPECT_EQ(exitStatusWith({ "--address", "127.0.0.1", "--version", version }), 2) << version;
}
