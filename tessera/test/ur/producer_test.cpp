// The controller packet producer against real loopback connections: back-off,
// reconnection, oversized packets, parser refusals, and stops in every stream
// state. One second of back-off lasts a millisecond here unless a test needs
// the pause to outlast the stop it checks.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "peer.h"
#include "tessera/ur/producer.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::framedPacket;
using tessera_test::LogCapture;
using tessera_test::Peer;
using tessera_test::waitFor;

namespace
{
struct RawPacket
{
  std::vector<uint8_t> bytes;
};

// Keeps the packet's bytes, or refuses every packet.
class RawParser : public URParser<RawPacket>
{
public:
  // Takes everything left in the packet. A refusal returns before either argument is touched, so
  // the results stay empty.
  bool parse(BinParser& bp, std::vector<std::unique_ptr<RawPacket>>& results) override
  {
    if (refuse)
      return false;
    std::string all;
    bp.parse_remainder(all);
    results.push_back(std::make_unique<RawPacket>(RawPacket{ std::vector<uint8_t>(all.begin(), all.end()) }));
    return true;
  }
  // Atomic so that a test may change it while tryGet runs on another thread.
  std::atomic<bool> refuse{ false };
};

// One tryGet on its own thread.
class Getter
{
public:
  explicit Getter(URProducer<RawPacket>& producer)
    : thread_([this, &producer] {
      result_ = producer.tryGet(products_);
      // Set last: whoever sees done() as true also sees the final result and products.
      done_ = true;
    })
  {
  }
  // Waits for tryGet to return, so no thread still uses the producer or these members once the
  // object is gone.
  ~Getter()
  {
    thread_.join();
  }

