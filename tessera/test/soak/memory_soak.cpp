// The corvid executable streaming for many minutes (realtime at 500 Hz by
// default, the state stream at its 10 Hz), with a subscriber on each of its
// topics, while its resident memory is sampled once a second. Prints the
// resident memory at the start (after a warm-up), at the end, its peak and
// growth, and its row "memory growth, <M> min soak at <N> Hz" of section
// "node_cost" (appended to the file TESSERA_BENCH_ROWS names, when set).
//
//   corvid_memory_soak [--minutes 10] [--rt-hz 500] [--warm-up 30]
//
// Exit status 0 when it measured (whether or not memory grew), 1 when the
// node ended or the streams stopped during the run, 2 when it could not be set up.
#include <geometry_msgs/TwistStamped.h>
#include <geometry_msgs/WrenchStamped.h>
#include <industrial_msgs/RobotStatus.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/Temperature.h>
#include <tf2_msgs/TFMessage.h>
#include <ur_msgs/IOStates.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "node_resources.h"
#include "soak_rig.h"

using namespace std::chrono_literals;
using namespace tessera_soak;
using Clock = std::chrono::steady_clock;

namespace
{
// Growth that is no growth: the allocator's arenas and the kernel's page
// accounting move the resident size by a few pages either way.
constexpr long NOISE_KB = 64;

struct Sample
{
  double t;  // s since the start of the measurement
  long rss_kb;
};

// Least-squares slope of the resident size, kB per minute.
double slopePerMinute(const std::vector<Sample>& samples)
{
  const double n = static_cast<double>(samples.size());
  double st = 0, sr = 0, stt = 0, str = 0;
  for (const auto& s : samples)
  {
    st += s.t;
    sr += static_cast<double>(s.rss_kb);
    stt += s.t * s.t;
    str += s.t * static_cast<double>(s.rss_kb);
  }
  const double d = n * stt - st * st;
  return d > 0 ? (n * str - st * sr) / d * 60.0 : 0.0;
}

struct Figures
{
  long start_kb, end_kb, peak_kb, first_half_peak_kb;
  double slope_kb_per_min, cpu_percent, joint_states_hz;
};

// No growth: the second half of the run never goes above what the first
// half already reached (plus noise).
bool noGrowth(const Figures& f)
{
  return f.peak_kb <= f.first_half_peak_kb + NOISE_KB;
}

void emitRow(const std::string& name, const Figures& f)
{
  tessera_bench::Row(tessera_bench::NODE_COST, name, "kB")
      .figure("vmrss_start", f.start_kb)
      .figure("vmrss_end", f.end_kb)
      .figure("vmrss_peak", f.peak_kb)
      .figure("growth", f.end_kb - f.start_kb)
      .figure("growth_after_first_half", f.peak_kb - f.first_half_peak_kb)
      .figure("slope_kb_per_min", f.slope_kb_per_min)
      .figure("cpu_percent", f.cpu_percent)
      .figure("joint_states_hz", f.joint_states_hz)
      .goal("no memory growth: the second half never above the first half's peak + " + std::to_string(NOISE_KB) + " kB",
            noGrowth(f))
      .emit();
}
}  // namespace

