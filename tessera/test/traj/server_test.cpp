// The reverse-connection server on real loopback sockets. The "robot" is a
// plain client socket bound to a chosen 127.0.0.x source address, so the
// server sees the peer address the test picked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "robot_end.h"
#include "loopback.h"
#include "tessera/ur/server.h"
#include "wait.h"

using tessera_test::LogCapture;
using tessera_test::RobotEnd;
using namespace std::chrono_literals;

namespace
{
// Runs URServer against RobotEnd client sockets on loopback. Each fixture test gets its own free
// port and a server already bound to it. A RobotEnd connects in its constructor and waits in the
// listen backlog, so one thread can connect first and call accept afterwards; tests that need a
// late robot use a second thread. Once accept has adopted a connection, lines and bytes pass over
// it until disconnectClient drops it and makes room for the next. LogCapture lets tests count the
// messages the server writes on the way.
class ServerTest : public ::testing::Test
{
protected:
  ServerTest() : port(tessera_test::freePort()), server(port)
  {
  }

  void SetUp() override
  {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an unbound
    // server.
    ASSERT_TRUE(server.bind());
  }

  bool sendToRobot(const std::string& text)
  {
    size_t written = 0;
    // A write that reports success but sent fewer bytes than the text holds counts as a failure
    // here.
    return server.write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), written) && written == text.size();
  }

  // Must stay declared before server: members are initialised in declaration order, and the
  // constructor passes port to server.
  int port;
  URServer server;
};
}  // namespace

TEST_F(ServerTest, CarriesBytesBothWays)
{
  RobotEnd robot(port);
  ASSERT_TRUE(robot.connected());
  ASSERT_TRUE(server.accept());

  // The explicit length keeps the embedded NUL, which a string built from the bare literal would
  // end at.
  ASSERT_TRUE(sendToRobot(std::string("ab\0c", 4)));
  EXPECT_EQ(robot.receive(), std::string("ab\0c", 4));

  ASSERT_TRUE(robot.send("12\n"));
  char line[50];
  ASSERT_TRUE(server.readLine(line, sizeof(line)));
  EXPECT_STREQ(line, "12\n");
}

