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
// subscriber; and, thread by thread, where that CPU time goes and how often
// each thread was woken.
//
// A second floor shows what the node's way of receiving costs by itself: a
// bare reader of another simulator's stream that hands each packet to a
// second thread as the pipeline does (bare_stream_reader.cpp). The node's
// figures come close to the sum of both floors.
//
// TESSERA_BENCH_SECONDS sets the window (default 60 s) at each rate.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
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
// Resident size that moves without growing: the allocator's arenas and the
// kernel's page accounting (the memory soak allows the same).
constexpr long RSS_NOISE_KB = 64;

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

Latencies match(const std::vector<TaggedTime>& sent, const std::vector<TaggedTime>& received, double begin, double end)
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

// Messages that never arrived, where only the arrived ones tell when they
// were sent: the gaps in their tags within [begin, end].
size_t missingTags(std::vector<TaggedTime> sent, double begin, double end)
{
  std::vector<uint64_t> tags;
  for (const auto& s : sent)
    if (s.t >= begin && s.t <= end)
      tags.push_back(s.tag);
  std::sort(tags.begin(), tags.end());
  size_t missing = 0;
  for (size_t i = 1; i < tags.size(); ++i)
    missing += tags[i] > tags[i - 1] + 1 ? tags[i] - tags[i - 1] - 1 : 0;
  return missing;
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

// One process measured over the window: its cost, and the latency of the
// tagged messages it sent or received.
struct Subject
{
  std::unique_ptr<tessera_bench::ProcessCost> cost;
  Latencies latency;
};

struct Measurement
{
  std::string error;         // empty when measured
  Subject node;              // corvid, from the simulator's write to another process receiving joint_states
  Subject publisher;         // the bare roscpp publisher, from its publish to the same kind of subscriber
  Subject reader;            // the bare stream reader, from its simulator's write to the hand-off's far side
  double packets_per_s = 0;  // realtime packets written to the node during the window
};

// One window at `hz`: the node with its simulator; the bare publisher in the
// namespace /floor; one probe on each one's joint_states; the bare stream
// reader with a simulator of its own.
Measurement measure(int hz, double window_s)
{
  Measurement m;
  ScratchDir dir;
  if (!dir.ok())
  {
    m.error = "cannot create a scratch directory";
    return m;
  }
  const std::string node_received = dir.file("node_received"), publisher_sent = dir.file("publisher_sent"),
                    publisher_received = dir.file("publisher_received"), reader_arrived = dir.file("reader_arrived");

  tessera_test::SimulatorOptions options;
  options.rt_hz = hz;
  options.extra_args = { "--tag-realtime", "--quiet" };
  tessera_test::Simulator sim(options);
  options.address = tessera_test::freeLoopbackAddress();
  tessera_test::Simulator reader_sim(options);

  tessera_test::Process node(TESSERA_CORVID_BIN, { "__name:=corvid", "_robot_ip_address:=" + sim.address(),
                                                   "_reverse_port:=" + std::to_string(tessera_test::freePort()) });
  tessera_test::Process publisher(TESSERA_BARE_STATE_PUBLISHER_BIN,
                                  { std::to_string(hz), "__name:=bare_state_publisher", "__ns:=/floor" });
  tessera_test::Process node_probe(TESSERA_JOINT_STATES_PROBE_BIN, { node_received, "__name:=node_probe" });
  tessera_test::Process publisher_probe(TESSERA_JOINT_STATES_PROBE_BIN,
                                        { publisher_received, publisher_sent, "__name:=floor_probe", "__ns:=/floor" });
  tessera_test::Process reader(TESSERA_BARE_STREAM_READER_BIN, { reader_sim.address(), reader_arrived });
  if (!node_probe.waitForOutput("joint_states_probe receiving", 30s))
  {
    m.error = "no joint_states of the node arrived; its output:\n" + node.output();
    return m;
  }
  if (!publisher_probe.waitForOutput("joint_states_probe receiving", 30s))
  {
    m.error = "no joint_states of the bare publisher arrived; its output:\n" + publisher.output();
    return m;
  }
  if (!reader.waitForOutput("bare_stream_reader receiving", 10s))
  {
    m.error = "the bare stream reader did not connect; its output:\n" + reader.output();
    return m;
  }
  std::this_thread::sleep_for(WARM_UP);

  const std::vector<std::pair<Subject*, pid_t>> measured = { { &m.node, node.pid() },
                                                             { &m.publisher, publisher.pid() },
                                                             { &m.reader, reader.pid() } };
  const double begin = tessera_test::Simulator::now();
  for (const auto& [subject, pid] : measured)
  {
    subject->cost = std::make_unique<tessera_bench::ProcessCost>(pid);
    if (!subject->cost->begin(begin))
    {
      m.error = "cannot read /proc/" + std::to_string(pid);
      return m;
    }
  }
  const auto end_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(window_s);
  while (std::chrono::steady_clock::now() < end_at)
  {
    std::this_thread::sleep_for(1s);
    const double now = tessera_test::Simulator::now();
    for (const auto& entry : measured)
      entry.first->cost->sample(now);
  }
  const double end = tessera_test::Simulator::now();
  for (const auto& [subject, pid] : measured)
  {
    if (!subject->cost->finish(end))
    {
      m.error = "process " + std::to_string(pid) + " ended during the window";
      return m;
    }
  }
  // Messages sent at the end of the window get their time to arrive.
  std::this_thread::sleep_for(std::chrono::duration<double>(LOST_AFTER_S));

  auto written = [](tessera_test::Simulator& s) {
    std::vector<TaggedTime> out;
    for (const auto& w : s.realtimeWrites())
      out.push_back({ w.tag, w.t });
    return out;
  };
  const std::vector<TaggedTime> node_sent = written(sim), reader_sent = written(reader_sim);
  m.packets_per_s = static_cast<double>(
                        std::count_if(node_sent.begin(), node_sent.end(),
                                      [&](const TaggedTime& w) { return w.t >= begin && w.t <= end; })) /
                    (end - begin);
  // Each writes its file as it stops.
  node_probe.stop(SIGINT);
  publisher_probe.stop(SIGINT);
  publisher.stop(SIGINT);
  reader.stop(SIGINT);
  node.stop(SIGINT);

  // A node that logs trouble while it is measured does not measure what it
  // should: the lines go to this benchmark's own output.
  std::istringstream log(node.output());
  for (std::string line; std::getline(log, line);)
    if (line.find("[ WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos)
      std::printf("corvid at %d Hz: %s\n", hz, line.c_str());

  m.node.latency = match(node_sent, tessera_bench::readTaggedTimes(node_received), begin, end);
  const std::vector<TaggedTime> published = tessera_bench::readTaggedTimes(publisher_sent);
  m.publisher.latency = match(published, tessera_bench::readTaggedTimes(publisher_received), begin, end);
  m.publisher.latency.lost += missingTags(published, begin, end);
  m.reader.latency = match(reader_sent, tessera_bench::readTaggedTimes(reader_arrived), begin, end);
  if (m.node.latency.ms.empty() || m.publisher.latency.ms.empty() || m.reader.latency.ms.empty())
    m.error = "no message of the window was matched (" + std::to_string(node_sent.size()) +
              " packets written to the node)";
  return m;
}

void emitRows(int hz, const Measurement& m)
{
  using tessera_bench::percentile;
  const std::string rate = std::to_string(hz) + "Hz";
  const auto& node = m.node.latency.ms;
  const auto& publisher = m.publisher.latency.ms;
  const auto& reader = m.reader.latency.ms;

  const double p50 = percentile(node, 0.5), p99 = percentile(node, 0.99);
  const double floor_p50 = percentile(publisher, 0.5), floor_p99 = percentile(publisher, 0.99);
  tessera_bench::Row(tessera_bench::END_TO_END, "joint_states_" + rate, "ms")
      .figure("p50", p50)
      .figure("p99", p99)
      .figure("max", percentile(node, 1.0))
      .figure("lost", static_cast<double>(m.node.latency.lost))
      .floor("p50", floor_p50)
      .floor("p99", floor_p99)
      .floor("max", percentile(publisher, 1.0))
      .floor("lost", static_cast<double>(m.publisher.latency.lost))
      .floor("receive_handoff_p50", percentile(reader, 0.5))
      .floor("receive_handoff_p99", percentile(reader, 0.99))
      .goal("p50 <= floor p50 + 0.1 ms, p99 <= floor p99 + 0.5 ms", p50 <= floor_p50 + 0.1 && p99 <= floor_p99 + 0.5)
      .emit();

  const auto& cost = *m.node.cost;
  const auto& floor = *m.publisher.cost;
  tessera_bench::Row row(tessera_bench::NODE_COST, "corvid_" + rate, "% of a core, kB");
  row.figure("cpu", cost.cpuPercent())
      .figure("rss", static_cast<double>(cost.rssKb()))
      .figure("rss_growth", static_cast<double>(cost.rssGrowthKb()))
      .figure("rss_rise_after_first_half", static_cast<double>(cost.rssRiseAfterFirstHalfKb()))
      .floor("cpu", floor.cpuPercent())
      .floor("rss", static_cast<double>(floor.rssKb()))
      .floor("rss_growth", static_cast<double>(floor.rssGrowthKb()))
      .floor("rss_rise_after_first_half", static_cast<double>(floor.rssRiseAfterFirstHalfKb()))
      .floor("receive_handoff_cpu", m.reader.cost->cpuPercent());
  const std::string growth_goal = "no rss growth (second half <= first half's peak + " + std::to_string(RSS_NOISE_KB) +
                                  " kB)";
  const bool no_growth = cost.rssRiseAfterFirstHalfKb() <= RSS_NOISE_KB;
  if (hz == 500)
    row.goal("cpu <= 1.3 x floor cpu, " + growth_goal, cost.cpuPercent() <= 1.3 * floor.cpuPercent() && no_growth);
  else
    row.goal(growth_goal + "; the cpu goal is at 500 Hz", no_growth);
  row.emit();
}

// The node's threads by their part in the realtime path: the realtime
// pipeline's two threads (named by the pipeline), the state pipeline's two,
// and the rest (the ROS client library's threads, the main thread, the
// trajectory thread).
std::string nodeThreadGroup(pid_t, const std::string& name)
{
  if (name == "RTPacket in")
    return "rt_producer";
  if (name == "RTPacket out")
    return "rt_consumer";
  if (name.compare(0, 11, "StatePacket") == 0)
    return "state_pipeline";
  return "other";
}

// A bare floor process's main thread (which publishes, or receives) apart
// from its other threads (the ROS client library's, or the hand-off's).
std::function<std::string(pid_t, const std::string&)> mainThreadAnd(const std::string& main_group,
                                                                    const std::string& other_group, pid_t pid)
{
  return [=](pid_t tid, const std::string&) { return tid == pid ? main_group : other_group; };
}

// "<group>_cpu" and "<group>_wakeups" of each group in `groups`, in that
// order; a group without threads costs nothing.
std::vector<std::pair<std::string, double>>
groupFigures(const std::map<std::string, tessera_bench::ThreadGroupCost>& cost, const std::vector<std::string>& groups)
{
  std::vector<std::pair<std::string, double>> out;
  for (const auto& g : groups)
  {
    const auto it = cost.find(g);
    const tessera_bench::ThreadGroupCost c = it == cost.end() ? tessera_bench::ThreadGroupCost{} : it->second;
    out.emplace_back(g + "_cpu", c.cpu_percent);
    out.emplace_back(g + "_wakeups", c.wakeups_per_s);
  }
  return out;
}

// Where the CPU time of node_cost goes, beside the floors' threads: the
// realtime pipeline's threads are the two wake-ups per packet that the bare
// publisher does not have, and the bare reader's two threads are what the
// same two wake-ups cost without the node's work.
void emitThreadRow(int hz, const Measurement& m)
{
  tessera_bench::Row row(tessera_bench::NODE_COST, "corvid_" + std::to_string(hz) + "Hz_threads",
                         "% of a core, wake-ups/s");
  const auto& node = *m.node.cost;
  const auto& publisher = *m.publisher.cost;
  const auto& reader = *m.reader.cost;
  for (const auto& [name, value] :
       groupFigures(node.threadCost(nodeThreadGroup), { "rt_producer", "rt_consumer", "state_pipeline", "other" }))
    row.figure(name, value);
  row.figure("packets_per_s", m.packets_per_s);
  for (const auto& [name, value] :
       groupFigures(publisher.threadCost(mainThreadAnd("publishing", "other", publisher.pid())),
                    { "publishing", "other" }))
    row.floor(name, value);
  for (const auto& [name, value] :
       groupFigures(reader.threadCost(mainThreadAnd("receive", "handoff", reader.pid())), { "receive", "handoff" }))
    row.floor(name, value);
  row.goal("none: where node_cost's cpu goes").emit();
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
  state.counters["e2e_p50_ms"] = percentile(m.node.latency.ms, 0.5);
  state.counters["e2e_p99_ms"] = percentile(m.node.latency.ms, 0.99);
  state.counters["floor_p50_ms"] = percentile(m.publisher.latency.ms, 0.5);
  state.counters["floor_p99_ms"] = percentile(m.publisher.latency.ms, 0.99);
  state.counters["handoff_p50_ms"] = percentile(m.reader.latency.ms, 0.5);
  state.counters["cpu_pct"] = m.node.cost->cpuPercent();
  state.counters["floor_cpu_pct"] = m.publisher.cost->cpuPercent();
  state.counters["handoff_cpu_pct"] = m.reader.cost->cpuPercent();
  state.counters["rss_kB"] = static_cast<double>(m.node.cost->rssKb());
  state.counters["samples"] = static_cast<double>(m.node.latency.ms.size());
  emitRows(hz, m);
  emitThreadRow(hz, m);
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
