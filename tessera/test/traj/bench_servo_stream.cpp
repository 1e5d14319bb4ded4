// Pace of the servo follower's setpoint stream: one 10 s trajectory through
// the action server to the simulated controller, with the inter-arrival
// times of the setpoints as the simulator records them. The program on the
// robot brakes whenever one servoj period (8 ms) passes without a setpoint.
//
// Run on an idle machine and with every other core kept busy by spinning
// child processes. Every joint moves at one constant speed, so each
// setpoint also tells when the follower computed it: the send intervals on
// the host (send_*) can be told apart from delays on the way and in the
// simulator (delivery_*: how much later than the fastest one a setpoint
// arrived after it was computed).
//
// The floor runs beside the trajectory, for the same time and under the same
// load: a bare stream of 28-byte writes on absolute 2 ms deadlines from a
// thread at the follower's real-time priority to a reader at the simulator
// program's priority over loopback TCP, with the same figures (arrival and
// send intervals, delivery). Its gaps are what the machine's scheduling alone
// allows at the same moments; the share of CPU time the hypervisor took from
// this virtual machine while the trajectory ran (steal_pct) tells a busy host
// apart from a slow stream.
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>
#include <trajectory_msgs/JointTrajectory.h>

#include "bench_results.h"
#include "bench_rows.h"
#include "bench_stats.h"
#include "goals.h"
#include "loopback.h"
#include "peer.h"
#include "ros_benchmarks.h"
#include "simulator.h"
#include "tessera/node_args.h"
#include "tessera/pipeline.h"
#include "tessera/ros/action_server.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/trajectory_follower.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/producer.h"

namespace
{
using tessera_test::Simulator;

class QuietNotifier : public INotifier
{
};

// The node in action-server mode with the servo follower: both pipelines,
// the robot state watch and the action server, which compares every
// realtime packet with the running goal and publishes its feedback.
struct ServoSlice
{
  explicit ServoSlice(const std::string& host, int reverse_port)
    : factory(host)
    , rt_parser(factory.getRTParser())
    , rt_stream(host, Simulator::kRealtimePort)
    , rt_prod(rt_stream, *rt_parser)
    , rt_commander(factory.getCommander(rt_stream))
    , follower(*rt_commander, localIp(host), reverse_port, factory.isVersion3(), followerSettings(host))
    , action_server(follower, DEFAULT_JOINTS, limits, freshness)
    , rt_freshness(freshness)
    , rt_cons({ &action_server, &rt_freshness })
    , rt_pl(rt_prod, rt_cons, "RTPacket", notifier)
    , state_parser(factory.getStateParser())
    , state_stream(host, Simulator::kSecondaryPort)
    , state_prod(state_stream, *state_parser)
    , service_stopper({ &action_server }, ActivationMode::Never)
    , state_freshness(freshness)
    , state_cons({ &service_stopper, &state_freshness })
    , state_pl(state_prod, state_cons, "StatePacket", notifier)
  {
    rt_pl.run();
    state_pl.run();
    action_server.start();
  }
  ~ServoSlice()
  {
    action_server.shutdown();
  }

  static std::string localIp(std::string host)
  {
    return getLocalIPAccessibleFromHost(host);
  }
  // The simulator is the robot.
  static ReverseFollowerSettings followerSettings(const std::string& host)
  {
    ReverseFollowerSettings settings;
    settings.reverse_connection.robot_host = host;
    return settings;
  }

