// The controller simulator's own timing: how long it takes to start serving,
// how regularly realtime packets arrive at a client (inter-arrival time
// against the nominal period, at 125 Hz and 500 Hz), and what interpreting
// the servo program costs at the e-series rate. Rows of the section
// "simulator": they tell how much of the end-to-end and setpoint figures the
// stand-in robot itself may account for.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_results.h"
#include "bench_rows.h"
#include "bench_stats.h"
#include "loopback.h"
#include "peer.h"
#include "process_cost.h"
#include "robot_programs.h"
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
// The setpoint of the servo protocol: six positions in millionths of a
// radian, then the keep-alive, each a big-endian 32-bit integer.
std::vector<uint8_t> setpoint(const tessera_test::SimJoints& q, int32_t keep_alive)
{
  std::vector<uint8_t> bytes;
  for (double x : q)
    tessera_test::appendBE32(bytes, static_cast<uint32_t>(static_cast<int32_t>(std::lround(x * 1e6))));
  tessera_test::appendBE32(bytes, static_cast<uint32_t>(keep_alive));
  return bytes;
}

double windowSeconds()
{
  const char* text = std::getenv("TESSERA_BENCH_SECONDS");
  const double s = text ? std::atof(text) : 20.0;
  return s > 0 ? s : 20.0;
}

// The servo program the node uploads, interpreted by the simulator of an
// e-series controller (a 2 ms control period) with the shortest servoj time
// the node allows, 2 ms, so that every control period executes the newest
// setpoint, and a setpoint sent every 1.9 ms. What the program costs: the
// simulator's CPU time while it runs, less that of the same simulator with
// no program over a window as long. How soon it acts: from the send of each
// setpoint to the servoj that carries it to the arm (the setpoints older
// than the newest when a period begins are skipped, as the program means).
void BM_ServoProgramAt500Hz(benchmark::State& state)
{
  tessera_test::SimulatorOptions options;
  options.version = "5.1";
  options.rt_hz = 500;
  tessera_test::Simulator sim(options);
  const std::string stat = "/proc/" + std::to_string(sim.process().pid()) + "/stat";
  const double window = windowSeconds();
  using Clock = std::chrono::steady_clock;
  auto elapsed = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };

  double idle_share = 0, program_share = 0;
  std::vector<double> delays_ms;
  size_t sent_count = 0;
  for (auto _ : state)
  {
    double cpu = tessera_bench::cpuSecondsOf(stat);
    auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    idle_share = (tessera_bench::cpuSecondsOf(stat) - cpu) / elapsed(begin);

    tessera_test::Peer host("127.0.0.1");
    const int rt = connectTo(sim.address(), tessera_test::Simulator::kRealtimePort);
    const std::string program = tessera_test::servoProgram("127.0.0.1", host.port(), "t=0.0020");
    const bool uploaded = rt >= 0 && send(rt, program.data(), program.size(), MSG_NOSIGNAL) ==
                                         static_cast<ssize_t>(program.size());
    const bool connected = uploaded && host.accept();
    // The realtime stream to the uploading connection is not the program's cost.
    if (rt >= 0)
      close(rt);
    if (!connected)
    {
      state.SkipWithError("the servo program did not connect back");
      return;
    }
    sim.clear();
    const tessera_test::SimJoints start = sim.targetPositions();
    // Each setpoint its own: the base a micro-radian further each time. A
    // little more often than once a period, so that the sends fall at every
    // phase of the controller's steps, and no period goes without one (the
    // program would brake).
    std::map<long, double> sent;  // micro-radians past the start -> send time
    cpu = tessera_bench::cpuSecondsOf(stat);
    begin = Clock::now();
    auto next = begin;
    for (long k = 1; elapsed(begin) < window; ++k)
    {
      next += std::chrono::microseconds(1900);
      std::this_thread::sleep_until(next);
      tessera_test::SimJoints q = start;
      q[0] += static_cast<double>(k) * 1e-6;
      sent[k] = tessera_test::Simulator::now();
      host.send(setpoint(q, 1));
    }
    program_share = (tessera_bench::cpuSecondsOf(stat) - cpu) / elapsed(begin) - idle_share;
    sent_count = sent.size();
    for (const auto& servo : sim.servos())
    {
      const auto it = sent.find(std::lround((servo.q[0] - start[0]) * 1e6));
      if (it != sent.end())
        delays_ms.push_back((servo.t - it->second) * 1e3);
    }
    host.send(setpoint(start, 0));
  }
  const double p99 = percentile(delays_ms, 0.99);
  tessera_bench::Row("simulator", "servo program interpreted at 500 Hz: CPU", "% of a core")
      .figure("program", program_share * 100)
      .floor("simulator_without_program", idle_share * 100)
      .goal("program <= 5 % of a core (a few percent)", program_share <= 0.05)
      .emit();
  tessera_bench::Row("simulator", "servo program interpreted at 500 Hz: setpoint to servoj", "ms")
      .figure("setpoints", static_cast<double>(sent_count))
      .figure("executed", static_cast<double>(delays_ms.size()))
      .figure("p50", percentile(delays_ms, 0.5))
      .figure("p99", p99)
      .figure("max", percentile(delays_ms, 1.0))
      .goal("p99 <= 2 ms, one control period", p99 <= 2.0)
      .emit();
}
BENCHMARK(BM_ServoProgramAt500Hz)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runBenchmarks(argc, argv);
}
