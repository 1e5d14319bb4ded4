// What a running goal costs the realtime consumer thread: the speed scaling
// read from one realtime packet and the action server's consume of it with
// no goal, and with a goal whose clock runs at that scaling, whose path and
// goal tolerances it checks and whose feedback sample it notes, per packet:
// time and heap allocations on that thread. The feedback message itself is
// built and published on the trajectory thread, at most every 20 ms whatever
// the packet rate; its rate, as a client receives it, is a figure too.
//
// Allocations are counted by replacing the global operator new, per thread,
// so the trajectory thread and the threads of the ROS client library do not
// show. Section "goal_watch".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>

#include "bench_results.h"
#include "bench_rows.h"
#include "goals.h"
#include "ros_benchmarks.h"
#include "tessera/ros/action_server.h"
#include "tessera/ros/controller_pace.h"
#include "thread_allocations.h"

namespace
{
const std::vector<std::string> JOINTS = { "A", "B", "C", "D", "E", "F" };

// Takes a goal and holds it until interrupted; the robot is the benchmark.
class HoldingFollower : public ActionTrajectoryFollowerInterface
{
public:
  bool start() override
  {
    return true;
  }
  bool execute(std::vector<TrajectoryPoint>&, std::atomic<bool>& interrupt) override
  {
    executing = true;
    while (!interrupt)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    executing = false;
    return true;
  }
  void stop() override
  {
  }
  std::atomic<bool> executing{ false };
};

// Both streams fresh while the benchmark feeds the packets.
class FreshStreams
{
public:
  explicit FreshStreams(StreamFreshness& freshness)
    : thread_([this, &freshness] {
      while (running_)
      {
        freshness.record(StreamFreshness::Stream::Realtime);
        freshness.record(StreamFreshness::Stream::State);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    })
  {
  }
  ~FreshStreams()
  {
    running_ = false;
    thread_.join();
  }

private:
  std::atomic<bool> running_{ true };
  std::thread thread_;
};

struct Measured
{
  double ns_per_packet = 0;
  double allocations_per_packet = 0;
};

// consume() of one packet per iteration, as the realtime consumer calls it:
// the controller's speed scaling read from it first, then the action server.
Measured consumePackets(benchmark::State& state, ActionServer& server, RTPaceReader& pace)
{
  RTState_V3_5__5_1 packet;
  for (size_t j = 0; j < 6; ++j)
    packet.q_actual[j] = 0.01 * j;
  server.consume(packet);

  size_t allocations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
  {
    const size_t before = tessera_test::threadAllocations();
    packet.q_actual[0] += 1e-9;
    packet.speed_scaling = packet.speed_scaling == 1.0 ? 0.999 : 1.0;
    benchmark::DoNotOptimize(pace.consume(packet));
    benchmark::DoNotOptimize(server.consume(packet));
    allocations += tessera_test::threadAllocations() - before;
  }
  const double n = static_cast<double>(state.iterations());
  Measured m;
  m.ns_per_packet = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  m.allocations_per_packet = static_cast<double>(allocations) / n;
  state.counters["ns/packet"] = m.ns_per_packet;
  state.counters["allocations/packet"] = m.allocations_per_packet;
  return m;
}

Measured g_idle;

void BM_ConsumeWithoutGoal(benchmark::State& state)
{
  StreamFreshness freshness;
  HoldingFollower follower;
  ControllerPace pace;
  RTPaceReader pace_reader(pace);
  ActionServer server(follower, JOINTS, TrajectoryLimits(), freshness, &pace);
  g_idle = consumePackets(state, server, pace_reader);
  tessera_bench::Row("goal_watch", "consume, no goal", "per packet")
      .figure("ns", g_idle.ns_per_packet)
      .figure("allocations", g_idle.allocations_per_packet)
      .emit();
}

void BM_ConsumeWithGoalRunning(benchmark::State& state)
{
  StreamFreshness freshness;
  FreshStreams fresh(freshness);
  HoldingFollower follower;
  ControllerPace pace;
  RTPaceReader pace_reader(pace);
  // Its topic publishes from a timer of the ROS callback thread, not here.
  SpeedScalingTopic topic(pace);
  ActionServer server(follower, JOINTS, TrajectoryLimits(), freshness, &pace);
  server.start();
  server.onRobotStateChange(RobotState::Running);

  // A long goal from where the packets put the arm, checked against a path
  // tolerance on every joint.
  RTState_V3_5__5_1 packet;
  for (size_t j = 0; j < 6; ++j)
    packet.q_actual[j] = 0.01 * j;
  server.consume(packet);
  std::vector<double> target(6, 0.5);
  auto goal = tessera_test::goalOf(JOINTS, { { target, std::vector<double>(6, 0.0), 600.0 } });
  for (const auto& name : JOINTS)
  {
    control_msgs::JointTolerance t;
    t.name = name;
    t.position = 10.0;
    t.velocity = 10.0;
    goal.path_tolerance.push_back(t);
  }
  std::mutex mutex;
  size_t feedback = 0;
  tessera_test::TrajectoryClient client("follow_joint_trajectory", false);
  if (!client.waitForServer(ros::Duration(10)))
  {
    state.SkipWithError("no action server");
    return;
  }
  client.sendGoal(goal, tessera_test::TrajectoryClient::SimpleDoneCallback(),
                  tessera_test::TrajectoryClient::SimpleActiveCallback(),
                  [&](const control_msgs::FollowJointTrajectoryFeedbackConstPtr&) {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++feedback;
                  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!follower.executing && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!follower.executing)
  {
    state.SkipWithError("the goal did not run");
    return;
  }

  size_t feedback_before;
  {
    std::lock_guard<std::mutex> lock(mutex);
    feedback_before = feedback;
  }
  const auto from = std::chrono::steady_clock::now();
  const Measured running = consumePackets(state, server, pace_reader);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  size_t received;
  {
    std::lock_guard<std::mutex> lock(mutex);
    received = feedback - feedback_before;
  }
  client.cancelGoal();
  client.waitForResult(ros::Duration(10));
  server.shutdown();

  const double feedback_hz = seconds > 0 ? static_cast<double>(received) / seconds : 0.0;
  state.counters["feedback/s"] = feedback_hz;
  tessera_bench::Row("goal_watch", "consume, goal running (speed scaling, path and goal tolerance, feedback)",
                     "per packet")
      .figure("ns", running.ns_per_packet)
      .figure("allocations", running.allocations_per_packet)
      .figure("feedback_per_s", feedback_hz)
      .floor("ns_no_goal", g_idle.ns_per_packet)
      .floor("allocations_no_goal", g_idle.allocations_per_packet)
      .goal("no allocation per packet", running.allocations_per_packet == 0.0)
      .emit();
}

// One run each: every run builds its server and emits its row.
BENCHMARK(BM_ConsumeWithoutGoal)->Iterations(1000000);
BENCHMARK(BM_ConsumeWithGoalRunning)->Iterations(1000000);
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runRosBenchmarks(argc, argv, "bench_goal_watch", 2);
}
