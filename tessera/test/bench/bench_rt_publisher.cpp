// Cost of publishing one realtime packet: time, heap allocations and clock
// readings on the publishing thread (the realtime consumer thread in the node).
// Rows of the section "publish"; they have no floor (the node's whole cost
// beside a bare publisher is in the section node_cost). Without a subscriber
// the goal is that the publisher allocates nothing of its own: what remains
// is the libraries', one allocation in every roscpp publish (it builds a
// string of the message's checksum) and two in every tf2_ros broadcast (the
// message it builds around the transform).
//
// Allocations are counted by replacing the global operator new; clock
// readings by interposing the C library's clock functions. Both counters are
// per thread, so the threads of the ROS client library do not show.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <tf2_msgs/TFMessage.h>

#include "bench_results.h"
#include "bench_rows.h"
#include "process.h"
#include "ros_benchmarks.h"
#include "tessera/ros/rt_publisher.h"
#include "thread_allocations.h"

namespace
{
thread_local size_t t_clock_readings = 0;

using clock_gettime_t = int (*)(clockid_t, struct timespec*);
using gettimeofday_t = int (*)(struct timeval*, void*);
clock_gettime_t real_clock_gettime = nullptr;
gettimeofday_t real_gettimeofday = nullptr;
}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec* ts)
{
  ++t_clock_readings;
  if (!real_clock_gettime)
    real_clock_gettime = reinterpret_cast<clock_gettime_t>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real_clock_gettime(clk, ts);
}

extern "C" int gettimeofday(struct timeval* tv, void* tz)
{
  ++t_clock_readings;
  if (!real_gettimeofday)
    real_gettimeofday = reinterpret_cast<gettimeofday_t>(dlsym(RTLD_NEXT, "gettimeofday"));
  return real_gettimeofday(tv, tz);
}

namespace
{
std::shared_ptr<RTPacket> packet()
{
  auto p = std::make_shared<RTState_V3_5__5_1>();
  for (size_t i = 0; i < 6; ++i)
  {
    p->q_actual[i] = 0.1 * i;
    p->qd_actual[i] = 0.01 * i;
    p->i_actual[i] = 0.5 + i;
    p->tcp_force[i] = 1.0 + i;
    p->motor_temperatures[i] = 30.0 + i;
  }
  p->tool_vector_actual = { { 0.3, -0.2, 0.5 }, { 0.1, 2.0, -0.4 } };
  p->tcp_speed_actual = { { 0.01, 0.02, 0.03 }, { 0.1, 0.2, 0.3 } };
  return p;
}

// Publishes one packet per iteration through the node's default frames and
// reports the allocations and clock readings of each.
void publishPackets(benchmark::State& state, RTPublisher& pub)
{
  auto p = packet();
  // The first packet meets lazily built ROS state; it is not the steady cost.
  pub.consume(p);

  size_t allocations = 0, clock_readings = 0;
  for (auto _ : state)
  {
    size_t a0 = tessera_test::threadAllocations(), c0 = t_clock_readings;
    benchmark::DoNotOptimize(pub.consume(p));
    allocations += tessera_test::threadAllocations() - a0;
    clock_readings += t_clock_readings - c0;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["allocations/packet"] = static_cast<double>(allocations) / n;
  state.counters["clock_readings/packet"] = static_cast<double>(clock_readings) / n;
}

void BM_PublishWithoutSubscribers(benchmark::State& state)
{
  RTPublisher pub("", "base_link", "tool0_controller");
  publishPackets(state, pub);
}

void BM_PublishTemperatureOnly(benchmark::State& state)
{
  RTPublisher pub("", "base_link", "tool0_controller", true);
  publishPackets(state, pub);
}

// Another node subscribed to every topic: each message is serialised and
// queued for its connection.
void BM_PublishToAnotherNode(benchmark::State& state)
{
  RTPublisher pub("", "base_link", "tool0_controller");
  tessera_test::Process sink(TESSERA_RT_TOPICS_SINK_BIN, { "__name:=rt_topics_sink" });

  // Publishers in this process share the topics with those of `pub`, so
  // they see when the sink's connections are up.
  ros::NodeHandle nh;
  std::vector<ros::Publisher> topics = {
    nh.advertise<sensor_msgs::JointState>("joint_states", 1),
    nh.advertise<geometry_msgs::WrenchStamped>("wrench", 1),
    nh.advertise<geometry_msgs::TwistStamped>("tool_velocity", 1),
    nh.advertise<sensor_msgs::Temperature>("joint_temperature", 6),
    nh.advertise<tf2_msgs::TFMessage>("/tf", 1),
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& t : topics)
  {
    while (t.getNumSubscribers() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (t.getNumSubscribers() == 0)
    {
      state.SkipWithError("the sink did not subscribe");
      return;
    }
  }
  publishPackets(state, pub);
}

BENCHMARK(BM_PublishWithoutSubscribers);
BENCHMARK(BM_PublishTemperatureOnly);
BENCHMARK(BM_PublishToAnotherNode);

// Publishes of one packet: joint states, wrench, tool velocity and six
// temperatures on topics, and one tf broadcast; with temp_only the six
// temperatures alone.
constexpr int TOPIC_PUBLISHES = 9;
constexpr int TEMPERATURE_PUBLISHES = 6;
constexpr int BROADCASTS = 1;
// What roscpp allocates in each publish, and tf2_ros in each broadcast.
constexpr int ALLOCS_PER_PUBLISH = 1;
constexpr int ALLOCS_PER_BROADCAST = 2;

// The benchmarks above, each with the text of its row and, where it has one,
// the most allocations a packet may cost.
struct RowSpec
{
  std::string benchmark;
  std::string text;
  std::optional<int> max_allocs;
};
const std::vector<RowSpec> ROWS = {
  { "BM_PublishWithoutSubscribers", "RTPublisher::consume, no subscribers",
    TOPIC_PUBLISHES* ALLOCS_PER_PUBLISH + BROADCASTS*(ALLOCS_PER_PUBLISH + ALLOCS_PER_BROADCAST) },
  { "BM_PublishTemperatureOnly", "RTPublisher::consume, temperature only", TEMPERATURE_PUBLISHES* ALLOCS_PER_PUBLISH },
  // Serialising for a connection allocates as roscpp sees fit.
  { "BM_PublishToAnotherNode", "RTPublisher::consume, another node subscribed", std::nullopt },
};

bool emitRows(const tessera_bench::ResultCollector& results)
{
  bool ok = results.errors() == 0;
  for (const auto& r : ROWS)
  {
    const auto* result = results.find(r.benchmark);
    if (!result)
      continue;
    const double allocs = result->counters.at("allocations/packet");
    tessera_bench::Row row("publish", r.text, "ns");
    row.figure("publish", result->time)
        .figure("allocs_per_packet", allocs)
        .figure("clock_readings_per_packet", result->counters.at("clock_readings/packet"));
    if (r.max_allocs)
      row.goal("allocs_per_packet <= " + std::to_string(*r.max_allocs) + ": roscpp's and tf2_ros's alone",
               allocs <= *r.max_allocs);
    ok = row.emit() && ok;
  }
  return ok;
}
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runRosBenchmarks(argc, argv, "bench_rt_publisher", 1, emitRows);
}
