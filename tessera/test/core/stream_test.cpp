/*
 * Drives the TCP stream client against peers on the loopback interface and checks framing,
 * impossible lengths, broken and silent links, interrupted connects and descriptor use. A packet
 * starts with a four-byte big-endian length that counts itself, so a body of 10 bytes travels as
 * 14. The peer sends, closes or resets while the stream's read fills the buffer and total. A
 * dropped packet and a dropped connection both make read return false, so tests also look at the
 * socket state and the captured log lines. Where both sides must act at once a helper thread takes
 * one of them, and plain variables it writes are read only after its join.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "peer.h"
#include "tessera/ur/stream.h"
#include "wait.h"

using tessera_test::framedPacket;
using tessera_test::LogCapture;
using tessera_test::Peer;

namespace
{
// The count includes both dot entries and the descriptor that opendir itself holds, the same
// surplus each time, so only the difference between two calls means anything.
size_t openDescriptors()
{
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr)
    ++n;
  closedir(dir);
  return n;
}

class StreamTest : public ::testing::Test
{
protected:
  // Members are built in the order of their declaration, peer before stream, so the port is known
  // when the stream is given its address.
  StreamTest() : peer("127.0.0.1"), stream(std::string("127.0.0.1"), peer.port())
  {
  }

  // A failed ASSERT in here ends only this helper, not the test that called it.
  void connect()
  {
    // One thread can do both sides: the kernel completes the handshake from the listen queue
    // before accept is called.
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(peer.accept());
  }

  // Bytes count up from first and wrap after 255, so body(3, 50) is 50, 51, 52; a lost or swapped
  // byte shows when packets are compared.
  std::vector<uint8_t> body(size_t n, uint8_t first = 1)
  {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
      b[i] = static_cast<uint8_t>(first + i);
    return b;
  }

  Peer peer;
  URStream stream;
  uint8_t buf[4096];
  size_t total = 0;
};
}  // namespace

TEST_F(StreamTest, DeliversOnePacketPerRead)
{
  connect();
  auto a = framedPacket(body(10));
  auto b = framedPacket(body(0));
  auto c = framedPacket(body(3, 50));
  std::vector<uint8_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  // All three go out in one send, so read has to find the borders from the length fields and keep
  // the rest for the next call.
  ASSERT_TRUE(peer.send(all));

  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(total, 14u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + total), a) << "the length field stays at the start of the buffer";
  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(total, 4u) << "a packet of only its length field";
  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + total), c);
}

TEST_F(StreamTest, ReassemblesSplitReceives)
{
  connect();
  auto packet = framedPacket(body(1000));
  std::thread sender([&] {
    // Header in two halves, the body in uneven pieces.
    std::vector<size_t> cuts = { 2, 4, 5, 300, 301, 1004 };
    // Each cut is the end offset of a piece: 0 to 2, 2 to 4, 4 to 5 and so on up to 1004, the 1000
    // body bytes plus the length field.
    size_t from = 0;
    for (size_t to : cuts)
    {
      peer.send(std::vector<uint8_t>(packet.begin() + from, packet.begin() + to));
      from = to;
      // The pause makes the pieces arrive in separate receives instead of joined into one.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  sender.join();
  EXPECT_EQ(total, packet.size());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + total), packet);
}

TEST_F(StreamTest, DropsAPacketTooLongForTheBufferAndDeliversTheNext)
{
  LogCapture log;
  connect();
  auto largest = framedPacket(body(4087));   // declared 4091: still delivered
  auto too_long = framedPacket(body(4088));  // declared 4092: dropped
  auto next = framedPacket(body(8, 9));
  std::thread sender([&] {
    peer.send(largest);
    peer.send(too_long);
    peer.send(next);
  });

  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(total, 4091u);
  EXPECT_FALSE(stream.skippedPacket());
  EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(log.count(ros::console::levels::Error, "Packet size 4092 is larger than buffer 4096, discarding."), 1u);
  EXPECT_EQ(stream.getState(), SocketState::Connected);
  // This tells the two kinds of failed read apart: here one packet is lost and the connection
  // stays up. The next read that delivers a packet clears it.
  EXPECT_TRUE(stream.skippedPacket());
  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  sender.join();
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + total), next);
  EXPECT_FALSE(stream.skippedPacket());
}

TEST_F(StreamTest, LengthBelowItsOwnFieldDropsTheConnection)
{
  LogCapture log;
  connect();
  // A length counts its own four bytes, so 4 is the smallest one possible and 3 cannot belong to a
  // packet.
  std::vector<uint8_t> bad = { 0, 0, 0, 3, 0xAA, 0xBB };
  ASSERT_TRUE(peer.send(bad));
  EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(log.countContaining("Packet size 3 is below"), 1u);
  EXPECT_EQ(stream.getState(), SocketState::Disconnected) << "framing is lost; the owner reconnects";
  // closed() is for a stop asked for on this side; a connection dropped over bad data must not
  // look like one, or the owner would not reconnect.
  EXPECT_FALSE(stream.closed());
  EXPECT_TRUE(peer.clientClosed());
  ASSERT_TRUE(stream.connect());
}

// Bytes out of step with the packets (noise on the line, a stream torn and
// resumed) give a length field that no controller packet has: draining it
// would swallow the following stream for hours instead of recovering.
TEST_F(StreamTest, LengthNoControllerPacketHasDropsTheConnection)
{
  struct Case
  {
    const char* what;
    std::vector<uint8_t> header;
    const char* line;
  };
  // The headers are read big-endian and unsigned: 00 01 00 01 is 65536 + 1, and the letters are
  // 0x47415242, which is 1195463234. As a signed number the last would be -1 and would be reported
  // as too small instead.
  for (const Case& c : { Case{ "one byte above 64 KiB", { 0x00, 0x01, 0x00, 0x01 }, "Packet size 65537 is above" },
                         Case{ "text", { 'G', 'A', 'R', 'B' }, "Packet size 1195463234 is above" },
                         Case{ "all bits set", { 0xFF, 0xFF, 0xFF, 0xFF }, "Packet size 4294967295 is above" } })
  {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Each round connects the same stream again, which works because the round before left it
    // Disconnected.
    connect();
    std::vector<uint8_t> bytes = c.header;
    // A whole packet follows the bad header, so there are bytes that could be drained; the read
    // must still give up at the header.
    auto next = framedPacket(body(8));
    bytes.insert(bytes.end(), next.begin(), next.end());
    ASSERT_TRUE(peer.send(bytes));
    EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
    EXPECT_EQ(log.countContaining(c.line), 1u);
    EXPECT_EQ(stream.getState(), SocketState::Disconnected) << "framing is lost; the owner reconnects";
    EXPECT_TRUE(peer.clientClosed());
  }
}

TEST_F(StreamTest, LargestControllerPacketIsStillDrainedAndTheNextDelivered)
{
  LogCapture log;
  connect();
  // With the length field this makes 65536, the largest length that is drained; one byte more
  // drops the connection, as the test above shows.
  auto largest = framedPacket(body(64 * 1024 - 4));
  auto next = framedPacket(body(8, 9));
  // A packet this large may not fit into the socket buffers while nobody reads, so sending it on
  // the test's own thread could block for good.
  std::thread sender([&] {
    peer.send(largest);
    peer.send(next);
  });
  EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(log.count(ros::console::levels::Error, "Packet size 65536 is larger than buffer 4096, discarding."), 1u);
  EXPECT_EQ(stream.getState(), SocketState::Connected);
  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  sender.join();
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + total), next);
}

TEST_F(StreamTest, PeerClosingMidPacket)
{
  connect();
  auto packet = framedPacket(body(100));
  // These are 50 of 104 bytes, so the read already has the length field and 46 body bytes when the
  // peer closes.
  peer.send(std::vector<uint8_t>(packet.begin(), packet.begin() + 50));
  peer.closeClient();
  EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(stream.getState(), SocketState::Disconnected);
  EXPECT_FALSE(stream.closed());
  size_t written = 0;
  // Until the next connect both directions fail on the ended connection, rather than wait for a
  // peer that is gone.
  EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
  EXPECT_FALSE(stream.write(buf, 1, written));

  ASSERT_TRUE(stream.connect()) << "a stream the peer ended can connect again";
  ASSERT_TRUE(peer.accept());
  peer.send(packet);
  ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
  EXPECT_EQ(total, packet.size());
}

TEST_F(StreamTest, DisconnectMarksClosedAndWakesABlockedReader)
{
  LogCapture log;
  connect();
  std::atomic<bool> returned{ false };
  // Starts as true, so that the false expected below can only come from read. It is not atomic and
  // is looked at only after the join.
  bool result = true;
  std::thread reader([&] {
    size_t t;
    uint8_t b[4096];
    result = stream.read(b, sizeof(b), t);
    returned = true;
  });
  // Gives the reader time to block in read; a disconnect that came earlier would not show that a
  // waiting read is woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  stream.disconnect();
  EXPECT_TRUE(
      tessera_test::waitFor([&] { return returned.load(); }, "the blocked read to return", std::chrono::seconds(2)));
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(stream.closed()) << "the reader must not turn this side's close into Disconnected";
  EXPECT_EQ(log.count(ros::console::levels::Info, "Disconnecting from 127.0.0.1:" + std::to_string(peer.port())), 1u);

  // The closed mark lasts only until the next connect, so a stream stopped on purpose can be used
  // again.
  ASSERT_TRUE(stream.connect());
  EXPECT_FALSE(stream.closed());
}

TEST_F(StreamTest, ReadAndWriteAtOnce)
{
  connect();
  const int rounds = 200;
  // Feeder and writer run while this thread reads, so that both directions of one socket are in
  // use together.
  std::thread feeder([&] {
    for (int i = 0; i < rounds; ++i)
      peer.send(framedPacket(body(64, static_cast<uint8_t>(i))));
  });
  std::thread writer([&] {
    std::string cmd = "set_flag(1,True)\n";
    for (int i = 0; i < rounds; ++i)
    {
      size_t written;
      EXPECT_TRUE(stream.write(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size(), written));
    }
  });
  for (int i = 0; i < rounds; ++i)
  {
    ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
    ASSERT_EQ(total, 68u);
    // The first body byte, just after the length field, carries the round number; 200 rounds fit
    // into a byte without wrapping.
    ASSERT_EQ(buf[4], static_cast<uint8_t>(i));
  }
  writer.join();
  feeder.join();
  std::vector<uint8_t> received;
  std::string cmd = "set_flag(1,True)\n";
  // The peer reads only now: 200 commands of 17 bytes are 3400 bytes, few enough to wait in the
  // socket buffers meanwhile.
  ASSERT_TRUE(peer.receive(received, cmd.size() * rounds));
  std::string expected;
  for (int i = 0; i < rounds; ++i)
    expected += cmd;
  // Comparing the whole text also shows that no command was cut, repeated or mixed with another.
  EXPECT_EQ(std::string(received.begin(), received.end()), expected);
}

TEST_F(StreamTest, ConnectWhileConnectedIsRefusedSilently)
{
  connect();
  // Made after the first connect, so that its log lines are not among those captured.
  LogCapture log;
  EXPECT_FALSE(stream.connect());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(stream.getState(), SocketState::Connected);
}

TEST_F(StreamTest, DisconnectBeforeConnectChangesNothing)
{
  LogCapture log;
  stream.disconnect();
  EXPECT_EQ(log.countContaining("Disconnecting from"), 0u) << "there was nothing to disconnect from";
  EXPECT_FALSE(stream.closed());
  // Invalid is the state of a stream that has not connected yet; a disconnect here must not turn
  // it into a stopped one.
  EXPECT_EQ(stream.getState(), SocketState::Invalid);
}

// A link that goes quiet, or breaks, ends the read: the connection is
// dropped (Disconnected, so the next connect makes a new one at once) and
// the stream says what happened and where.
TEST(LinkFaults, EndTheReadAndTheConnectionWithTheirReason)
{
  using namespace std::chrono_literals;
  struct Case
  {
    const char* what;
    std::function<void(Peer&)> fault;
    // True where the link merely goes quiet and the receive time-out has to end the read; false
    // where the socket itself reports an error.
    bool silent;
  };
  const std::vector<Case> cases = {
    { "nothing sent", [](Peer&) {}, true },
    { "a packet that stops after its length field",
      [](Peer& peer) {
        // Declares 40 bytes but sends only 2 of the 36 that should follow the length field, so the
        // time-out has to work in the middle of a packet as well.
        peer.send(std::vector<uint8_t>{ 0, 0, 0, 40, 1, 2 });
      },
      true },
    { "a reset", [](Peer& peer) { peer.resetClient(); }, false },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Peer peer;
    LinkTimeouts timeouts;
    timeouts.receive = 300ms;
    URStream stream(std::string("127.0.0.1"), peer.port(), timeouts);
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(peer.accept());
    c.fault(peer);
    uint8_t buf[4096];
    size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream.read(buf, sizeof(buf), total));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s * tessera_test::kTimeScale);
    const std::string at = "127.0.0.1:" + std::to_string(peer.port());
    if (c.silent)
      // (The silence, measured, may exceed the time-out a little on a busy machine.)
      EXPECT_EQ(log.countContaining("Nothing received from " + at + " for 0."), 1u)
          << "the address, and how long it was silent (0.3 s)";
    else
      EXPECT_EQ(log.count(ros::console::levels::Error,
                          "Receive from " + at + " failed: Connection reset by peer, dropping the connection"),
                1u);
    EXPECT_EQ(stream.getState(), SocketState::Disconnected);
    EXPECT_FALSE(stream.closed()) << "not a stop: the producer reconnects";

    ASSERT_TRUE(stream.connect()) << "the next connect makes a new connection at once";
    ASSERT_TRUE(peer.accept());
    // Nothing of a packet cut short may carry over: the new connection starts at a packet border,
    // and these two bytes arrive as a packet of 6.
    const auto packet = framedPacket({ 7, 8 });
    peer.send(packet);
    ASSERT_TRUE(stream.read(buf, sizeof(buf), total));
    EXPECT_EQ(total, packet.size());
  }
}

TEST(LinkFaults, SteadyPacketsSlowerThanNothingKeepTheLink)
{
  using namespace std::chrono_literals;
  Peer peer;
  LinkTimeouts timeouts;
  timeouts.receive = 300ms;
  URStream stream(std::string("127.0.0.1"), peer.port(), timeouts);
  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());
  // Each receive waits less than the time-out, though the reads together take far longer.
  std::thread sender([&] {
    // Eight packets 100 ms apart take at least 800 ms in all, so a limit of 300 ms holds only if
    // each receive starts it anew.
    for (int i = 0; i < 8; ++i)
    {
      std::this_thread::sleep_for(100ms);
      peer.send(framedPacket({ static_cast<uint8_t>(i) }));
    }
  });
  uint8_t buf[64];
  size_t total = 0;
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(stream.read(buf, sizeof(buf), total)) << "packet " << i;
  sender.join();
}

// A connect that gets no answer ends at the time-out, or as soon as its
// caller gives up, also when that happened before it began.
TEST(ConnectLimits, NoAnswerEndsAtTheTimeOutOrWhenGivenUp)
{
  using namespace std::chrono_literals;
  tessera_test::UnansweringPort silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  {
    LogCapture log;
    LinkTimeouts timeouts;
    timeouts.connect = 300ms;
    URStream stream(std::string("127.0.0.1"), silent.port(), timeouts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream.connect());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that connect waited out its time instead of failing at once for some
    // other reason.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s * tessera_test::kTimeScale);
    EXPECT_EQ(log.count(ros::console::levels::Error,
                        "Connection setup failed for " + at + ": Connection timed out (no answer within 0.3 s)"),
              1u);
    EXPECT_TRUE(stream.lastConnectFailed());
    EXPECT_EQ(stream.getState(), SocketState::Invalid);
  }
  {
    LogCapture log;
    LinkTimeouts timeouts;
    // Far beyond the 5 s allowed below, so an early return can only come from the flag.
    timeouts.connect = 60s;
    URStream stream(std::string("127.0.0.1"), silent.port(), timeouts);
    std::atomic<bool> give_up{ false };
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      give_up = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The flag is passed by address and watched during the wait, so it has to outlive the call and
    // be atomic.
    EXPECT_FALSE(stream.connect(&give_up));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * tessera_test::kTimeScale);
    stopper.join();
    EXPECT_EQ(log.count(ros::console::levels::Info, "Connection setup for " + at + " given up: interrupted by a stop"),
              1u);
    EXPECT_EQ(log.countContaining("Connection setup failed"), 0u) << "a stop is no failure";

    // The flag is still set from above; with the log cleared, any line about a new attempt would
    // come from the second call.
    log.clear();
    EXPECT_FALSE(stream.connect(&give_up)) << "given up before it began";
    EXPECT_EQ(log.countContaining("Setting up connection"), 0u) << "no attempt is made";
  }
}

TEST(TCPSocket, LocalAddressIsOursNotThePeers)
{
  Peer peer("127.0.0.42");
  URStream stream(std::string("127.0.0.42"), peer.port());
  ASSERT_TRUE(stream.connect());
  EXPECT_EQ(stream.getIP(), "127.0.0.1");
}

TEST(TCPSocket, UnresolvableHostLeavesTheStateAlone)
{
  LogCapture log;
  // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
  // lookup, before there is a socket to connect.
  URStream stream(std::string("no-such-host.invalid"), 30003);
  EXPECT_FALSE(stream.connect());
  EXPECT_EQ(stream.getState(), SocketState::Invalid);
  EXPECT_EQ(log.countContaining("Failed to get address for no-such-host.invalid:30003: "), 1u);
  // A failed lookup has its own line and must not be reported a second time as a failed
  // connection.
  EXPECT_EQ(log.countContaining("Connection setup failed"), 0u);
}

TEST(TCPSocket, RefusedConnectionIsInvalidWithOneErrorLine)
{
  LogCapture log;
  // Nothing listens on this port, so the kernel refuses at once, unlike the unanswered attempts
  // above that wait for a time-out.
  int port = tessera_test::freePort();
  URStream stream(std::string("127.0.0.1"), port);
  EXPECT_FALSE(stream.connect());
  EXPECT_EQ(stream.getState(), SocketState::Invalid);
  EXPECT_EQ(log.count(ros::console::levels::Info, "Setting up connection: 127.0.0.1:" + std::to_string(port)), 1u);
  EXPECT_EQ(log.count(ros::console::levels::Error,
                      "Connection setup failed for 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
            1u);
  EXPECT_TRUE(stream.lastConnectFailed());
  EXPECT_EQ(stream.setupError(), "Connection refused");
}

TEST(TCPSocket, WriteOfNothingSucceeds)
{
  Peer peer;
  URStream stream(std::string("127.0.0.1"), peer.port());
  ASSERT_TRUE(stream.connect());
  // Starts at a value that write has to replace, so the 0 below shows that it was set.
  size_t written = 99;
  uint8_t none = 0;
  EXPECT_TRUE(stream.write(&none, 0, written));
  EXPECT_EQ(written, 0u);
}

TEST(TCPSocket, WriteToAVanishedPeerFailsInsteadOfKillingTheProcess)
{
  Peer peer;
  URStream stream(std::string("127.0.0.1"), peer.port());
  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());
  peer.closeClient();
  std::vector<uint8_t> chunk(65536, 'x');
  size_t written = 0;
  bool ok = true;
  // The first writes after the peer's close may still succeed, as the kernel only takes the bytes
  // and learns of the reset later; hence up to 100 tries. The failing one would raise SIGPIPE,
  // whose default action ends the process, unless write prevents it.
  for (int i = 0; i < 100 && ok; ++i)
    ok = stream.write(chunk.data(), chunk.size(), written);
  EXPECT_FALSE(ok);
}

TEST(TCPSocket, ThousandFailedConnectionsLeakNoDescriptor)
{
  int port = tessera_test::freePort();
  URStream stream(std::string("127.0.0.1"), port);
  // Taken once the stream exists, so that only what the failed attempts leave open can change the
  // count.
  size_t before = openDescriptors();
  for (int i = 0; i < 1000; ++i)
    ASSERT_FALSE(stream.connect());
  EXPECT_EQ(openDescriptors(), before);
}

TEST(TCPSocket, ReconnectionsAfterThePeerEndedLeakNoDescriptor)
{
  Peer peer;
  URStream stream(std::string("127.0.0.1"), peer.port());
  uint8_t buf[64];
  size_t total;
  ASSERT_TRUE(stream.connect());
  ASSERT_TRUE(peer.accept());
  peer.closeClient();
  ASSERT_FALSE(stream.read(buf, sizeof(buf), total));
  // Counted after one full round, so that descriptors which stay open in normal use are already
  // included.
  size_t before = openDescriptors();
  for (int i = 0; i < 200; ++i)
  {
    // Each connect follows a connection that the peer ended; if the old descriptor were kept, the
    // count would grow by 200.
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(peer.accept());
    peer.closeClient();
    ASSERT_FALSE(stream.read(buf, sizeof(buf), total));
    ASSERT_EQ(stream.getState(), SocketState::Disconnected);
  }
  EXPECT_EQ(openDescriptors(), before);
}

namespace
{
// A listener whose accept queue is full: further connection attempts get no
// answer at all, as from a controller that is powered off.
class SilentListener
{
public:
  SilentListener()
  {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // The port is left at 0, so the kernel picks a free one. getsockname writes it back into sa,
    // which the fillers then connect to.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(listen_fd_, 0);
    socklen_t len = sizeof(sa);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < 4; ++i)
    {
      // Non-blocking, as the attempts that get no answer would otherwise hold up the constructor.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      fillers_.push_back(fd);
    }
    // The queue is full once the first of them is connected (it holds one
    // more than the backlog of 0); the others' handshakes get no answer.
    pollfd first{ fillers_.front(), POLLOUT, 0 };
    // POLLOUT on a connecting socket reports that its handshake is done. Without this wait a
    // test's own connect might take the free place and succeed.
    EXPECT_TRUE(tessera_test::waitFor([&] { return poll(&first, 1, 0) == 1 && (first.revents & POLLOUT) != 0; },
                                      "the accept queue to fill"));
  }
  ~SilentListener()
  {
    for (int fd : fillers_)
      ::close(fd);
    ::close(listen_fd_);
  }
  int port() const
  {
    return port_;
  }

private:
  int listen_fd_;
  int port_;
  std::vector<int> fillers_;
};
}  // namespace

TEST(URStream, DisconnectEndsAConnectThatGetsNoAnswer)
{
  SilentListener silent;
  URStream stream(std::string("127.0.0.1"), silent.port());
  std::atomic<bool> returned{ false };
  bool result = true;
  std::thread connector([&] {
    result = stream.connect();
    returned = true;
  });
  // Long enough for connect to be waiting for its answer, so that disconnect has to interrupt it
  // rather than come before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(returned) << "the connect should still be waiting for an answer";
  stream.disconnect();
  EXPECT_TRUE(tessera_test::waitFor([&] { return returned.load(); }, "the pending connect to give up",
                                    std::chrono::seconds(2)));
  connector.join();
  EXPECT_FALSE(result);
  // The attempt did not get as far as a connection, so the stream goes back to Invalid and not to
  // Disconnected.
  EXPECT_EQ(stream.getState(), SocketState::Invalid);
}
