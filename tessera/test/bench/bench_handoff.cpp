// Latency of the pipeline's hand-off: from the producer thread's enqueue to
// the consumer's `consume`, with the consumer idle (asleep in its wait) when
// each packet comes, as it is between realtime packets. The floor, measured in
// the same run, is a bare two-thread wake-up on the same queue type: one
// thread enqueues, the other waits in the same timed blocking dequeue the
// consumer thread uses.
//
// Packets come every 2 ms (a 500 Hz controller). The two measurements take
// turns in rounds, so that a burst of load on the machine falls on both.
#include <pthread.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <readerwriterqueue/readerwriterqueue.h>

#include "bench_results.h"
#include "bench_rows.h"
#include "bench_stats.h"
#include "tessera/pipeline.h"

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto PERIOD = std::chrono::milliseconds(2);
constexpr size_t PACKETS_PER_ROUND = 500;
constexpr int ROUNDS = 4;

// A packet that carries the moment it was handed to the queue.
struct Stamped
{
  Clock::time_point enqueued;
};

double microsecondsSince(Clock::time_point t)
{
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// One packet per period on absolute deadlines, like a stream reader that
// blocks until the next packet arrives.
class Pacer
{
public:
  void waitForNext()
  {
    next_ += PERIOD;
    std::this_thread::sleep_until(next_);
  }

private:
  Clock::time_point next_ = Clock::now();
};

// Floor: the same queue type and dequeue call as Pipeline, nothing else.
void bareWakeups(std::vector<double>& latencies)
{
  moodycamel::BlockingReaderWriterQueue<std::unique_ptr<Stamped>, 512> queue(32);
  std::thread consumer([&] {
    std::unique_ptr<Stamped> packet;
    size_t received = 0;
    while (received < PACKETS_PER_ROUND)
    {
      if (!queue.wait_dequeue_timed(packet, std::chrono::milliseconds(8)))
        continue;
      latencies.push_back(microsecondsSince(packet->enqueued));
      ++received;
    }
  });
  Pacer pacer;
  for (size_t i = 0; i < PACKETS_PER_ROUND; ++i)
  {
    pacer.waitForNext();
    auto packet = std::make_unique<Stamped>();
    packet->enqueued = Clock::now();
    queue.try_enqueue(std::move(packet));
  }
  consumer.join();
}

class StampingProducer : public IProducer<Stamped>
{
public:
  explicit StampingProducer(const std::atomic<size_t>& consumed) : consumed_(consumed)
  {
  }

  bool tryGet(std::vector<std::unique_ptr<Stamped>>& products) override
  {
    if (made_ == PACKETS_PER_ROUND)
    {
      // Ends the pipeline only once the last packet is through, so that no
      // packet is left in the queue when the consumer side stops.
      const auto give_up = Clock::now() + std::chrono::seconds(1);
      while (consumed_ < made_ && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    pacer_.waitForNext();
    auto packet = std::make_unique<Stamped>();
    // The last step before Pipeline enqueues the packet.
    packet->enqueued = Clock::now();
    products.push_back(std::move(packet));
    ++made_;
    return true;
  }

private:
  const std::atomic<size_t>& consumed_;
  Pacer pacer_;
  size_t made_ = 0;
};

class LatencyConsumer : public IConsumer<Stamped>
{
public:
  explicit LatencyConsumer(std::vector<double>& latencies) : latencies_(latencies)
  {
  }

  bool consume(std::shared_ptr<Stamped> packet) override
  {
    latencies_.push_back(microsecondsSince(packet->enqueued));
    ++consumed;
    return true;
  }

  std::atomic<size_t> consumed{ 0 };

private:
  std::vector<double>& latencies_;
};

class QuietNotifier : public INotifier
{
};

void pipelineHandoffs(std::vector<double>& latencies)
{
  LatencyConsumer consumer(latencies);
  StampingProducer producer(consumer.consumed);
  QuietNotifier notifier;
  Pipeline<Stamped> pipeline(producer, consumer, "Handoff", notifier);
  pipeline.run();
  // The pipeline ends by itself after the last packet; its destructor joins.
  const auto give_up = Clock::now() + PERIOD * PACKETS_PER_ROUND * 2 + std::chrono::seconds(2);
  while (consumer.consumed < PACKETS_PER_ROUND && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_Handoff(benchmark::State& state)
{
  std::vector<double> handoffs, wakeups;
  handoffs.reserve(ROUNDS * PACKETS_PER_ROUND);
  wakeups.reserve(ROUNDS * PACKETS_PER_ROUND);
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS; ++round)
    {
      bareWakeups(wakeups);
      pipelineHandoffs(handoffs);
    }
  }
  if (handoffs.size() < ROUNDS * PACKETS_PER_ROUND)
  {
    state.SkipWithError("the pipeline lost packets");
    return;
  }

  using tessera_bench::percentile;
  state.counters["handoff_p50_us"] = percentile(handoffs, 0.5);
  state.counters["handoff_p99_us"] = percentile(handoffs, 0.99);
  state.counters["wakeup_p50_us"] = percentile(wakeups, 0.5);
  state.counters["wakeup_p99_us"] = percentile(wakeups, 0.99);
  const double handoff_p99 = percentile(handoffs, 0.99);
  const double wakeup_p99 = percentile(wakeups, 0.99);
  tessera_bench::Row(tessera_bench::HANDOFF, "producer enqueue to consume, 500 Hz", "us")
      .figure("p50", percentile(handoffs, 0.5))
      .figure("p99", handoff_p99)
      .figure("max", percentile(handoffs, 1.0))
      .floor("p50", percentile(wakeups, 0.5))
      .floor("p99", wakeup_p99)
      .floor("max", percentile(wakeups, 1.0))
      .goal("p99 <= 2 x floor p99", handoff_p99 <= 2.0 * wakeup_p99)
      .emit();
}
BENCHMARK(BM_Handoff)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runBenchmarks(argc, argv);
}