  bool done() const
  {
    return done_;
  }
  bool result() const
  {
    return result_;
  }
  // The vector has no lock of its own, so read it only after done() has returned true.
  const std::vector<std::unique_ptr<RawPacket>>& products() const
  {
    return products_;
  }

private:
  std::vector<std::unique_ptr<RawPacket>> products_;
  std::atomic<bool> result_{ false };
  std::atomic<bool> done_{ false };
  // Declared last because the thread starts during construction and writes to the three members
  // above, which must exist by then.
  std::thread thread_;
};

// The pauses announced so far, in seconds, after failed reads and failed
// connection attempts alike.
std::vector<long> announcedPauses(const LogCapture& log)
{
  // The number right after this text is the pause: a line ending in ", reconnecting in 4
  // seconds..." yields 4, as stol stops at the space.
  const std::string pause = ", reconnecting in ";
  std::vector<long> out;
  for (const auto& l : log.lines())
  {
    if (l.level != ros::console::levels::Warn)
      continue;
    // rfind with position 0 tests for a prefix. A connection failure that announces no pause is
    // left out, since there would be no number to convert.
    if (l.text.rfind("Failed to read from stream, reconnecting in ", 0) == 0 ||
        (l.text.rfind("Failed to connect to ", 0) == 0 && l.text.find(pause) != std::string::npos))
      out.push_back(std::stol(l.text.substr(l.text.find(pause) + pause.size())));
  }
  return out;
}

// Counts up from first and wraps after 255: body(5, 100) is 100 to 104. Differing neighbours make
// a shifted read visible.
std::vector<uint8_t> body(size_t n, uint8_t first)
{
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// True while the thread is asleep in the kernel (for tryGet: blocked in recv).
bool threadSleeping(pid_t tid)
{
  // If the thread has already ended, the file cannot be opened, the text stays empty and the
  // answer is false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may contain some itself, so the last one is
  // searched for. The state letter follows it after one space, hence close + 2.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

class ProducerTest : public ::testing::Test
{
protected:
  // The stream is built from the address member, so address must stay declared before stream.
  ProducerTest() : address(tessera_test::freeLoopbackAddress()), stream(address, 30001)
  {
  }

  // A "second" of the back-off long enough that a refused connection
  // attempt, slow as it may be under a sanitizer, leaves most of it: the
  // producer announces what is left of the pause, counted from the
  // attempt's start.
  std::unique_ptr<URProducer<RawPacket>> producer(std::chrono::nanoseconds second = 20ms)
  {
    return std::make_unique<URProducer<RawPacket>>(stream, parser, second);
  }

  ::testing::AssertionResult pausesReach(size_t n, std::chrono::milliseconds timeout = 10s)
  {
    // Counts all pauses since the log was last cleared, not only those after this call.
    return waitFor([&] { return announcedPauses(log).size() >= n; }, std::to_string(n) + " announced pauses", timeout);
  }

  // Declared first, so it captures before the stream exists and until after the stream is
  // destroyed.
  LogCapture log;
  std::string address;
  URStream stream;
  RawParser parser;
};
}  // namespace

TEST_F(ProducerTest, BacksOffWhileTheControllerIsUnreachable)
{
  auto p = producer();
  p->setupProducer();
  {
    Getter get(*p);
    ASSERT_TRUE(waitFor([&] { return stream.failedConnects() >= 10; }, "ten failed connection attempts"));
    p->stopProducer();
    ASSERT_TRUE(waitFor([&] { return get.done(); }, "tryGet to end after the stop"));
    EXPECT_FALSE(get.result());
  }
  // The pause grows to Backoff::CEILING and stays there; an outage's lines
  // are each said once, and then only as a reminder a minute.
  EXPECT_EQ(announcedPauses(log), (std::vector<long>{ 1, 2 }));
  EXPECT_EQ(Backoff::CEILING, 2s) << "a controller that comes up is found within a few seconds";
  EXPECT_EQ(log.count(ros::console::levels::Error,
                      "Connection setup failed for " + address + ":30001: Connection refused"),
            1u)
      << "the socket says why once, however often the attempt fails the same way";
  EXPECT_EQ(log.count(ros::console::levels::Warn,
                      "Failed to connect to " + address + ":30001, reconnecting in 2 seconds..."),
            1u)
      << "a failed connection attempt is called one, once";
  EXPECT_EQ(log.countContaining("Failed to read from stream"), 0u) << "nothing was ever read";
}

TEST_F(ProducerTest, OnlyAPacketResetsThePause)
{
  auto p = producer();
  p->setupProducer();
  std::unique_ptr<Peer> peer;
  {
    Getter get(*p);
    ASSERT_TRUE(pausesReach(2));  // 1, 2
    ASSERT_TRUE(waitFor([&] { return stream.failedConnects() >= 3; }, "an attempt at the longest pause"));
    peer = std::make_unique<Peer>(address, 30001);
    // The connection succeeds but is ended at once, twice: the pause stays where it was.
    ASSERT_TRUE(peer->accept());
    peer->closeClient();
    ASSERT_TRUE(peer->accept());
    peer->closeClient();
    ASSERT_TRUE(peer->accept());
    ASSERT_TRUE(peer->send(framedPacket(body(6, 10))));
    ASSERT_TRUE(waitFor([&] { return get.done(); }, "the packet"));
    ASSERT_TRUE(get.result());
    ASSERT_EQ(get.products().size(), 1u);
    EXPECT_EQ(get.products()[0]->bytes, framedPacket(body(6, 10))) << "the whole packet, length field included";
  }
  auto pauses = announcedPauses(log);
  ASSERT_EQ(pauses.size(), 3u) << "1 and 2 after failed attempts, 2 after the connections that delivered nothing";
  EXPECT_EQ(pauses, (std::vector<long>{ 1, 2, 2 })) << "a connection alone does not bring the pause back to 1 s";

  // The controller goes away again after a packet: the back-off starts over.
  log.clear();
  {
    Getter get(*p);
    peer->closeClient();
    ASSERT_TRUE(peer->accept());
    ASSERT_TRUE(peer->send(framedPacket(body(3, 1))));
    ASSERT_TRUE(waitFor([&] { return get.done(); }, "the packet after reconnecting"));
    EXPECT_TRUE(get.result());
  }
  EXPECT_EQ(announcedPauses(log), std::vector<long>{ 1 });
}

TEST_F(ProducerTest, DropsAnOversizedPacketAndReadsOnOnTheSameConnection)
{
  Peer peer(address, 30001);
  auto p = producer();
  p->setupProducer();
  ASSERT_TRUE(peer.accept());

  // 4088 body bytes and the 4-byte length field make the 4092 that the log line reports.
  std::vector<uint8_t> bytes = framedPacket(body(4092 - 4, 0));
  auto next = framedPacket(body(5, 100));
  bytes.insert(bytes.end(), next.begin(), next.end());
  // Both packets go out in one piece, so the second lies directly behind the first. Skipping one
  // byte too many or too few would spoil it.
  ASSERT_TRUE(peer.send(bytes));

  std::vector<std::unique_ptr<RawPacket>> products;
  ASSERT_TRUE(p->tryGet(products));
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0]->bytes, next);
  // No pause: the packets behind the skipped one would pile up during it and
  // then flood the pipeline's queue.
  EXPECT_TRUE(announcedPauses(log).empty());
  EXPECT_EQ(log.count(ros::console::levels::Error, "Packet size 4092 is larger than buffer 4096, discarding."), 1u);