int main(int argc, char** argv)
{
  SoakArgs args(argc, argv, 10.0);
  const int rt_hz = static_cast<int>(args.number("rt-hz", 500));
  const double warm_up_s = args.number("warm-up", 30);
  if (!args.error().empty())
  {
    std::cerr << args.error() << std::endl;
    return 2;
  }
  stopOnSignals();
  try
  {
    tessera_test::SimulatorOptions sim_options;
    sim_options.rt_hz = rt_hz;
    SoakRig rig("corvid_memory_soak", sim_options);
    TopicWatch<sensor_msgs::JointState> joints("joint_states");
    TopicWatch<geometry_msgs::WrenchStamped> wrench("wrench");
    TopicWatch<geometry_msgs::TwistStamped> tool_velocity("tool_velocity");
    TopicWatch<sensor_msgs::Temperature> temperature("joint_temperature");
    TopicWatch<tf2_msgs::TFMessage> tf("tf");
    TopicWatch<ur_msgs::IOStates> io("corvid/io_states");
    TopicWatch<industrial_msgs::RobotStatus> status("corvid/robot_status");
    tessera_test::Process& node = rig.nodeProcess();
    if (!rig.node().started() || !pause(std::chrono::milliseconds(static_cast<long>(warm_up_s * 1000))))
    {
      std::cerr << "The node did not come up:\n" << node.output() << std::endl;
      return 2;
    }
    if (joints.count() == 0 || io.count() == 0)
    {
      std::cerr << "No joint_states or io_states after the warm-up:\n" << node.output() << std::endl;
      return 2;
    }

    std::cout << "Sampling the node's VmRSS once a second for " << args.minutes() << " min, realtime at " << rt_hz
              << " Hz (node PID " << node.pid() << ")" << std::endl;
    std::vector<Sample> samples;
    ResourceSample first, now;
    sampleResources(node.pid(), first);
    const size_t joints_at_start = joints.count();
    const auto started = Clock::now();
    const auto until = started +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.minutes() * 60));
    std::string failure;
    auto next_report = started + 60s;
    while (Clock::now() < until && !interrupted())
    {
      if (!node.running() || !sampleResources(node.pid(), now))
      {
        failure = "the node ended during the run";
        break;
      }
      if (joints.silentFor() > 2.0 || io.silentFor() > 2.0)
      {
        failure = "joint_states or corvid/io_states stopped during the run";
        break;
      }
      samples.push_back({ std::chrono::duration<double>(Clock::now() - started).count(), now.rss_kb });
      if (Clock::now() >= next_report)
      {
        next_report += 60s;
        std::cout << "  " << std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count()
                  << " min: " << describe(now) << std::endl;
      }
      pause(1s);
    }
    const double ran_s = std::chrono::duration<double>(Clock::now() - started).count();
    if (samples.size() < 2)
    {
      std::cerr << "Too few samples" << (failure.empty() ? "" : ": " + failure) << std::endl;
      return failure.empty() ? 2 : 1;
    }

    Figures f{};
    f.start_kb = samples.front().rss_kb;
    f.end_kb = samples.back().rss_kb;
    for (const auto& s : samples)
    {
      f.peak_kb = std::max(f.peak_kb, s.rss_kb);
      if (s.t <= ran_s / 2)
        f.first_half_peak_kb = std::max(f.first_half_peak_kb, s.rss_kb);
    }
    f.slope_kb_per_min = slopePerMinute(samples);
    f.cpu_percent = (now.cpu_s - first.cpu_s) / ran_s * 100.0;
    f.joint_states_hz = static_cast<double>(joints.count() - joints_at_start) / ran_s;

    std::ostringstream row;
    row << "memory growth, " << args.minutes() << " min soak at " << rt_hz << " Hz";
    std::cout << "\nLogs: node " << node.logPath() << ", simulator " << rig.sim().process().logPath() << "\n";
    std::cout << std::fixed << std::setprecision(1) << "== " << row.str() << "\n"
              << "VmRSS start " << f.start_kb << " kB, end " << f.end_kb << " kB, peak " << f.peak_kb << " kB, growth "
              << f.end_kb - f.start_kb << " kB (slope " << f.slope_kb_per_min
              << " kB/min); second half above the first half's peak: " << f.peak_kb - f.first_half_peak_kb << " kB\n"
              << "Node: " << describe(now) << ", CPU " << f.cpu_percent << " % of a core; joint_states at "
              << f.joint_states_hz << " Hz\n"
              << "Messages received: joint_states " << joints.count() << ", wrench " << wrench.count()
              << ", tool_velocity " << tool_velocity.count() << ", joint_temperature " << temperature.count() << ", tf "
              << tf.count() << ", io_states " << io.count() << ", robot_status " << status.count() << "\n"
              << (noGrowth(f) ? "No memory growth" : "MEMORY GROWS") << std::endl;
    emitRow(row.str(), f);
    if (!failure.empty())
    {
      std::cout << "FAIL: " << failure << std::endl;
      return 1;
    }
    return rig.node().interrupt() == 0 ? 0 : 1;
  }
  catch (const std::exception& e)
  {
    std::cerr << "The soak could not be set up: " << e.what() << std::endl;
    return 2;
  }
}
