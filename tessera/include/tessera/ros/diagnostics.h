#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <chrono>
#include <string>

#include <diagnostic_updater/diagnostic_updater.h>
#include <ros/ros.h>

#include "tessera/pipeline.h"
#include "tessera/ros/controller_pace.h"
#include "tessera/ros/action_server.h"
#include "tessera/ros/reverse_follower.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/stream_freshness.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/producer.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"
#include "tessera/ur/stream.h"
#include "tessera/ur/stream_counters.h"

// The node's health on /diagnostics (diagnostic_msgs/DiagnosticArray), one
// status per concern, published once a second from the main thread. The
// monitors only read what the streams, pipelines and the state consumer
// count or store in atomics as packets pass, so the packet paths gain no lock
// and no allocation.
//
// Levels: OK, WARN (works, but not as it should: a rate off the controller's,
// a fault in the last 10 s, a robot that cannot move yet), ERROR (not
// working: no connection, no packets, a stopped robot), STALE (nothing known
// yet, or no longer).

using DiagnosticLevel = unsigned char;

// One look at a controller stream.
struct StreamSample
{
  int64_t at_ns = 0;  // steady clock (StreamCounters::now)
  bool connected = false;
  StreamCounts counts;
  uint64_t overflows = 0;          // packets the pipeline lost to a full queue
  int64_t reconnecting_at_ns = 0;  // end of the pause before the next connection attempt; 0: not pausing
};

struct StreamVerdict
{
  DiagnosticLevel level;
  std::string message;
  double rate;  // packets per second between the two samples; NAN when that cannot be told
};

// What a stream's status says (silent: no packet for staleAfter of its rate,
// stream_freshness.h), from its latest sample, the one before it
// (about a second earlier), the packets per second the controller's version
// sends, and the fault seen in the last 10 s ("" for none).
StreamVerdict judgeStream(const StreamSample& now, const StreamSample& before, double expected_rate,
                          const std::string& recent_fault);

// The status of one controller stream: connection, packet rate against the
// controller's, age of the last packet, reconnections and the pause before
// the next attempt, packets lost or discarded and connections dropped on a
// bad length.
class StreamMonitor : public diagnostic_updater::DiagnosticTask
{
public:
  template <typename T>
  StreamMonitor(const std::string& name, const std::string& host, int port, const URStream& stream,
                const URProducer<T>& producer, const Pipeline<T>& pipeline, double expected_rate)
    : StreamMonitor(name, host, port, expected_rate, [&stream, &producer, &pipeline] {
      StreamSample s;
      s.at_ns = StreamCounters::now();
      s.connected = stream.getState() == SocketState::Connected;
      s.counts = stream.counters().snapshot();
      s.overflows = pipeline.overflows();
      s.reconnecting_at_ns = producer.reconnectingAt();
      return s;
    })
  {
  }

  StreamMonitor(const std::string& name, const std::string& host, int port, double expected_rate,
                std::function<StreamSample()> sample);

  // Main thread, once a second.
  void run(diagnostic_updater::DiagnosticStatusWrapper& stat) override;

private:
  // Faults show as WARN for this long after the sample that saw them.
  static constexpr int64_t FAULT_HOLD_NS = 10'000'000'000;

  std::string address_;
  double expected_rate_;
  std::function<StreamSample()> sample_;
  StreamSample previous_;
  std::string fault_;
  int64_t fault_at_ns_ = 0;
};

// What the robot mode data said last.
struct RobotSample
{
  bool known = false;  // robot mode data has arrived
  double age_s = 0.0;  // since it arrived
  int generation = 0;  // 1 or 3 (3 also for newer controllers)
  uint8_t robot_mode = 0;
  bool running_mode = false;
  bool power_on = false;
  bool emergency_stopped = false;
  bool protective_stopped = false;
  bool program_running = false;
  // Whether the node runs goals of its own (action-server mode), and one
  // runs now: a program running without one is none of the node's, or one
  // left over from a goal that ended without it.
  bool goals_watched = false;
  bool goal_running = false;
  RobotState delivered = RobotState::Error;  // the state the robot-state listeners were given
  ActivationMode activation = ActivationMode::Never;
  bool awaiting_enable = false;  // the watch waits for corvid/robot_enable (ServiceStopper::awaitingEnable)
};

struct RobotVerdict
{
  DiagnosticLevel level;
  std::string message;
};
// STALE without robot mode data for staleAfter of the state stream's rate
// (stream_freshness.h).
RobotVerdict judgeRobot(const RobotSample& robot);

