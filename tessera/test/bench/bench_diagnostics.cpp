// Cost of the node's diagnostics: what counting adds to every packet on the
// reading thread, and what one update of the four statuses costs the whole
// process (building, publishing to a subscriber in another process and the
// ROS client library's threads sending it). Section "diagnostics"; the goal
// is at most 0.2 % of one core at the e-series rates (500 realtime and 10
// state packets a second, one update a second).
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <ros/ros.h>

#include "bench_results.h"
#include "bench_rows.h"
#include "process.h"
#include "ros_benchmarks.h"
#include "tessera/ros/diagnostics.h"

namespace
{
constexpr double PACKETS_PER_SECOND = 500 + 10;
constexpr double CORE_SHARE_GOAL_PCT = 0.2;

double processCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The reading thread's share: one packet counted.
void BM_CountPacket(benchmark::State& state)
{
  StreamCounters counters;
  for (auto _ : state)
    counters.packet();
  benchmark::DoNotOptimize(counters.snapshot());
}

// One update of the node's statuses, as the 1 Hz timer runs it. Updates are
// a few milliseconds apart so that every one is sent to the subscriber; the
// CPU time of the whole process, over all its threads, is charged to them.
void BM_Update(benchmark::State& state)
{
  tessera_test::Process subscriber("/usr/bin/python3", { "/usr/bin/rostopic", "echo", "-n", "100000", "/diagnostics" });
  StreamSample healthy;
  healthy.connected = true;
  healthy.counts.connections = 1;
  StreamMonitor realtime("Realtime stream", "127.0.0.1", 30003, 500, [&healthy] {
    healthy.at_ns = StreamCounters::now();
    healthy.counts.packets += 500;
    healthy.counts.last_packet_ns = healthy.at_ns;
    return healthy;
  });
  StreamMonitor state_stream("State stream", "127.0.0.1", 30002, 10, [&healthy] { return healthy; });
  RobotMonitor robot("5.1");
  RobotModeData_V3_2 mode;
  mode.robot_mode = robot_mode_V3_X::RUNNING;
  robot.consume(mode);
  NodeFacts facts{ "127.0.0.1", 50001, "action server, servo follower" };

  DiagnosticsPublisher diagnostics("127.0.0.1");
  diagnostics.add(realtime);
  diagnostics.add(state_stream);
  diagnostics.add(robot);
  diagnostics.add("Node", [&facts](diagnostic_updater::DiagnosticStatusWrapper& stat) { reportNode(facts, stat); });

  ros::NodeHandle nh;
  ros::Publisher probe = nh.advertise<diagnostic_msgs::DiagnosticArray>("/diagnostics", 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (probe.getNumSubscribers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (probe.getNumSubscribers() == 0)
  {
    state.SkipWithError("the subscriber did not subscribe");
    return;
  }

  const double cpu_before = processCpuSeconds();
  for (auto _ : state)
  {
    diagnostics.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double cpu = processCpuSeconds() - cpu_before;
  state.counters["cpu_us/update"] = cpu * 1e6 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CountPacket);
BENCHMARK(BM_Update)->Iterations(400)->UseRealTime();

bool emitRows(const tessera_bench::ResultCollector& results)
{
  const auto* count = results.find("BM_CountPacket");
  const auto* update = results.find("BM_Update");
  if (results.errors() != 0 || !count || !update)
    return false;
  const double count_ns = count->time;
  const double update_us = update->counters.at("cpu_us/update");
  // Per second: one update, and the counting of every packet of both streams.
  const double share_pct = (update_us * 1e-6 + count_ns * 1e-9 * PACKETS_PER_SECOND) * 100;
  return tessera_bench::Row("diagnostics", "counting at 500 + 10 packets/s, one update a second", "% of a core")
      .figure("share", share_pct)
      .figure("count_ns_per_packet", count_ns)
      .figure("update_cpu_us", update_us)
      .goal("share <= 0.2 %", share_pct <= CORE_SHARE_GOAL_PCT)
      .emit();
}
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runRosBenchmarks(argc, argv, "bench_diagnostics", 1, emitRows);
}