  // RawParser appends, so an old packet left in the vector could be taken for the new one.
  products.clear();
  // The peer has accepted only once, so this packet can arrive only over the first connection.
  ASSERT_TRUE(peer.send(framedPacket(body(1, 7))));
  ASSERT_TRUE(p->tryGet(products));
  EXPECT_EQ(products.at(0)->bytes, framedPacket(body(1, 7)));
}

TEST_F(ProducerTest, ReturnsTheParsersRefusalWithoutRetrying)
{
  Peer peer(address, 30001);
  auto p = producer();
  p->setupProducer();
  ASSERT_TRUE(peer.accept());
  // The packet is sent before tryGet is called, so the call can run on the test's own thread.
  ASSERT_TRUE(peer.send(framedPacket(body(8, 0))));
  parser.refuse = true;
  std::vector<std::unique_ptr<RawPacket>> products;
  EXPECT_FALSE(p->tryGet(products));
  EXPECT_TRUE(products.empty());
  EXPECT_TRUE(announcedPauses(log).empty());
  EXPECT_EQ(stream.getState(), SocketState::Connected) << "no reconnection";
}

// A pause of ten seconds here: every stop must end tryGet well before one pause has passed.
TEST_F(ProducerTest, AStopEndsTryGetInEveryStreamState)
{
  struct Case
  {
    std::string what;
    // Brings the producer into the state to be tested. The peer is handed back through the
    // reference so that its connection lasts beyond this call.
    std::function<void(URProducer<RawPacket>&, std::unique_ptr<Peer>&)> arrange;
    bool stop_first;
  };
  const Case cases[] = {
    { "unreachable controller (stream Invalid), pausing",
      [](URProducer<RawPacket>& p, std::unique_ptr<Peer>&) { p.setupProducer(); }, false },
    { "connected, blocked in a read",
      [this](URProducer<RawPacket>& p, std::unique_ptr<Peer>& peer) {
        peer = std::make_unique<Peer>(address, 30001);
        p.setupProducer();
        ASSERT_TRUE(peer->accept());
      },
      false },
    { "the controller ended the connection (stream Disconnected), pausing",
      [this](URProducer<RawPacket>& p, std::unique_ptr<Peer>& peer) {
        peer = std::make_unique<Peer>(address, 30001);
        p.setupProducer();
        ASSERT_TRUE(peer->accept());
        peer->closeClient();
        // Without a listener no later attempt can connect either.
        peer->closeListener();
      },
      false },
    { "never set up, stopped before tryGet", [](URProducer<RawPacket>&, std::unique_ptr<Peer>&) {}, true },
    { "connected, stopped before tryGet (stream Closed)",
      [this](URProducer<RawPacket>& p, std::unique_ptr<Peer>& peer) {
        peer = std::make_unique<Peer>(address, 30001);
        p.setupProducer();
        ASSERT_TRUE(peer->accept());
      },
      true },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    log.clear();
    // A stop is lasting: a later setupProducer does not connect. Each case therefore needs its own
    // stream and producer instead of the fixture's stream.
    URStream s(address, 30001);
    URProducer<RawPacket> p(s, parser, 10s);
    std::unique_ptr<Peer> peer;
    c.arrange(p, peer);
    if (c.stop_first)
      p.stopProducer();
    std::vector<std::unique_ptr<RawPacket>> products;
    std::atomic<bool> done{ false };
    // The kernel's thread number, which names the directory under /proc; 0 until the thread has
    // started.
    std::atomic<pid_t> tid{ 0 };
    std::thread t([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      EXPECT_FALSE(p.tryGet(products));
      done = true;
    });
    // Without this wait the stop could overtake tryGet and test the stop_first situation instead.
    // A pause shows in the log; a blocked read logs nothing, so the thread's state is looked at.
    if (!c.stop_first)
    {
      // Let tryGet reach the state named by the case (its pause, or its read).
      if (c.what.find("pausing") != std::string::npos)
        EXPECT_TRUE(waitFor([&] { return !announcedPauses(log).empty(); }, "the first pause"));
      else
        EXPECT_TRUE(waitFor([&] { return tid != 0 && threadSleeping(tid); }, "tryGet to block in its read"));
      p.stopProducer();
    }
    EXPECT_TRUE(waitFor([&] { return done.load(); }, "tryGet to end after the stop", 5s));
    t.join();
    // Read only after the join, since the other thread had the vector until then.
    EXPECT_TRUE(products.empty());
  }
}