  QuietNotifier notifier;
  TrajectoryLimits limits;
  StreamFreshness freshness;
  URFactory factory;
  std::unique_ptr<URParser<RTPacket>> rt_parser;
  URStream rt_stream;
  URProducer<RTPacket> rt_prod;
  std::unique_ptr<URCommander> rt_commander;
  TrajectoryFollower follower;
  ActionServer action_server;
  RealtimeFreshnessRecorder rt_freshness;
  MultiConsumer<RTPacket> rt_cons;
  Pipeline<RTPacket> rt_pl;
  std::unique_ptr<URParser<StatePacket>> state_parser;
  URStream state_stream;
  URProducer<StatePacket> state_prod;
  ServiceStopper service_stopper;
  StateFreshnessRecorder state_freshness;
  MultiConsumer<StatePacket> state_cons;
  Pipeline<StatePacket> state_pl;
};

// Child processes that spin, one per core but one; stopped by their PIDs.
class BusyCores
{
public:
  explicit BusyCores(unsigned count)
  {
    for (unsigned i = 0; i < count; ++i)
    {
      pid_t pid = fork();
      if (pid == 0)
      {
        volatile unsigned long n = 0;
        for (;;)
          n = n + 1;
      }
      if (pid > 0)
        pids_.push_back(pid);
    }
  }
  ~BusyCores()
  {
    for (pid_t pid : pids_)
      kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      waitpid(pid, nullptr, 0);
  }
  size_t size() const
  {
    return pids_.size();
  }

private:
  std::vector<pid_t> pids_;
};

constexpr double SPEED = 0.05;  // rad/s on every joint
// The follower's pause between setpoints: a quarter of the default servoj period.
constexpr auto SETPOINT_PERIOD = std::chrono::milliseconds(2);

// Real-time scheduling for the calling thread; without the privilege the
// thread keeps its own, as the follower and the simulator do.
void preferFifo(int priority)
{
  sched_param fifo{};
  fifo.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
}

// Intervals (ms) between consecutive samples of a series of times (s).
std::vector<double> intervalsMs(const std::vector<double>& times)
{
  std::vector<double> out;
  for (size_t i = 1; i < times.size(); ++i)
    out.push_back((times[i] - times[i - 1]) * 1000.0);
  return out;
}

// How much later than the fastest one each message arrived after it was
// sent (ms): the delay on the way and in the reader, apart from the sender's
// own lateness. `sent` and `arrived` are times (s) of the same messages, on
// clocks that may differ by a constant (the follower's counts from the
// trajectory's start).
std::vector<double> deliveryMs(const std::vector<double>& sent, const std::vector<double>& arrived)
{
  std::vector<double> delays;
  for (size_t i = 0; i < sent.size() && i < arrived.size(); ++i)
    if (!std::isnan(sent[i]))
      delays.push_back(arrived[i] - sent[i]);
  if (delays.empty())
    return delays;
  const double fastest = *std::min_element(delays.begin(), delays.end());
  for (double& d : delays)
    d = (d - fastest) * 1000.0;
  return delays;
}

// The floor: a bare setpoint stream over loopback TCP, from construction to
// stop(). Each 28-byte message carries its number, so that arrivals can be
// matched with the times of their sends.
class BareSetpointStream
{
public:
  BareSetpointStream() : robot_(tessera_test::freeLoopbackAddress())
  {
    fd_ = tessera_test::connectTo(robot_.address(), robot_.port());
    if (fd_ < 0)
      return;
    if (!robot_.accept())
    {
      close(fd_);
      fd_ = -1;
      return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sender_ = std::thread([this] { send(); });
    reader_ = std::thread([this] { read(); });
  }
  ~BareSetpointStream()
  {
    stop();
  }

  bool connected() const
  {
    return fd_ >= 0;
  }

  // Ends the stream and waits for both of its threads.
  void stop()
  {
    stopping_ = true;
    if (sender_.joinable())
      sender_.join();
    if (reader_.joinable())
      reader_.join();
  }

  // After stop(): when each message was sent, in the order of their
  // numbers; when each arrived, in the order of arrival; and when each of
  // the arrived ones had been sent (s, the simulator's clock).
  const std::vector<double>& sent() const
  {
    return sent_;
  }
  std::vector<double> arrived() const
  {
    std::vector<double> times;
    for (const auto& a : arrivals_)
      times.push_back(a.second);
    return times;
  }
  std::vector<double> sentOfArrived() const
  {
    std::vector<double> times;
    for (const auto& a : arrivals_)
      times.push_back(a.first < sent_.size() ? sent_[a.first] : std::numeric_limits<double>::quiet_NaN());
    return times;
  }

private:
  void send()
  {
    // The follower's own priority (see RealtimeSection).
    preferFifo(sched_get_priority_min(SCHED_FIFO) + 40);
    // Written before the stream starts, so that the loop meets no page fault
    // (nor does the follower's).
    std::vector<double> times(MAX_MESSAGES, 0.0);
    size_t count = 0;
    uint8_t setpoint[TrajectoryFollower::SETPOINT_SIZE] = {};
    auto due = std::chrono::steady_clock::now();
    while (!stopping_ && count < times.size())
    {
      const uint32_t number = htobe32(static_cast<uint32_t>(count));
      std::memcpy(setpoint, &number, sizeof(number));
      // Taken where the follower reads its clock for a setpoint.
      times[count] = Simulator::now();
      if (::send(fd_, setpoint, sizeof(setpoint), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(setpoint)))
        break;
      ++count;
      due += SETPOINT_PERIOD;
      std::this_thread::sleep_until(due);
    }
    // Ends the reader's loop below.
    close(fd_);
    times.resize(count);
    sent_ = std::move(times);
  }

  void read()
  {
    // The priority of the simulator's program threads, which read the setpoints.
    preferFifo(20);
    std::vector<std::pair<size_t, double>> arrivals(MAX_MESSAGES);
    size_t count = 0;
    std::vector<uint8_t> bytes;
    bytes.reserve(TrajectoryFollower::SETPOINT_SIZE);
    while (count < arrivals.size() && robot_.receive(bytes, TrajectoryFollower::SETPOINT_SIZE))
    {
      const double now = Simulator::now();
      uint32_t number = 0;
      std::memcpy(&number, bytes.data(), sizeof(number));
      arrivals[count++] = { be32toh(number), now };
    }
    arrivals.resize(count);
    arrivals_ = std::move(arrivals);
  }

  // Far more than a trajectory of this benchmark takes.
  static constexpr size_t MAX_MESSAGES = std::chrono::seconds(60) / SETPOINT_PERIOD;

  tessera_test::Peer robot_;
  int fd_ = -1;
  std::atomic<bool> stopping_{ false };
  std::vector<double> sent_;
  std::vector<std::pair<size_t, double>> arrivals_;
  std::thread sender_;
  std::thread reader_;
};

// CPU time of the whole machine from /proc/stat: all of it, and what the
// hypervisor stole from this virtual machine.
struct CpuTime
{
  unsigned long long total = 0, steal = 0;

