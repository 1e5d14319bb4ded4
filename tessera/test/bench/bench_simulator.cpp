// The controller simulator's own timing: how long it takes to start serving,
// and how regularly realtime packets arrive at a client (inter-arrival time
// against the nominal period, at 125 Hz and 500 Hz). Rows of the section
// "simulator", without goals: they tell how much of the end-to-end and
// setpoint figures the stand-in robot itself may account for.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench_results.h"
#include "bench_rows.h"
#include "bench_stats.h"
#include "loopback.h"
#include "simulator.h"

namespace
{
using tessera_test::connectTo;

bool readExact(int fd, char* buf, size_t n)
{
  size_t done = 0;
  while (done < n)
  {
    ssize_t r = recv(fd, buf + done, n - done, 0);
    if (r <= 0)
      return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

using tessera_bench::percentile;

// From spawning the process to the ready line and a connected control socket.
void BM_SimulatorStartup(benchmark::State& state)
{
  std::vector<double> startups;
  for (auto _ : state)
  {
    auto start = std::chrono::steady_clock::now();
    tessera_test::Simulator sim;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    startups.push_back(seconds * 1e3);
  }
  tessera_bench::Row("simulator", "startup to serving", "ms")
      .figure("p50", percentile(startups, 0.5))
      .figure("max", percentile(startups, 1.0))
      .emit();
}
BENCHMARK(BM_SimulatorStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Arrival times of realtime packets over 4 s at one client.
void BM_RealtimePacketTiming(benchmark::State& state)
{
  tessera_test::SimulatorOptions options;
  options.rt_hz = static_cast<int>(state.range(0));
  tessera_test::Simulator sim(options);
  int fd = connectTo(sim.address(), tessera_test::Simulator::kRealtimePort);
  double period = 1.0 / options.rt_hz;
  std::vector<double> intervals, deviations;
  size_t packets = 0;
  for (auto _ : state)
  {
    char buf[2048];
    double last = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end)
    {
      if (!readExact(fd, buf, 4))
        break;
      size_t len = (uint32_t(uint8_t(buf[0])) << 24) | (uint32_t(uint8_t(buf[1])) << 16) |
                   (uint32_t(uint8_t(buf[2])) << 8) | uint32_t(uint8_t(buf[3]));
      if (!readExact(fd, buf + 4, len - 4))
        break;
      double now = tessera_test::Simulator::now();
      if (last > 0)
      {
        intervals.push_back(now - last);
        deviations.push_back(std::fabs(now - last - period));
      }
      last = now;
      ++packets;
    }
  }
  close(fd);
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["interval_p50_us"] = percentile(intervals, 0.5) * 1e6;
  state.counters["jitter_p50_us"] = percentile(deviations, 0.5) * 1e6;
  state.counters["jitter_p99_us"] = percentile(deviations, 0.99) * 1e6;
  state.counters["jitter_max_us"] = percentile(deviations, 1.0) * 1e6;
  tessera_bench::Row("simulator", "realtime packets at " + std::to_string(options.rt_hz) + " Hz", "us")
      .figure("packets", static_cast<double>(packets))
      .figure("interval_p50", percentile(intervals, 0.5) * 1e6)
      .figure("jitter_p50", percentile(deviations, 0.5) * 1e6)
      .figure("jitter_p99", percentile(deviations, 0.99) * 1e6)
      .figure("jitter_max", percentile(deviations, 1.0) * 1e6)
      .emit();
}
BENCHMARK(BM_RealtimePacketTiming)->Arg(125)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runBenchmarks(argc, argv);
}