// A stop that comes before a connection attempt begins is not lost to it,
// and one that comes during an attempt the controller does not answer ends
// it: neither waits for the connect time-out.
TEST_F(ProducerTest, AStopIsNeverLostToAConnect)
{
  tessera_test::UnansweringPort silent(address, 30001);
  LinkTimeouts timeouts;
  // Far longer than the 5 s allowed below, so an attempt that ends in time was ended by the stop
  // and not by its time-out.
  timeouts.connect = 60s;
  {
    URStream s(address, 30001, timeouts);
    URProducer<RawPacket> p(s, parser, 10s);
    p.stopProducer();
    log.clear();
    p.setupProducer();
    EXPECT_EQ(log.countContaining("Setting up connection"), 0u) << "no attempt after the stop";
    std::vector<std::unique_ptr<RawPacket>> products;
    EXPECT_FALSE(p.tryGet(products));
  }
  {
    URStream s(address, 30001, timeouts);
    URProducer<RawPacket> p(s, parser, 10s);
    log.clear();
    std::atomic<bool> done{ false };
    std::thread t([&] {
      p.setupProducer();
      std::vector<std::unique_ptr<RawPacket>> products;
      // Runs after the stopped setupProducer on the same thread, so the stop must still hold for
      // this second call.
      EXPECT_FALSE(p.tryGet(products));
      done = true;
    });
    // The attempt must have begun before the stop; otherwise this block would only repeat the one
    // above.
    ASSERT_TRUE(waitFor([&] { return log.countContaining("Setting up connection") > 0; }, "the connection attempt"));
    const auto stopped = std::chrono::steady_clock::now();
    p.stopProducer();
    EXPECT_TRUE(waitFor([&] { return done.load(); }, "the attempt to end after the stop", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s * tessera_test::kTimeScale);
    t.join();
    // An attempt ended by a stop is not reported as a failed one.
    EXPECT_EQ(log.countContaining("Connection setup failed"), 0u);
    EXPECT_TRUE(announcedPauses(log).empty()) << "a stop is not retried";
  }
}
