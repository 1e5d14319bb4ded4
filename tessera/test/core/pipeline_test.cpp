/*
 * Runs the producer/consumer pipeline between scripted ends and checks delivery order, shutdown
 * from either side, time-outs, overflow and thread names, then the fan-out of one packet to
 * several consumers. A scripted producer hands out numbered packets, a recording consumer stores
 * the numbers, and the test thread polls both with waitFor. Each test makes its pipeline after
 * these ends, so it is destroyed first, while the objects its threads use still exist. Plain
 * scripting fields are set before run(), because the threads read them without a lock; what
 * changes in the ends during a run is atomic or under the consumer's mutex.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <string>

#include "log_capture.h"
#include "tessera/pipeline.h"
#include "wait.h"

using tessera_test::LogCapture;
using tessera_test::waitFor;

namespace
{
struct Packet
{
  // Counts up from 0 in the order of making, so both a wrong order and a lost packet show in it.
  int seq;
};

// Produces `count` packets, `per_pass` per tryGet, then either ends or idles
// until stopped, as a stream reader would.
class ScriptedProducer : public IProducer<Packet>
{
public:
  int count = 0;
  int per_pass = 1;
  // True makes the pass after the last packet return false, which ends the producer side; false
  // keeps it idling until stopped is set.
  bool end_when_done = true;
  std::chrono::microseconds pace{ 0 };  // pause after each pass, as a stream would
  std::atomic<int> setups{ 0 }, teardowns{ 0 }, stops{ 0 };
  // Set by stopProducer, or directly by a test that wants the producer to end without a stop call.
  std::atomic<bool> stopped{ false };
  // Passes after every packet was made: the pipeline has handed on (or
  // dropped) all of them, since it asks again only after that.
  std::atomic<int> idle_passes{ 0 };

  void setupProducer() override
  {
    ++setups;
  }
  void teardownProducer() override
  {
    ++teardowns;
  }
  void stopProducer() override
  {
    ++stops;
    stopped = true;
  }
  bool tryGet(std::vector<std::unique_ptr<Packet>>& products) override
  {
    if (stopped)
      return false;
    // The pass that makes the last packet still returns true, so the end shows only on the next
    // call; with a count of 0 that is the first call.
    if (next_ >= count)
    {
      ++idle_passes;
      if (end_when_done)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    }
    // With count 100 and per_pass 3, 33 passes give three packets each and the 34th gives only
    // number 99.
    for (int i = 0; i < per_pass && next_ < count; ++i)
      products.emplace_back(new Packet{ next_++ });
    if (pace.count() > 0)
      std::this_thread::sleep_for(pace);
    return true;
  }

private:
  int next_ = 0;
};

class RecordingConsumer : public IConsumer<Packet>
{
public:
  std::atomic<int> setups{ 0 }, teardowns{ 0 }, stops{ 0 }, timeouts{ 0 };
  // The default of -1 matches no packet, since numbers start at 0.
  int fail_at = -1;  // consume returns false for this sequence number
  std::mutex mutex;
  std::vector<int> seen;
  // While set, consume blocks, so the queue fills up.
  std::atomic<bool> hold{ false };
  // How long each onTimeout takes; in_timeout is set once one has begun.
  std::chrono::milliseconds slow_timeout{ 0 };
  // Not cleared afterwards: it tells that a slow time-out has begun, not that one is still
  // running.
  std::atomic<bool> in_timeout{ false };

  void setupConsumer() override
  {
    ++setups;
  }
  void teardownConsumer() override
  {
    ++teardowns;
  }
  void stopConsumer() override
  {
    ++stops;
  }
  void onTimeout() override
  {
    ++timeouts;
    if (slow_timeout.count() > 0)
    {
      in_timeout = true;
      std::this_thread::sleep_for(slow_timeout);
    }
  }
  bool consume(std::shared_ptr<Packet> p) override
  {
    // Waits outside the lock, so received() still works while the consumer is held. Nothing but
    // clearing hold ends this loop, so a test clears it before it stops the pipeline.
    while (hold)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the verdict, so the packet that fails is in seen as well.
    seen.push_back(p->seq);
    return p->seq != fail_at;
  }
  std::vector<int> received()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class CountingNotifier : public INotifier
{
public:
  std::atomic<int> starts{ 0 }, stops{ 0 };
  void started(std::string name) override
  {
    EXPECT_EQ(name, "TestPacket");
    ++starts;
  }
  void stopped(std::string name) override
  {
    EXPECT_EQ(name, "TestPacket");
    ++stops;
  }
};

// Relies on the interface's own implementations and so takes a pipeline of any name, where
// CountingNotifier fails on one not called TestPacket.
class QuietNotifier : public INotifier
{
};

// The names of this process's threads, as /proc shows them.
std::set<std::string> threadNames()
{
  std::set<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return names;
  // The dot entries are not filtered: ./comm does not exist, and ../comm is the process's own,
  // which repeats the main thread's name and adds nothing to a set.
  while (dirent* entry = readdir(tasks))
  {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the directory read and this one; its name is then left out.
    if (std::getline(comm, name))
      names.insert(name);
  }
  closedir(tasks);
  return names;
}

class PipelineTest : public ::testing::Test
{
protected:
  ScriptedProducer producer;
  RecordingConsumer consumer;
  CountingNotifier notifier;
};
}  // namespace

TEST_F(PipelineTest, DeliversEveryPacketInOrder)
{
  producer.count = 100;
  producer.per_pass = 3;
  producer.end_when_done = false;
  // One pause per three packets lets the consumer keep up; a single drop from a full queue would
  // keep the count from ever reaching 100.
  producer.pace = std::chrono::milliseconds(1);
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  ASSERT_TRUE(waitFor([&] { return consumer.received().size() == 100; }, "100 packets"));
  pl.stop();
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(consumer.received(), expected);
  // Read without waiting, because stop() has to return only after both threads have run their
  // teardown.
  EXPECT_EQ(producer.setups, 1);
  EXPECT_EQ(producer.teardowns, 1);
  EXPECT_EQ(consumer.setups, 1);
  EXPECT_EQ(consumer.teardowns, 1);
}

TEST_F(PipelineTest, ProducerEndStopsTheConsumerSide)
{
  // With the default settings ten passes give one packet each and the eleventh returns false,
  // which starts the shutdown.
  producer.count = 10;
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  ASSERT_TRUE(waitFor([&] { return consumer.teardowns == 1 && producer.teardowns == 1; }, "both threads to end"));
  EXPECT_GE(consumer.stops, 1) << "the producer side stops the consumer side";
  EXPECT_EQ(notifier.stops, 1) << "the pipeline's end is told once, by the thread that ended first";
  pl.stop();
  EXPECT_EQ(notifier.stops, 1) << "a stop after a self-stop does nothing";
}

TEST_F(PipelineTest, StopAfterASelfStopWaitsForTheConsumersLastPass)
{
  // The producer ends while the consumer is still in a time-out of its own:
  // whoever destroys the consumer after stop() must not meet it.
  producer.end_when_done = false;
  // Long enough that stop() is called while the consumer still sleeps; returning early would then
  // leave its teardown count at 0.
  consumer.slow_timeout = std::chrono::milliseconds(300);
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  ASSERT_TRUE(waitFor([&] { return consumer.in_timeout.load(); }, "the consumer in a time-out"));
  producer.stopped = true;  // its next pass ends the pipeline from the producer's side
  ASSERT_TRUE(waitFor([&] { return notifier.stops >= 1; }, "the producer's end"));
  pl.stop();
  EXPECT_EQ(consumer.teardowns, 1) << "stop returned while the consumer thread still ran";
}

TEST_F(PipelineTest, ProducerEndingAtOnce)
{
  producer.count = 0;
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  EXPECT_TRUE(waitFor([&] { return consumer.teardowns == 1 && producer.teardowns == 1; }, "both threads to end"));
  EXPECT_EQ(notifier.stops, 1);
  EXPECT_TRUE(consumer.received().empty());
}

TEST_F(PipelineTest, ConsumerFailureStopsTheProducerFromTheConsumerThread)
{
  LogCapture log;
  producer.count = 1000000;
  // With no end of its own, the producer can stop only because the consumer's failure makes the
  // pipeline stop it.
  producer.end_when_done = false;
  // Packets 0 to 5 fit into a queue of at least 32, so the failing one arrives however fast the
  // unpaced producer runs.
  consumer.fail_at = 5;
  {
    Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
    pl.run();
    ASSERT_TRUE(waitFor(
        [&] {
          return log.count(ros::console::levels::Debug, "Pipeline consumer ended! <TestPacket>") == 1 &&
                 log.count(ros::console::levels::Debug, "Pipeline producer ended! <TestPacket>") == 1;
        },
        "both threads to end"));
    EXPECT_EQ(producer.stops, 1);
    EXPECT_EQ(consumer.received().back(), 5);
    pl.stop();
  }  // destroyed cleanly, threads joined
  // Checked after the scope, so that the destructor's work is counted too.
  EXPECT_EQ(notifier.stops, 1);
}

TEST_F(PipelineTest, StopEndsBothThreadsAndNotifiesOnce)
{
  LogCapture log;
  producer.count = 0;
  producer.end_when_done = false;
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  pl.run();
  EXPECT_EQ(notifier.starts, 1) << "a second run does nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pl.stop();
  EXPECT_EQ(notifier.stops, 1) << "two threads and the stop itself end the pipeline, which is told once";
  EXPECT_EQ(producer.teardowns, 1);
  EXPECT_EQ(consumer.teardowns, 1);
  EXPECT_EQ(log.count(ros::console::levels::Debug, "Stopping pipeline! <TestPacket>"), 1u);
  // A lower bound, as a side may be stopped both by stop() and by the other side's end.
  EXPECT_GE(producer.stops, 1);
  EXPECT_GE(consumer.stops, 1);
}

TEST_F(PipelineTest, StopWithoutRunDoesNothing)
{
  LogCapture log;
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.stop();
  EXPECT_EQ(notifier.stops, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PipelineTest, QuietStreamTimesOutRepeatedly)
{
  producer.count = 0;
  producer.end_when_done = false;
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  EXPECT_TRUE(waitFor([&] { return consumer.timeouts >= 5; }, "five time-outs of 8 ms"));
  pl.stop();
}

TEST_F(PipelineTest, OverflowDropsCountsEachAndKeepsTheQueuedOrder)
{
  LogCapture log;
  // Set before run(), so that the first consume already blocks and nothing drains the queue.
  consumer.hold = true;
  producer.count = 200;
  producer.per_pass = 200;
  producer.end_when_done = false;
  Pipeline<Packet> pl(producer, consumer, "TestPacket", notifier);
  pl.run();
  // The consumer takes the first packet and blocks on it; the rest go to the queue or are dropped.
  ASSERT_TRUE(waitFor([&] { return log.count("Pipeline producer overflowed! <TestPacket>") > 0; }, "an overflow"));
  // The overflow line appears in the middle of the burst; releasing the consumer then would free
  // places and change how many are dropped.
  ASSERT_TRUE(waitFor([&] { return producer.idle_passes > 0; }, "every packet queued or dropped"));
  consumer.hold = false;
  // If exactly 32 were queued behind the one held in consume, 33 would be delivered and 167
  // dropped.
  ASSERT_TRUE(waitFor([&] { return consumer.received().size() + pl.overflows() == 200; },
                      "every packet delivered or counted as dropped"));
  pl.stop();
  auto got = consumer.received();
  EXPECT_GE(got.size(), 32u) << "the queue holds at least 32 packets";
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.front(), 0);
  // Bounds the queue from above: 101 drops of 200 leave at most 99 packets delivered.
  EXPECT_GT(pl.overflows(), 100u);
  EXPECT_EQ(log.countContaining("Pipeline producer overflowed! <TestPacket>"), 1u)
      << "a burst of drops is one line; the count is in overflows() (and the diagnostics)";
}

// Each side's cost is told apart by its thread's name; a long pipeline name
// gives way to the role within the 15 characters of a thread name.
TEST(PipelineThreads, AreNamedAfterThePipelineAndTheirSide)
{
  struct Case
  {
    std::string pipeline, producer_thread, consumer_thread;
  };
  // "MessagePacke in" is 12 + 3 characters and "MessagePack out" 11 + 4, both 15, so the same name
  // is cut one character shorter for the longer role. "StatePacket out" fits exactly.
  const std::vector<Case> cases = { { "RTPacket", "RTPacket in", "RTPacket out" },
                                    { "StatePacket", "StatePacket in", "StatePacket out" },
                                    { "MessagePacketsOfTheFactory", "MessagePacke in", "MessagePack out" } };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.pipeline);
    ScriptedProducer producer;
    producer.end_when_done = false;
    RecordingConsumer consumer;
    QuietNotifier notifier;
    Pipeline<Packet> pl(producer, consumer, c.pipeline, notifier);
    pl.run();
    EXPECT_TRUE(waitFor(
        [&] {
          const auto names = threadNames();
          return names.count(c.producer_thread) == 1 && names.count(c.consumer_thread) == 1;
        },
        "threads named '" + c.producer_thread + "' and '" + c.consumer_thread + "'"));
    pl.stop();
  }
}

TEST(MultiConsumer, EveryConsumerSeesThePacketAndOneFailureFailsTheWhole)
{
  RecordingConsumer a, b, c;
  // The failing consumer stands in the middle, so that c shows whether the packet is passed on
  // after a failure.
  b.fail_at = 7;
  MultiConsumer<Packet> multi({ &a, &b, &c });
  auto p = std::make_shared<Packet>(Packet{ 7 });
  EXPECT_FALSE(multi.consume(p));
  EXPECT_EQ(c.received(), std::vector<int>{ 7 }) << "the consumer after the failing one still gets the packet";
  EXPECT_EQ(p.use_count(), 1) << "consumers hold copies only while consuming";
  multi.onTimeout();
  multi.stopConsumer();
  EXPECT_EQ(a.timeouts + b.timeouts + c.timeouts, 3);
  EXPECT_EQ(a.stops + b.stops + c.stops, 3);
}

TEST(MultiConsumer, NoConsumers)
{
  MultiConsumer<Packet> multi({});
  // With nobody to refuse the packet the answer is true, which a pipeline takes as a reason to go
  // on.
  EXPECT_TRUE(multi.consume(std::make_shared<Packet>(Packet{ 1 })));
  multi.setupConsumer();
  multi.onTimeout();
}
