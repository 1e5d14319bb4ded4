// How long a user waits for the arm's state after the network between the
// node and its controller failed and came back: partitions of 2, 10 and
// 60 s in a network namespace of this benchmark's own (every packet to and
// from the simulator dropped), the time from the heal to the next
// joint_states message, against what the node took before its connection
// attempts were made to find a returning link soon.
#include <benchmark/benchmark.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "corvid_node.h"
#include "inbox.h"
#include "node_watch.h"
#include "outage.h"
#include "private_network.h"
#include "ros_master.h"
#include "simulator.h"

namespace
{
using namespace std::chrono_literals;

bool g_could_not_measure = false;

// One node and its simulator for every partition: what a user's node meets
// one outage after another.
struct Cell
{
  tessera_test::Simulator sim;
  tessera_e2e::CorvidNode node{ sim.address() };
  tessera_test::Inbox<sensor_msgs::JointState> joints{ "joint_states", 1000 };
};
std::unique_ptr<Cell> g_cell;

struct Partition
{
  int seconds;
  int repeats;
  double before_min_s, before_max_s;  // measured the same way before the change
};

const std::vector<Partition> PARTITIONS = { { 2, 5, 0.4, 0.9 }, { 10, 5, 4.4, 5.0 }, { 60, 2, 19.0, 19.0 } };

// The node's attempts during an outage keep the rhythm of its start: an
// outage of a whole number of seconds ends at the same point of it every
// time. The runs of a row end at points spread over the SYN resend interval.
constexpr std::chrono::milliseconds RESEND_INTERVAL{ 500 };

void BM_HealToJointStates(benchmark::State& state)
{
  const Partition& p = PARTITIONS[static_cast<size_t>(state.range(0))];
  std::vector<double> took;
  for (auto _ : state)
  {
    for (int i = 0; i < p.repeats; ++i)
    {
      // The node has its controller again before the next outage.
      if (!tessera_e2e::flowing(g_cell->joints, 20, "joint_states", 30s))
        break;
      const auto outage = std::chrono::seconds(p.seconds) + RESEND_INTERVAL * i / p.repeats;
      const std::optional<double> s = tessera_e2e::secondsFromHealToJointStates(g_cell->sim, g_cell->joints, outage,
                                                                                60s);
      if (!s)
        break;
      took.push_back(*s);
    }
  }
  const std::string row = "heal_to_joint_states_" + std::to_string(p.seconds) + "s";
  if (took.size() != static_cast<size_t>(p.repeats))
  {
    g_could_not_measure = true;
    state.SkipWithError("no joint_states within 60 s of a heal");
    std::cerr << g_cell->node.output() << std::endl;
    return;
  }
  const double min = *std::min_element(took.begin(), took.end());
  const double max = *std::max_element(took.begin(), took.end());
  state.counters["min_s"] = min;
  state.counters["max_s"] = max;
  tessera_bench::Row("recovery", row, "s")
      .figure("min", min)
      .figure("max", max)
      .figure("runs", static_cast<double>(took.size()))
      .floor("before_min", p.before_min_s)
      .floor("before_max", p.before_max_s)
      .goal("max <= 2 s after the heal", max <= 2.0)
      .emit();
}
BENCHMARK(BM_HealToJointStates)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

int main(int argc, char** argv)
{
  // Before any thread: a namespace is entered by the calling thread alone.
  std::string why;
  if (!tessera_test::enterPrivateNetwork(why))
  {
    std::cerr << "cannot measure outages outside a network namespace of this benchmark's own: " << why << std::endl;
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  tessera_test::RosMaster master;
  ros::init(argc, argv, "bench_outage", ros::init_options::NoSigintHandler);
  int result = 0;
  {
    ros::AsyncSpinner spinner(2);
    spinner.start();
    g_cell = std::make_unique<Cell>();
    if (!g_cell->node.started() || !tessera_e2e::flowing(g_cell->joints, 20, "joint_states", 30s))
    {
      std::cerr << "the node did not start:\n" << g_cell->node.output() << std::endl;
      result = 1;
    }
    else
    {
      benchmark::RunSpecifiedBenchmarks();
      result = g_could_not_measure ? 1 : 0;
    }
    g_cell.reset();
    spinner.stop();
  }
  ros::shutdown();
  return result;
}