  static CpuTime now()
  {
    CpuTime t;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    unsigned long long field = 0;
    for (int i = 0; i < 10 && stat >> field; ++i)
    {
      // user nice system idle iowait irq softirq steal guest guest_nice; the
      // guest times are already counted in user and nice.
      if (i < 8)
        t.total += field;
      if (i == 7)
        t.steal = field;
    }
    return t;
  }

  static double stealPercent(const CpuTime& from, const CpuTime& to)
  {
    const double total = static_cast<double>(to.total - from.total);
    return total > 0 ? 100.0 * static_cast<double>(to.steal - from.steal) / total : 0.0;
  }
};

size_t countAtLeast(const std::vector<double>& gaps, double limit)
{
  return static_cast<size_t>(std::count_if(gaps.begin(), gaps.end(), [limit](double g) { return g >= limit; }));
}

using tessera_bench::percentile;

// What a setpoint stream is judged by, the follower's and its floor's alike:
// arrival gaps, send intervals and delivery times (ms), and how many were sent.
template <typename Add>
void addStreamFigures(const std::vector<double>& gaps, const std::vector<double>& sends,
                      const std::vector<double>& delivery, size_t setpoints, Add add)
{
  add("p50", percentile(gaps, 0.50));
  add("p99", percentile(gaps, 0.99));
  add("max", percentile(gaps, 1.0));
  add("gaps_ge_8ms", static_cast<double>(countAtLeast(gaps, 8.0)));
  add("send_p99", percentile(sends, 0.99));
  add("send_max", percentile(sends, 1.0));
  add("send_ge_8ms", static_cast<double>(countAtLeast(sends, 8.0)));
  add("delivery_p99", percentile(delivery, 0.99));
  add("delivery_max", percentile(delivery, 1.0));
  add("setpoints", static_cast<double>(setpoints));
}

void runTrajectory(benchmark::State& state, const std::string& row, unsigned busy)
{
  Simulator sim;
  ServoSlice slice(sim.address(), tessera_test::freePort());
  tessera_test::TrajectoryClient client("follow_joint_trajectory", false);
  if (!client.waitForServer(ros::Duration(10)))
  {
    state.SkipWithError("no action server");
    return;
  }

  std::vector<double> gaps, sends, delivery, floor_gaps, floor_sends, floor_delivery;
  size_t brakes = 0, setpoints = 0, floor_setpoints = 0;
  double busy_processes = 0, steal_pct = 0;
  for (auto _ : state)
  {
    // Ten seconds at a constant speed on every joint, from where the arm is:
    // the cubic between points of equal slope is the straight line.
    auto base = sim.targetPositions();
    std::vector<tessera_test::GoalPoint> points;
    for (int k = 0; k <= 10; ++k)
    {
      double t = 1.0 * k;
      tessera_test::GoalPoint p{ {}, std::vector<double>(6, SPEED), t };
      for (size_t j = 0; j < 6; ++j)
        p.positions.push_back(base[j] + SPEED * t);
      points.push_back(p);
    }
    points.front().velocities.assign(6, SPEED);
    auto goal = tessera_test::goalOf(DEFAULT_JOINTS, points);

    sim.clear();
    {
      BusyCores cores(busy);
      busy_processes = static_cast<double>(cores.size());
      // Beside the trajectory: both streams meet the same moments of the
      // machine's load, for the same time.
      BareSetpointStream floor;
      if (!floor.connected())
      {
        state.SkipWithError("the bare setpoint stream could not connect");
        return;
      }
      const CpuTime before = CpuTime::now();
      client.sendGoal(goal);
      const bool finished = client.waitForResult(ros::Duration(30));
      floor.stop();
      if (!finished || client.getState().state_ != actionlib::SimpleClientGoalState::SUCCEEDED)
      {
        state.SkipWithError("the trajectory did not succeed");
        return;
      }
      steal_pct = CpuTime::stealPercent(before, CpuTime::now());
      const auto floor_arrivals = floor.arrived();
      if (floor_arrivals.size() < 2)
      {
        state.SkipWithError("the bare setpoint stream delivered nothing");
        return;
      }
      floor_gaps = intervalsMs(floor_arrivals);
      floor_sends = intervalsMs(floor.sent());
      floor_setpoints = floor.sent().size();
      floor_delivery = deliveryMs(floor.sentOfArrived(), floor_arrivals);
    }

    auto received = sim.setpoints();
    setpoints += received.size();
    std::vector<double> arrived, computed;
    for (const auto& r : received)
    {
      arrived.push_back(r.t);
      // Where on the ramp the follower was: its clock at the send.
      computed.push_back((r.q[0] - base[0]) / SPEED);
    }
    const auto trajectory_gaps = intervalsMs(arrived);
    const auto trajectory_sends = intervalsMs(computed);
    const auto trajectory_delivery = deliveryMs(computed, arrived);
    gaps.insert(gaps.end(), trajectory_gaps.begin(), trajectory_gaps.end());
    sends.insert(sends.end(), trajectory_sends.begin(), trajectory_sends.end());
    delivery.insert(delivery.end(), trajectory_delivery.begin(), trajectory_delivery.end());
    // The brake after the last setpoint ends every trajectory; the others
    // are stalls of the stream.
    for (const auto& b : sim.brakes())
      brakes += !received.empty() && b.t < received.back().t;
  }

  const double gaps_ge_8ms = static_cast<double>(countAtLeast(gaps, 8.0));
  state.counters["send_p50_ms"] = percentile(sends, 0.50);
  state.counters["send_p99_ms"] = percentile(sends, 0.99);
  state.counters["send_max_ms"] = percentile(sends, 1.0);
  state.counters["p50_ms"] = percentile(gaps, 0.50);
  state.counters["p99_ms"] = percentile(gaps, 0.99);
  state.counters["max_ms"] = percentile(gaps, 1.0);
  state.counters["gaps_ge_8ms"] = gaps_ge_8ms;
  state.counters["brakes"] = static_cast<double>(brakes);
  state.counters["setpoints"] = static_cast<double>(setpoints);
  state.counters["busy_processes"] = busy_processes;
  state.counters["floor_max_ms"] = percentile(floor_gaps, 1.0);
  state.counters["floor_gaps_ge_8ms"] = static_cast<double>(countAtLeast(floor_gaps, 8.0));

  tessera_bench::Row result(tessera_bench::SETPOINTS, row, "ms");
  addStreamFigures(gaps, sends, delivery, setpoints, [&](const char* name, double v) { result.figure(name, v); });
  result.figure("brakes", static_cast<double>(brakes)).figure("steal_pct", steal_pct);
  addStreamFigures(floor_gaps, floor_sends, floor_delivery, floor_setpoints,
                   [&](const char* name, double v) { result.floor(name, v); });
  result.goal("no brake", brakes == 0).emit();
}

// A goal cancelled while the base moves at 1.5 rad/s: how far the base goes
// on until the arm is at rest, against the floor v²/(2a) at the node's stop
// acceleration (formerly the program's 1 rad/s² brake, about 1.1 rad).
void BM_StopAfterCancelAtSpeed(benchmark::State& state)
{
  Simulator sim;
  ServoSlice slice(sim.address(), tessera_test::freePort());
  tessera_test::TrajectoryClient client("follow_joint_trajectory", false);
  if (!client.waitForServer(ros::Duration(10)))
  {
    state.SkipWithError("no action server");
    return;
  }
  const double a = ReverseFollowerSettings().servoj.stop_acceleration;
  std::vector<double> travels, floors;
  double sign = 1.0;
  for (auto _ : state)
  {
    // 3 rad on the base in 3 s from rest to rest: 1.5 rad/s at the middle.
    const auto base = sim.targetPositions();
    tessera_test::GoalPoint from{ {}, std::vector<double>(6, 0.0), 0.0 }, to{ {}, std::vector<double>(6, 0.0), 3.0 };
    for (size_t j = 0; j < 6; ++j)
    {
      from.positions.push_back(base[j]);
      to.positions.push_back(base[j] + (j == 0 ? 3.0 * sign : 0.0));
    }
    sign = -sign;
    client.sendGoal(tessera_test::goalOf(DEFAULT_JOINTS, { from, to }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::fabs(sim.jointVelocities()[0]) < 1.45 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double at = sim.targetPositions()[0];
    const double speed = std::fabs(sim.jointVelocities()[0]);
    if (speed < 1.45)
    {
      state.SkipWithError("the base never reached 1.45 rad/s");
      return;
    }
    client.cancelGoal();
    client.waitForResult(ros::Duration(10));
    const auto rest_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::fabs(sim.jointVelocities()[0]) > 1e-6 && std::chrono::steady_clock::now() < rest_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    travels.push_back(std::fabs(sim.targetPositions()[0] - at));
    floors.push_back(speed * speed / (2 * a));
  }
  const double worst = percentile(travels, 1.0), floor = percentile(floors, 1.0);
  state.counters["travel_max_rad"] = worst;
  state.counters["floor_rad"] = floor;
  tessera_bench::Row("stops", "cancel at 1.5 rad/s, servo follower", "rad")
      .figure("travel_p50", percentile(travels, 0.5))
      .figure("travel_max", worst)
      .floor("v2_over_2a", floor)
      .goal("within 0.3 rad", worst < 0.3)
      .emit();
}

// A goal that replaces a running one 1 s into it, from its desired state:
// the gap in the setpoint stream between the last setpoint of the old
// trajectory and the first of the new, against the stream's own period
// (before the switch on the fly, a stop, a new upload and 2.25 s).
void BM_ReplacementSetpointGap(benchmark::State& state)
{
  Simulator sim;
  ServoSlice slice(sim.address(), tessera_test::freePort());
  tessera_test::TrajectoryClient first("follow_joint_trajectory", false), second("follow_joint_trajectory", false);
  if (!first.waitForServer(ros::Duration(10)) || !second.waitForServer(ros::Duration(10)))
  {
    state.SkipWithError("no action server");
    return;
  }
  std::vector<double> gaps, periods;
  size_t uploads = 0, brakes = 0;
  double sign = 1.0;
  for (auto _ : state)
  {
    const auto base = sim.targetPositions();
    tessera_test::GoalPoint from{ {}, std::vector<double>(6, 0.0), 0.0 }, to{ {}, std::vector<double>(6, 0.0), 3.0 };
    tessera_test::GoalPoint next{ {}, std::vector<double>(6, 0.0), 1.0 };
    for (size_t j = 0; j < 6; ++j)
    {
      from.positions.push_back(base[j]);
      to.positions.push_back(base[j] + 0.5 * sign);
      next.positions.push_back(base[j]);
    }
    sign = -sign;
    sim.clear();
    first.sendGoal(tessera_test::goalOf(DEFAULT_JOINTS, { from, to }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double switched = Simulator::now();
    second.sendGoal(tessera_test::goalOf(DEFAULT_JOINTS, { next }));
    second.waitForResult(ros::Duration(10));
    const auto setpoints = sim.setpoints();
    double widest = 0.0;
    std::vector<double> all;
    for (size_t i = 1; i < setpoints.size(); ++i)
    {
      const double gap = setpoints[i].t - setpoints[i - 1].t;
      if (setpoints[i].t > switched && setpoints[i - 1].t < switched + 0.2)
        widest = std::max(widest, gap);
      else if (setpoints[i].t > switched - 0.8 && setpoints[i].t < switched - 0.1)
        all.push_back(gap);
    }
    gaps.push_back(widest);
    // The program reads its setpoints once a servo period: the widest gap
    // away from the switch is the stream's own.
    periods.push_back(percentile(all, 1.0));
    for (const auto& e : sim.events())
      uploads += e.what == "started" ? 1 : 0;
    for (const auto& b : sim.brakes())
      brakes += b.t > switched - 1.0 && b.t < switched + 0.5 ? 1 : 0;
  }
  state.counters["gap_max_s"] = percentile(gaps, 1.0);
  tessera_bench::Row("replacement", "a goal replacing a running one, servo follower", "s")
      .figure("gap_max", percentile(gaps, 1.0))
      .figure("gap_elsewhere_max", percentile(periods, 1.0))
      .floor("servo_period", ReverseFollowerSettings().servoj.time)
      .goal("within two servo periods, one upload, no brake",
            percentile(gaps, 1.0) < 2 * ReverseFollowerSettings().servoj.time &&
                uploads == static_cast<size_t>(state.iterations()) && brakes == 0)
      .emit();
}

double processCpuSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The command topic's cost per message: the node's CPU time (this process
// runs the node's slice, the simulator runs apart) while a stream of one
// point 0.1 s ahead comes 50 times a second, less that of the same time
// streaming a goal of the same motion without messages.
void BM_CommandTopicCostPerMessage(benchmark::State& state)
{
  Simulator sim;
  ServoSlice slice(sim.address(), tessera_test::freePort());
  ros::NodeHandle nh;
  ros::Publisher command = nh.advertise<trajectory_msgs::JointTrajectory>("corvid/trajectory/command", 1);
  tessera_test::TrajectoryClient client("follow_joint_trajectory", false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (command.getNumSubscribers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!client.waitForServer(ros::Duration(10)) || command.getNumSubscribers() == 0)
  {
    state.SkipWithError("no action server or command topic");
    return;
  }
  constexpr int MESSAGES = 150;  // 3 s at 50 Hz
  std::vector<double> per_message;
  for (auto _ : state)
  {
    // Without messages: one goal over the same 3 s.
    auto base = sim.targetPositions();
    tessera_test::GoalPoint to{ {}, std::vector<double>(6, 0.0), 3.0 };
    for (size_t j = 0; j < 6; ++j)
      to.positions.push_back(base[j] + (j == 0 ? 0.15 : 0.0));
    double cpu = processCpuSeconds();
    client.sendGoal(tessera_test::goalOf(DEFAULT_JOINTS, { to }));
    client.waitForResult(ros::Duration(10));
    const double goal_cpu = processCpuSeconds() - cpu;

    base = sim.targetPositions();
    cpu = processCpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= MESSAGES; ++i)
    {
      tessera_test::GoalPoint ahead{ {}, std::vector<double>(6, 0.0), 0.1 };
      for (size_t j = 0; j < 6; ++j)
        ahead.positions.push_back(base[j] - (j == 0 ? 0.15 * i / MESSAGES : 0.0));
      command.publish(tessera_test::goalOf(DEFAULT_JOINTS, { ahead }).trajectory);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    const auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::fabs(sim.jointVelocities()[0]) > 1e-6 && std::chrono::steady_clock::now() < rest)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double stream_cpu = processCpuSeconds() - cpu;
    per_message.push_back((stream_cpu - goal_cpu) / MESSAGES);
  }
  state.counters["cpu_per_message_s"] = percentile(per_message, 0.5);
  tessera_bench::Row("replacement", "command topic, one point 0.1 s ahead at 50 Hz, servo follower", "s CPU")
      .figure("per_message_p50", percentile(per_message, 0.5))
      .figure("per_message_max", percentile(per_message, 1.0))
      .goal("below 1 ms of CPU per message", percentile(per_message, 1.0) < 1e-3)
      .emit();
}

void BM_ServoStreamIdleMachine(benchmark::State& state)
{
  runTrajectory(state, "10 s trajectory, idle machine", 0);
}

void BM_ServoStreamOtherCoresBusy(benchmark::State& state)
{
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned busy = cores > 1 ? cores - 1 : 0;
  runTrajectory(state, "10 s trajectory, " + std::to_string(busy) + " other cores busy", busy);
}

BENCHMARK(BM_StopAfterCancelAtSpeed)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReplacementSetpointGap)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CommandTopicCostPerMessage)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ServoStreamIdleMachine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ServoStreamOtherCoresBusy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}  // namespace

int main(int argc, char** argv)
{
  return tessera_bench::runRosBenchmarks(argc, argv, "bench_servo_stream", 2);
}