// The status of the robot: controller version, robot mode, stops, power,
// whether a program runs, and whether it waits for "corvid/robot_enable".
// A consumer of the state pipeline (after the robot state watch) and a
// robot-state listener.
class RobotMonitor
  : public URStatePacketConsumer
  , public Service
  , public diagnostic_updater::DiagnosticTask
{
public:
  explicit RobotMonitor(std::string controller_version);

  // Main thread, before the first run: where the activation mode is read.
  void watchActivation(const ServiceStopper& stopper)
  {
    stopper_ = &stopper;
  }
  // Main thread, before the first run: whose goals a running program is
  // expected to serve.
  void watchGoals(const ActionServer& goals)
  {
    goals_ = &goals;
  }
  // Main thread, before the first run: the controller's speed scaling.
  void watchPace(const ControllerPace& pace)
  {
    pace_ = &pace;
  }

  // State consumer thread.
  using URStatePacketConsumer::consume;
  bool consume(MasterBoardData_V1_X& data) override;
  bool consume(MasterBoardData_V3_0__1& data) override;
  bool consume(MasterBoardData_V3_2& data) override;
  bool consume(RobotModeData_V1_X& data) override;
  bool consume(RobotModeData_V3_0__1& data) override;
  bool consume(RobotModeData_V3_2& data) override;

  // State consumer thread and ROS callback thread.
  void onRobotStateChange(RobotState state) override;

  // Main thread, once a second.
  void run(diagnostic_updater::DiagnosticStatusWrapper& stat) override;

  RobotSample sample() const;

private:
  void store(const SharedRobotModeData& data, int generation, uint8_t mode, bool running_mode);

  std::string version_;
  const ServiceStopper* stopper_ = nullptr;
  const ControllerPace* pace_ = nullptr;
  const ActionServer* goals_ = nullptr;
  // The whole of one robot mode sub-package in one word, so a reader never
  // mixes two: generation, mode and flags (see store).
  std::atomic<uint64_t> mode_word_{ 0 };
  std::atomic<int64_t> mode_at_ns_{ 0 };
  std::atomic<RobotState> delivered_{ RobotState::Error };
};

// What the follower under the action server has counted.
struct FollowerSample
{
  ReverseConnectionCounts connections;
  uint64_t programs_ended_early = 0;
  bool lateness_known = false;  // a trajectory has been streamed as setpoints
  SetpointLateness lateness;
  bool link_known = false;  // the follower watches its link's TCP state
  LinkHealth link;          // over the running goal, or the last
};
FollowerSample sampleFollower(const ReverseFollower& follower);
// The follower's details: reverse connections accepted and refused, the
// robot programs that ended before their trajectory (a brake on a stalled
// setpoint stream among them), the lateness of the last trajectory's setpoints ("none" before the first, and
// with a follower that streams no setpoints), and the TCP retransmissions and most unacknowledged bytes
// on the robot connection over the running or last goal: WARN when there were retransmissions or the
// robot's acknowledgements stopped for a while.
void reportFollower(const FollowerSample& follower, diagnostic_updater::DiagnosticStatusWrapper& stat);

// The status of trajectory execution, as the action server keeps it: idle or
// running, the running goal's id and progress, the last result and its code;
// with `follower`, also its details (reportFollower). OK while idle or
// running; WARN from a goal that was aborted, or that succeeded through a
// degraded stream (its result has a text), until the next one begins. A
// goal refused for itself is the client's affair and only shows in the
// details.
//
// Main thread, once a second; the server's status and the follower's counts
// are read as they keep them, from any thread.
class TrajectoryMonitor : public diagnostic_updater::DiagnosticTask
{
public:
  explicit TrajectoryMonitor(std::function<TrajectoryStatus()> status, const ReverseFollower* follower = nullptr);

  void run(diagnostic_updater::DiagnosticStatusWrapper& stat) override;

private:
  std::function<TrajectoryStatus()> status_;
  const ReverseFollower* follower_;
};
// What that status says of `status` at `now`.
void reportTrajectory(const TrajectoryStatus& status, std::chrono::steady_clock::time_point now,
                      diagnostic_updater::DiagnosticStatusWrapper& stat);

// The node's own settings that the robot depends on.
struct NodeFacts
{
  std::string local_address;  // the address the uploaded programs connect back to
  int reverse_port = 0;
  std::string mode;  // how trajectories are served
};
void reportNode(const NodeFacts& node, diagnostic_updater::DiagnosticStatusWrapper& stat);

// Publishes the statuses of the tasks added to it on /diagnostics once a
// second, on the global callback queue (the main thread's event loop). Each
// status is named "<node>: <task name>", the node with its namespace.
class DiagnosticsPublisher
{
public:
  // `hardware_id`: the controller's address.
  explicit DiagnosticsPublisher(const std::string& hardware_id);

  // Main thread, before start. The task must outlive this object.
  void add(diagnostic_updater::DiagnosticTask& task);
  void add(const std::string& name, std::function<void(diagnostic_updater::DiagnosticStatusWrapper&)> task);

  // Main thread: one update now.
  void update();
  // Main thread: one update now, then one a second.
  void start();

private:
  diagnostic_updater::Updater updater_;
  ros::SteadyTimer timer_;
};