TEST_F(ServerTest, ReadLineKeepsWhatFitsAndConsumesTheRestOfTheLine)
{
  struct Case
  {
    std::string sent;
    size_t buf_len;
    std::vector<std::string> lines;  // what consecutive reads return
  };
  // buf_len includes the terminating NUL. With 4 bytes, "abcdef\n" gives "abc", the rest of that
  // line is thrown away, and the next read starts at "xy\n". "exactly\n" has 8 characters, so it
  // needs 9 bytes; with 8 the line feed is what gets lost.
  const std::vector<Case> cases = {
    { "12\n", 50, { "12\n" } },
    { "anything\n", 1, { "" } },
    { "abcdef\nxy\n", 4, { "abc", "xy\n" } },
    { "a\r\n", 50, { "a\r\n" } },
    { std::string("a\0b\n", 4), 50, { std::string("a\0b\n", 4) } },
    { "exactly\n", 9, { "exactly\n" } },
    { "exactly\n", 8, { "exactly" } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE("line '" + c.sent + "' into " + std::to_string(c.buf_len) + " bytes");
    RobotEnd robot(port);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(robot.send(c.sent));
    for (const auto& expected : c.lines)
    {
      // Filled with a byte other than NUL, so a missing terminator shows up in the check below.
      std::vector<char> buf(c.buf_len + 1, 'Z');
      ASSERT_TRUE(server.readLine(buf.data(), c.buf_len));
      // NUL-terminated, but the stored text may hold NULs itself.
      EXPECT_EQ(std::string(buf.data(), expected.size()), expected);
      EXPECT_EQ(buf[expected.size()], '\0');
    }
    // The robot's socket is still open here, so readable could only mean leftover bytes, not the
    // end of the stream.
    EXPECT_FALSE(server.clientReadable(50ms)) << "a read took bytes past the line feed";
    // The server outlives the loop pass and holds one connection, so it must let go before the
    // next case can be accepted.
    server.disconnectClient();
  }
}

TEST_F(ServerTest, ReadLineAfterTheRobotEnds)
{
  RobotEnd robot(port);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(robot.send("34"));
  robot.close();

  char line[50] = "untouched";
  ASSERT_TRUE(server.readLine(line, sizeof(line))) << "a partial line is delivered";
  EXPECT_STREQ(line, "34");
  // Put back so that the next check proves a failed read leaves the caller's buffer alone.
  std::strcpy(line, "untouched");
  EXPECT_FALSE(server.readLine(line, sizeof(line)));
  EXPECT_STREQ(line, "untouched");
  EXPECT_FALSE(server.readLine(nullptr, 10));
  EXPECT_FALSE(server.readLine(line, 0));
}

TEST_F(ServerTest, HoldsOneRobotConnectionAtATime)
{
  RobotEnd first(port);
  ASSERT_TRUE(server.accept());
  RobotEnd second(port);
  ASSERT_TRUE(second.connected()) << "the second robot waits in the backlog";

  {
    LogCapture log;
    // Refusing because a connection is already held is silent, unlike refusing a stranger.
    EXPECT_FALSE(server.accept());
    EXPECT_TRUE(log.lines().empty());
  }
  ASSERT_TRUE(sendToRobot("still first"));
  EXPECT_EQ(first.receive(), "still first");

  // Ended by the robot but not yet dropped: still held.
  first.close();
  char line[8];
  // Reading the end of the stream fails but does not release the connection; the accept below is
  // still refused until disconnectClient is called.
  EXPECT_FALSE(server.readLine(line, sizeof(line)));
  EXPECT_FALSE(server.accept());

  server.disconnectClient();
  // A repeated disconnect does nothing, and in particular does not touch the robot waiting in the
  // backlog.
  server.disconnectClient();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(sendToRobot("second"));
  EXPECT_EQ(second.receive(), "second");
}

TEST_F(ServerTest, DisconnectClientClosesTheRobotsConnection)
{
  server.disconnectClient();  // nothing held: nothing happens
  RobotEnd robot(port);
  ASSERT_TRUE(server.accept());
  server.disconnectClient();
  EXPECT_TRUE(robot.closedByServer());
  EXPECT_FALSE(sendToRobot("x"));
}

TEST_F(ServerTest, BindRefusesABusyPortAndASecondBind)
{
  LogCapture log;
  URServer other(port);
  EXPECT_FALSE(other.bind(0ms));
  // The failed second bind must not disturb the listening socket, which the accept below confirms.
  EXPECT_FALSE(server.bind());
  RobotEnd robot(port);
  EXPECT_TRUE(server.accept()) << "the first server keeps listening";

  // A port that stays taken is given up once the wait is over, and the wait
  // said what it waited for.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(other.bind(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(log.countContaining("Port " + std::to_string(port) + " is in use; waiting up to 0.3 s for it to be freed"),
            1u);
  // other has failed twice by now, with no wait and with 300 ms, yet the message is counted once.
  EXPECT_EQ(log.countContaining("Connection setup failed for *:" + std::to_string(port) + ": Address already in use"),
            1u)
      << "a socket says the same failure once, however often it tries";
}

// A node that replaces one of its name (a relaunch) finds the port still
// held while the old one ends; it takes the port once it is free.
TEST(ServerPort, BindTakesAPortFreedWhileItWaits)
{
  const int port = tessera_test::freePort();
  // Held by pointer so that the thread below can destroy it, and so free the port, while the
  // replacement is waiting.
  auto old_node = std::make_unique<URServer>(port);
  ASSERT_TRUE(old_node->bind(0ms));
  LogCapture log;
  URServer replacement(port);
  std::thread ending([&] {
    std::this_thread::sleep_for(300ms);
    old_node.reset();
  });
  // The port is freed after about 300 ms; the long limit only leaves room for slow machines.
  EXPECT_TRUE(replacement.bind(10s * tessera_test::kTimeScale));
  ending.join();
  EXPECT_EQ(log.count(ros::console::levels::Info, "Port " + std::to_string(port) + " is free again"), 1u);
  EXPECT_EQ(log.count(ros::console::levels::Info, "Connection established for *:" + std::to_string(port)), 1u)
      << "the listening socket says where it listens";
  RobotEnd robot(port);
  EXPECT_TRUE(replacement.accept());
}

