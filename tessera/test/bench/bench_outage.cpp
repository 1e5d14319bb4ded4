// How long a user waits for the arm's state after the network between the
// node and its controller failed and came back: partitions of 2, 10 and
// 60 s in a network namespace of this benchmark's own (every packet to and
// from the simulator dropped), the time from the heal to the next
// joint_states message, against what the node took before its connection
// attempts were made to find a returning link soon. And each follower's
// goals while its connection loses 5 % of its packets: the arm's worst speed
// per servoj period against the path's planned peak.
#include <benchmark/benchmark.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "corvid_node.h"
#include "goals.h"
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

// The low-bandwidth follower's node, for its own loss row (in a namespace
// of its own: both nodes have the same action and topic names).
struct WaypointCell
{
  tessera_test::Simulator sim;
  tessera_e2e::CorvidNode node{ sim.address(), { "__ns:=waypoints", "_use_lowbandwidth_trajectory_follower:=true" } };
};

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

// Goals of 0.3 rad in 6 s, from rest to rest (a cubic: the peak speed is 1.5
// times the mean), on a reverse connection that loses 5 % of its packets:
// the largest step between two servoj targets per servoj period (8 ms), in
// multiples of the planned peak. False when a goal did not end.
constexpr double MOVE = 0.3, SECONDS = 6.0, PEAK = 1.5 * MOVE / SECONDS, SERVOJ_TIME = 0.008;
constexpr int LOSS_GOALS = 5;

bool worstStepUnderLoss(tessera_test::Simulator& sim, tessera_e2e::CorvidNode& node, const std::string& action,
                        double& worst_x_peak, int& measured)
{
  tessera_test::TrajectoryClient goals(action, true);
  double worst = 0.0;
  measured = 0;
  if (!goals.waitForServer(ros::Duration(20)))
    return false;
  for (int i = 0; i < LOSS_GOALS; ++i)
  {
    const tessera_test::SimJoints from = sim.targetPositions();
    tessera_test::GoalPoint end{ {}, std::vector<double>(6, 0.0), SECONDS };
    for (size_t j = 0; j < 6; ++j)
      end.positions.push_back(from[j] + (i % 2 == 0 ? MOVE : -MOVE));
    sim.clear();
    tessera_test::dropTrafficOfPort(node.reversePort(), 5, true);
    goals.sendGoal(tessera_test::goalOf(tessera_test::defaultJointNames(), { end }));
    const bool ended = goals.waitForResult(ros::Duration(30));
    tessera_test::dropTrafficOfPort(node.reversePort(), 5, false);
    if (!ended)
      return false;
    const auto servos = sim.servos();
    for (size_t k = 1; k < servos.size(); ++k)
      for (size_t j = 0; j < 6; ++j)
        worst = std::max(worst, std::fabs(servos[k].q[j] - servos[k - 1].q[j]) / SERVOJ_TIME);
    ++measured;
  }
  worst_x_peak = worst / PEAK;
  return true;
}

// An arm that chased the setpoints after a retransmission moved up to 22
// times the planned peak; one that brakes for good stays within it.
void BM_ServoStepUnderLoss(benchmark::State& state)
{
  double worst = 0.0;
  int measured = 0;
  for (auto _ : state)
    if (!worstStepUnderLoss(g_cell->sim, g_cell->node, "follow_joint_trajectory", worst, measured))
      break;
  if (measured != LOSS_GOALS)
  {
    g_could_not_measure = true;
    state.SkipWithError("a goal did not end within 30 s");
    return;
  }
  state.counters["worst_x_peak"] = worst;
  tessera_bench::Row("recovery", "servo_step_at_5pct_loss", "x planned peak")
      .figure("worst", worst)
      .figure("goals", static_cast<double>(measured))
      .floor("before_worst", 22.0)
      .goal("worst <= 2.5 x planned peak", worst <= 2.5)
      .emit();
}
BENCHMARK(BM_ServoStepUnderLoss)->Iterations(1)->Unit(benchmark::kSecond);

// The low-bandwidth program interpolates by itself and holds its place
// while a waypoint is late: its steps are the path's, at any loss.
void BM_WaypointStepUnderLoss(benchmark::State& state)
{
  double worst = 0.0;
  int measured = 0;
  for (auto _ : state)
  {
    WaypointCell cell;
    if (!cell.node.started() ||
        !worstStepUnderLoss(cell.sim, cell.node, "waypoints/follow_joint_trajectory", worst, measured))
      break;
  }
  if (measured != LOSS_GOALS)
  {
    g_could_not_measure = true;
    state.SkipWithError("the node did not start, or a goal did not end within 30 s");
    return;
  }
  state.counters["worst_x_peak"] = worst;
  tessera_bench::Row("recovery", "waypoint_step_at_5pct_loss", "x planned peak")
      .figure("worst", worst)
      .figure("goals", static_cast<double>(measured))
      .goal("worst <= 1.25 x planned peak", worst <= 1.25)
      .emit();
}
BENCHMARK(BM_WaypointStepUnderLoss)->Iterations(1)->Unit(benchmark::kSecond);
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
