// The corvid node against the controller simulator, beside a bare roscpp
// publisher of the same messages at the same rate, both running at once in
// one run so that they share the machine's state.
//
// End to end: from the simulator writing a realtime packet to a subscriber
// in another process receiving the matching joint_states, against a bare
// publisher's publish to the same kind of subscriber receiving it. Packets
// and messages are matched by their tag (tagged_times.h).
//
// Node cost: CPU time as a share of one core and resident memory of the node
// and of the bare publisher over the same window, each with one joint_states
// subscriber.
//
// TESSERA_BENCH_SECONDS sets the window (default 60 s) at each rate.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.h"
#include "bench_stats.h"
#include "loopback.h"
#include "process.h"
#include "process_cost.h"
#include "ros_master.h"
#include "simulator.h"
#include "tagged_times.h"

namespace
{
using namespace std::chrono_literals;
using tessera_bench::TaggedTime;

// Start-up of the node and the first ROS connections settle before the window.
constexpr auto WARM_UP = 5s;
constexpr double DEFAULT_WINDOW_S = 60.0;
// A message that has not arrived this long after its send counts as lost.
constexpr double LOST_AFTER_S = 1.0;

bool g_could_not_measure = false;

double windowSeconds()
{
  const char* text = std::getenv("TESSERA_BENCH_SECONDS");
  const double s = text ? std::atof(text) : DEFAULT_WINDOW_S;
  return s > 0 ? s : DEFAULT_WINDOW_S;
}

// Latencies (ms) of the messages sent within [begin, end], and how many of
// them never arrived.
struct Latencies
{
  std::vector<double> ms;
  size_t lost = 0;
};

Latencies match(const std::vector<TaggedTime>& sent, const std::vector<TaggedTime>& received, double begin,
                double end)
{
  std::map<uint64_t, double> arrival;
  for (const auto& r : received)
    arrival.emplace(r.tag, r.t);
  Latencies out;
  for (const auto& s : sent)
  {
    if (s.t < begin || s.t > end)
      continue;
    auto it = arrival.find(s.tag);
    if (it == arrival.end() || it->second - s.t > LOST_AFTER_S)
      ++out.lost;
    else
      out.ms.push_back((it->second - s.t) * 1e3);
  }
  return out;
}

// A scratch directory for the helpers' files, removed with its contents.
class ScratchDir
{
public:
  ScratchDir()
  {
    char name[] = "/tmp/bench_corvid_XXXXXX";
    if (mkdtemp(name))
      path_ = name;
  }
  ~ScratchDir()
  {
    if (!path_.empty())
    {
      for (const auto& f : files_)
        unlink(f.c_str());
      rmdir(path_.c_str());
    }
  }
  bool ok() const
  {
    return !path_.empty();
  }
  std::string file(const std::string& name)
  {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

private:
  std::string path_;
  std::vector<std::string> files_;
};

struct Measurement
{
  std::string error;  // empty when measured
  Latencies node, floor;
  std::unique_ptr<tessera_bench::ProcessCost> node_cost, floor_cost;
};

// One window at `hz`: the simulator and the node, the bare publisher in the
// namespace /floor, one probe on each one's joint_states.
Measurement measure(int hz, double window_s)
{
  Measurement m;
  ScratchDir dir;
  if (!dir.ok())
  {
    m.error = "cannot create a scratch directory";
    return m;
  }
  const std::string node_received = dir.file("node_received"), floor_sent = dir.file("floor_sent"),
                    floor_received = dir.file("floor_received");

  tessera_test::SimulatorOptions options;
  options.rt_hz = hz;
  options.extra_args = { "--tag-realtime", "--quiet" };
  tessera_test::Simulator sim(options);

  tessera_test::Process node(TESSERA_CORVID_BIN, { "__name:=corvid", "_robot_ip_address:=" + sim.address(),
                                                   "_reverse_port:=" + std::to_string(tessera_test::freePort()) });
  tessera_test::Process floor(TESSERA_BARE_STATE_PUBLISHER_BIN,
                              { std::to_string(hz), floor_sent, "__name:=bare_state_publisher", "__ns:=/floor" });
  tessera_test::Process node_probe(TESSERA_JOINT_STATES_PROBE_BIN, { node_received, "__name:=node_probe" });
  tessera_test::Process floor_probe(TESSERA_JOINT_STATES_PROBE_BIN,
                                    { floor_received, "__name:=floor_probe", "__ns:=/floor" });
  if (!node_probe.waitForOutput("joint_states_probe receiving", 30s) ||
      !floor_probe.waitForOutput("joint_states_probe receiving", 30s))
  {
    m.error = "no joint_states reached a probe; node output:\n" + node.output();
    return m;
  }
  std::this_thread::sleep_for(WARM_UP);

  m.node_cost = std::make_unique<tessera_bench::ProcessCost>(node.pid());
  m.floor_cost = std::make_unique<tessera_bench::ProcessCost>(floor.pid());
  const double begin = tessera_test::Simulator::now();
  if (!m.node_cost->begin(begin) || !m.floor_cost->begin(begin))
  {
    m.error = "cannot read /proc of the node or the bare publisher";
    return m;
  }
  const auto end_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(window_s);
  while (std::chrono::steady_clock::now() < end_at)
  {
    std::this_thread::sleep_for(1s);
    m.node_cost->sample();
    m.floor_cost->sample();
  }
  const double end = tessera_test::Simulator::now();
  if (!m.node_cost->finish(end) || !m.floor_cost->finish(end))
  {
    m.error = "the node or the bare publisher ended during the window";
    return m;
  }
  // Messages sent at the end of the window get their time to arrive.
  std::this_thread::sleep_for(std::chrono::duration<double>(LOST_AFTER_S));

  std::vector<TaggedTime> node_sent;
  for (const auto& w : sim.realtimeWrites())
    node_sent.push_back({ w.tag, w.t });
  node_probe.stop(SIGINT);
  floor_probe.stop(SIGINT);
  floor.stop(SIGINT);
  node.stop(SIGINT);

  m.node = match(node_sent, tessera_bench::readTaggedTimes(node_received), begin, end);
  m.floor = match(tessera_bench::readTaggedTimes(floor_sent), tessera_bench::readTaggedTimes(floor_received), begin,
                  end);
  if (m.node.ms.empty() || m.floor.ms.empty())
    m.error = "no message of the window was matched (" + std::to_string(node_sent.size()) + " packets written)";
  return m;
}

void emitRows(int hz, const Measurement& m)
{
  using tessera_bench::percentile;
  const std::string rate = std::to_string(hz) + "Hz";

  const double p50 = percentile(m.node.ms, 0.5), p99 = percentile(m.node.ms, 0.99);
  const double floor_p50 = percentile(m.floor.ms, 0.5), floor_p99 = percentile(m.floor.ms, 0.99);
  tessera_bench::Row(tessera_bench::END_TO_END, "joint_states_" + rate, "ms")
      .figure("p50", p50)
      .figure("p99", p99)
      .figure("max", percentile(m.node.ms, 1.0))
      .figure("lost", static_cast<double>(m.node.lost))
      .floor("p50", floor_p50)
      .floor("p99", floor_p99)
      .floor("max", percentile(m.floor.ms, 1.0))
      .floor("lost", static_cast<double>(m.floor.lost))
      .goal("p50 <= floor p50 + 0.1 ms, p99 <= floor p99 + 0.5 ms", p50 <= floor_p50 + 0.1 && p99 <= floor_p99 + 0.5)
      .emit();

  const auto& node = *m.node_cost;
  const auto& floor = *m.floor_cost;
  tessera_bench::Row row(tessera_bench::NODE_COST, "corvid_" + rate, "% of a core, kB");
  row.figure("cpu", node.cpuPercent())
      .figure("rss", static_cast<double>(node.rssKb()))
      .figure("rss_growth", static_cast<double>(node.rssGrowthKb()))
      .floor("cpu", floor.cpuPercent())
      .floor("rss", static_cast<double>(floor.rssKb()))
      .floor("rss_growth", static_cast<double>(floor.rssGrowthKb()));
  if (hz == 500)
    row.goal("cpu <= 1.3 x floor cpu", node.cpuPercent() <= 1.3 * floor.cpuPercent());
  else
    row.goal("none at this rate (cpu goal at 500 Hz)");
  row.emit();
}

void BM_CorvidBesideBareRoscpp(benchmark::State& state)
{
  const int hz = static_cast<int>(state.range(0));
  Measurement m;
  for (auto _ : state)
    m = measure(hz, windowSeconds());
  if (!m.error.empty())
  {
    g_could_not_measure = true;
    state.SkipWithError(m.error.c_str());
    return;
  }
  using tessera_bench::percentile;
  state.counters["e2e_p50_ms"] = percentile(m.node.ms, 0.5);
  state.counters["e2e_p99_ms"] = percentile(m.node.ms, 0.99);
  state.counters["floor_p50_ms"] = percentile(m.floor.ms, 0.5);
  state.counters["floor_p99_ms"] = percentile(m.floor.ms, 0.99);
  state.counters["cpu_pct"] = m.node_cost->cpuPercent();
  state.counters["floor_cpu_pct"] = m.floor_cost->cpuPercent();
  state.counters["rss_kB"] = static_cast<double>(m.node_cost->rssKb());
  state.counters["samples"] = static_cast<double>(m.node.ms.size());
  emitRows(hz, m);
}
BENCHMARK(BM_CorvidBesideBareRoscpp)->Arg(125)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  // Children inherit the master's address from the environment.
  tessera_test::RosMaster master;
  benchmark::RunSpecifiedBenchmarks();
  return g_could_not_measure ? 1 : 0;
}