TEST_F(ServerTest, AcceptWaitsForARobotThatConnectsLater)
{
  std::atomic<bool> line_read{ false };
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);  // the robot is late
    RobotEnd robot(port);
    robot.send("late\n");
    EXPECT_TRUE(tessera_test::waitFor([&] { return line_read.load(); }, "the server to read the robot's line"));
  });
  // Not fatal on purpose: returning early would destroy a thread that has not been joined, which
  // terminates the whole program.
  EXPECT_TRUE(server.accept());
  char line[50];
  EXPECT_TRUE(server.readLine(line, sizeof(line)));
  line_read = true;
  EXPECT_STREQ(line, "late\n");
  late.join();
}

TEST_F(ServerTest, AcceptGivesUpAfterItsTimeOut)
{
  LogCapture log;
  server.setAcceptTimeout(300ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.accept());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_EQ(log.count(ros::console::levels::Warn,
                      "No robot connected back to port " + std::to_string(port) + " within 0.300 s"),
            1u);

  RobotEnd robot(port);
  EXPECT_TRUE(server.accept()) << "a time-out leaves the server listening";
}

TEST_F(ServerTest, AcceptGivesUpSoonAfterItsReasonWithoutTheTimeOutsWarning)
{
  LogCapture log;
  std::atomic<bool> give_up{ false };
  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    give_up = true;
  });
  auto begin = std::chrono::steady_clock::now();
  // The flag is raised from the other thread while accept is already waiting, so accept has to
  // keep looking at it during the wait.
  EXPECT_FALSE(server.accept(&give_up));
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, URServer::DEFAULT_ACCEPT_TIMEOUT / 2)
      << "the wait went on after its reason to give up";
  EXPECT_EQ(log.count(ros::console::levels::Warn,
                      "No robot connected back to port " + std::to_string(port) + " within 10.000 s"),
            0u);

  RobotEnd robot(port);
  // Lowered again because the next accept is given the same flag.
  give_up = false;
  EXPECT_TRUE(server.accept(&give_up)) << "giving up leaves the server listening";
}

// Only the robot's own address, and the peers listed beside it (a
// controller behind NAT), are adopted; a stranger is closed with a warning
// and does not end the wait for the robot.
TEST_F(ServerTest, OnlyTheRobotAndListedPeersAreAdopted)
{
  struct Case
  {
    const char* what;
    bool through_listed_peer;  // the robot connects from a listed peer's address
  };
  // The case without listed peers comes first, since the server is shared by both passes and the
  // list set in the second would otherwise apply.
  const std::vector<Case> cases = { { "the robot's own address", false }, { "a listed peer", true } };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string robot_address = tessera_test::freeLoopbackAddress();
    const std::string gateway = tessera_test::freeLoopbackAddressOtherThan(robot_address);
    const std::string stranger_address = tessera_test::freeLoopbackAddressOtherThan(gateway);
    server.setRobotHost(robot_address);
    if (c.through_listed_peer)
    {
      // One bad entry makes the call report failure; the valid list is then given again on its
      // own.
      EXPECT_FALSE(server.setAllowedPeers({ gateway, "not an address" })) << "only IPv4 addresses";
      ASSERT_TRUE(server.setAllowedPeers({ gateway }));
    }
    server.setAcceptTimeout(5s);
    LogCapture log;

    const std::string from = c.through_listed_peer ? gateway : robot_address;
    // Connects before the robot, so accept meets the stranger first and must go on waiting after
    // closing it.
    RobotEnd stranger(port, stranger_address);
    std::atomic<bool> line_read{ false };
    // Needs its own thread: the stranger is refused only while accept runs on the main thread, and
    // the robot waits for that refusal.
    std::thread robot_thread([&] {
      // Only after the stranger has been turned away: the backlog holds one.
      ASSERT_TRUE(tessera_test::waitFor([&] { return log.countContaining("Refused a reverse connection") > 0; },
                                        "the stranger to be refused"));
      RobotEnd robot(port, from);
      robot.send("robot\n");
      // Connected until the server has read what it sent.
      EXPECT_TRUE(tessera_test::waitFor([&] { return line_read.load(); }, "the server to read the robot's line"));
    });

    ASSERT_TRUE(server.accept());
    char line[50];
    ASSERT_TRUE(server.readLine(line, sizeof(line)));
    line_read = true;
    EXPECT_STREQ(line, "robot\n");
    robot_thread.join();
    server.disconnectClient();

    EXPECT_TRUE(stranger.closedByServer());
    EXPECT_EQ(log.count(ros::console::levels::Warn, "Refused a reverse connection from " + stranger_address + ":" +
                                                        std::to_string(stranger.localPort()) +
                                                        ": it is not the robot at '" + robot_address + "'"),
              1u);
    EXPECT_EQ(log.countContaining("Refused a reverse connection from " + from), 0u);
  }
}

