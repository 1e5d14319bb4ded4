// The dashboard client against the simulator's dashboard: the round trip of
// one query through the client's connection thread, beside a bare socket
// sending the same line to the same server in the same turns; and how far
// past its time-out a call to a silent dashboard returns, beside a bare
// poll() with the same time-out. Rows of the section "dashboard".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_results.h"
#include "bench_rows.h"
#include "bench_stats.h"
#include "loopback.h"
#include "simulator.h"
#include "tessera/ur/dashboard_client.h"

namespace
{
using Clock = std::chrono::steady_clock;
using tessera_bench::percentile;
using tessera_test::Simulator;

constexpr int kTurns = 50;
constexpr int kCallsPerTurn = 20;

double microseconds(Clock::duration d)
{
  return std::chrono::duration<double, std::micro>(d).count();
}

// A bare dashboard connection: one line out, one line back.
class BareLine
{
public:
  explicit BareLine(const std::string& address) : fd_(tessera_test::connectTo(address, Simulator::kDashboardPort))
  {
    std::string greeting;
    ok_ = fd_ >= 0 && readLine(greeting);
  }
  ~BareLine()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const
  {
    return ok_;
  }
  bool ask(const std::string& command, std::string& answer)
  {
    const std::string line = command + "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) && readLine(answer);
  }

private:
  bool readLine(std::string& line)
  {
    line.clear();
    char c;
    while (::recv(fd_, &c, 1, 0) == 1)
    {
      if (c == '\n')
        return true;
      line.push_back(c);
    }
    return false;
  }

  int fd_;
  bool ok_ = false;
};

void BM_DashboardRoundTrip(benchmark::State& state)
{
  Simulator sim;
  DashboardClient client(sim.address(), Simulator::kDashboardPort, std::chrono::seconds(5));
  client.start();
  BareLine bare(sim.address());
  if (!client.waitConnected(Clock::now() + std::chrono::seconds(10)) || !bare.ok())
  {
    state.SkipWithError("no dashboard connection");
    return;
  }
  std::vector<double> through_client, bare_times;
  std::string answer;
  for (auto _ : state)
  {
    for (int turn = 0; turn < kTurns; ++turn)
    {
      for (int i = 0; i < kCallsPerTurn; ++i)
      {
        const auto start = Clock::now();
        const auto result = client.call("robotmode");
        through_client.push_back(microseconds(Clock::now() - start));
        if (result.status != DashboardClient::Answer::Status::Answered)
          state.SkipWithError(result.text.c_str());
      }
      for (int i = 0; i < kCallsPerTurn; ++i)
      {
        const auto start = Clock::now();
        if (!bare.ask("robotmode", answer))
          state.SkipWithError("the bare connection failed");
        bare_times.push_back(microseconds(Clock::now() - start));
      }
    }
  }
  const double p50 = percentile(through_client, 0.5), p99 = percentile(through_client, 0.99);
  const double floor50 = percentile(bare_times, 0.5), floor99 = percentile(bare_times, 0.99);
  tessera_bench::Row("dashboard", "robotmode round trip", "us")
      .figure("p50", p50)
      .figure("p99", p99)
      .floor("bare_p50", floor50)
      .floor("bare_p99", floor99)
      .goal("p50 within bare + 200 us", p50 <= floor50 + 200.0)
      .emit();
}
BENCHMARK(BM_DashboardRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// A call to a dashboard that never answers returns at its time-out; the
// floor is the same wait done by poll() on a socket that stays silent.
void BM_DashboardTimeoutBound(benchmark::State& state)
{
  const auto timeout = std::chrono::milliseconds(100);
  Simulator sim;
  DashboardClient client(sim.address(), Simulator::kDashboardPort, timeout, std::chrono::milliseconds(10));
  client.start();
  sim.setDashboard("silent");
  std::vector<double> late, floor_late;
  for (auto _ : state)
  {
    for (int i = 0; i < 20; ++i)
    {
      if (!client.waitConnected(Clock::now() + std::chrono::seconds(10)))
      {
        state.SkipWithError("no dashboard connection");
        return;
      }
      auto start = Clock::now();
      client.call("robotmode");
      late.push_back(microseconds(Clock::now() - start - timeout));

      pollfd p{ tessera_test::connectTo(sim.address(), Simulator::kDashboardPort), POLLIN, 0 };
      // The greeting comes first; the wait is for what follows it.
      char c;
      while (::recv(p.fd, &c, 1, 0) == 1 && c != '\n')
      {
      }
      start = Clock::now();
      ::poll(&p, 1, static_cast<int>(timeout.count()));
      floor_late.push_back(microseconds(Clock::now() - start - timeout));
      close(p.fd);
    }
  }
  const double worst = percentile(late, 1.0), floor_worst = percentile(floor_late, 1.0);
  tessera_bench::Row("dashboard", "call past a 100 ms time-out", "us")
      .figure("p50", percentile(late, 0.5))
      .figure("max", worst)
      .floor("poll_p50", percentile(floor_late, 0.5))
      .floor("poll_max", floor_worst)
      .goal("max within poll max + 5 ms", worst <= floor_worst + 5000.0)
      .emit();
}
BENCHMARK(BM_DashboardTimeoutBound)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runBenchmarks(argc, argv);
}
