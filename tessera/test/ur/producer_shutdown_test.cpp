// A ROS shutdown ends the producer's retry loop while the controller is away,
// so Ctrl-C never leaves the node waiting for it. Its own binary: ROS stays
// shut down afterwards.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "tessera/ur/producer.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::LogCapture;
using tessera_test::waitFor;

namespace
{
struct Nothing
{
};

class NoParser : public URParser<Nothing>
{
public:
  bool parse(BinParser&, std::vector<std::unique_ptr<Nothing>>&) override
  {
    return true;
  }
};
}  // namespace

TEST(ProducerShutdownTest, ARosShutdownEndsTheRetriesWithinAPause)
{
  // Captures only until the shutdown: rosconsole does not take appenders back after it.
  auto log = std::make_unique<LogCapture>();
  URStream stream(tessera_test::freeLoopbackAddress(), 30003);
  NoParser parser;
  // Pauses of 10 s and more: the shutdown must not wait for one to pass.
  URProducer<Nothing> producer(stream, parser, 10s);
  producer.setupProducer();

  std::vector<std::unique_ptr<Nothing>> products;
  std::atomic<bool> done{ false };
  std::atomic<bool> result{ true };
  std::thread t([&] {
    result = producer.tryGet(products);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return log->countContaining(", reconnecting in 1 seconds") > 0; }, "the first pause"));
  log.reset();
  ASSERT_TRUE(ros::ok());
  ros::requestShutdown();
  EXPECT_TRUE(waitFor([&] { return done.load(); }, "tryGet to end after the shutdown", 5s));
  t.join();
  EXPECT_FALSE(result);
  ASSERT_TRUE(waitFor([] { return !ros::ok(); }, "ROS to finish shutting down"));

  // Once ROS is down, a new tryGet does not start a pause at all.
  done = false;
  std::thread again([&] {
    result = producer.tryGet(products);
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done.load(); }, "a tryGet after the shutdown to end", 5s));
  again.join();
  EXPECT_FALSE(result);
}