TEST_F(ServerTest, DiscardPendingClosesWhatWaitsAndLeavesTheNextConnectionToAccept)
{
  const std::string robot_address = tessera_test::freeLoopbackAddress();
  const std::string stranger_address = tessera_test::freeLoopbackAddressOtherThan(robot_address);
  server.setRobotHost(robot_address);
  LogCapture log;

  EXPECT_EQ(server.discardPending(), 0) << "nothing waits";
  RobotEnd late(port, robot_address);  // an earlier program, connecting back after it was given up
  RobotEnd stranger(port, stranger_address);
  ASSERT_TRUE(late.connected() && stranger.connected());
  // The count covers both, although they are logged differently. The late connection comes from
  // the robot's own address and is closed all the same, so leftovers must be discarded before the
  // new program connects, not after.
  EXPECT_EQ(server.discardPending(), 2);
  EXPECT_TRUE(late.closedByServer());
  EXPECT_TRUE(stranger.closedByServer());
  EXPECT_EQ(log.count(ros::console::levels::Info, "Closed a reverse connection from " + robot_address + ":" +
                                                      std::to_string(late.localPort()) +
                                                      " left from an earlier program"),
            1u);
  EXPECT_EQ(log.countContaining("Refused a reverse connection from " + stranger_address), 1u);

  RobotEnd robot(port, robot_address);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(robot.send("this program\n"));
  char line[50];
  ASSERT_TRUE(server.readLine(line, sizeof(line)));
  EXPECT_STREQ(line, "this program\n");
}

TEST_F(ServerTest, OnlyStrangersMeansNoConnection)
{
  server.setRobotHost("127.0.0.1");
  // The stranger does not end the wait, so accept fails only when this time is up; it is kept
  // short for that reason.
  server.setAcceptTimeout(500ms);
  RobotEnd stranger(port, tessera_test::freeLoopbackAddress());
  EXPECT_FALSE(server.accept());
  EXPECT_TRUE(stranger.closedByServer());
}

TEST_F(ServerTest, RobotGivenByHostName)
{
  server.setRobotHost("localhost");
  RobotEnd robot(port, "127.0.0.1");
  EXPECT_TRUE(server.accept());
}

TEST_F(ServerTest, UnresolvableRobotAddressRefusesAtOnce)
{
  LogCapture log;
  // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
  server.setRobotHost("no-such-robot.invalid");
  EXPECT_FALSE(server.accept());
  EXPECT_EQ(log.count(ros::console::levels::Error,
                      "Cannot resolve the robot address 'no-such-robot.invalid'; no reverse connection accepted"),
            1u);
}

TEST_F(ServerTest, ClientReadableSeesDataAndTheEnd)
{
  // True means that a read would return at once, not that there is data: it holds with no
  // connection, with bytes waiting and after the robot has closed.
  EXPECT_TRUE(server.clientReadable(0ms)) << "without a connection a read does not block";
  RobotEnd robot(port);
  ASSERT_TRUE(server.accept());
  EXPECT_FALSE(server.clientReadable(50ms));
  robot.send("1\n");
  EXPECT_TRUE(server.clientReadable(1s));
  char line[4];
  // Takes the whole line, "1\n" plus its NUL in 4 bytes, so the last check can only see the
  // robot's close.
  ASSERT_TRUE(server.readLine(line, sizeof(line)));
  robot.close();
  EXPECT_TRUE(server.clientReadable(1s));
}

// Does without the fixture, whose SetUp would bind the server.
TEST(Server, UnboundServerAcceptsNothing)
{
  URServer server(tessera_test::freePort());
  EXPECT_FALSE(server.accept());
  server.disconnectClient();
  // Starts at a value other than 0 to show that a failed write still resets the count.
  size_t written = 7;
  uint8_t byte = 0;
  EXPECT_FALSE(server.write(&byte, 1, written));
  EXPECT_EQ(written, 0u);
}
