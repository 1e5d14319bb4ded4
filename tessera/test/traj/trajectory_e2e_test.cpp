// Trajectory execution as the node wires it: version factory, realtime and
// state pipelines, robot state watch, action server and a real follower,
// against the controller simulator as the robot, driven by actionlib clients.
#include <gtest/gtest.h>

#include <control_msgs/JointTrajectoryControllerState.h>
#include <control_msgs/QueryTrajectoryState.h>
#include <ros/ros.h>
#include <trajectory_msgs/JointTrajectory.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goals.h"
#include "log_capture.h"
#include "loopback.h"
#include "robot_end.h"
#include "simulator.h"
#include "tessera/node_args.h"
#include "tessera/pipeline.h"
#include "tessera/ros/action_server.h"
#include "tessera/ros/controller_pace.h"
#include "tessera/ros/lowbandwidth_trajectory_follower.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/trajectory_follower.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/producer.h"
#include "trajectory_path.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::LogCapture;
using tessera_test::SimJoints;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::Timeline;
using tessera_test::TrajectoryClient;
using tessera_test::waitFor;
using GoalState = actionlib::SimpleClientGoalState;

namespace
{
enum class Kind
{
  Servo,
  LowBandwidth
};

class QuietNotifier : public INotifier
{
};

// Passes every call on to a real follower and notes when it dropped its
// robot connection.
class StopClock : public ActionTrajectoryFollowerInterface
{
public:
  explicit StopClock(ActionTrajectoryFollowerInterface& follower) : follower_(follower)
  {
  }
  bool start() override
  {
    return follower_.start();
  }
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override
  {
    return follower_.execute(trajectory, interrupt);
  }
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock) override
  {
    return follower_.execute(trajectory, interrupt, clock);
  }
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt, TrajectoryClock& clock,
               TrajectoryHandover& handover) override
  {
    return follower_.execute(trajectory, interrupt, clock, handover);
  }
  bool splices() const override
  {
    return follower_.splices();
  }
  double timeScale() const override
  {
    return follower_.timeScale();
  }
  std::string connectionLoss() const override
  {
    return follower_.connectionLoss();
  }
  bool linkHealth(LinkHealth& health) const override
  {
    return follower_.linkHealth(health);
  }
  void stop() override
  {
    follower_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    stops_.push_back(Timeline::Clock::now());
  }
  // The time of the first stop, or of none.
  Timeline::Clock::time_point firstStop()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_.empty() ? Timeline::Clock::time_point{} : stops_.front();
  }

private:
  ActionTrajectoryFollowerInterface& follower_;
  std::mutex mutex_;
  std::vector<Timeline::Clock::time_point> stops_;
};

// The robot state as the listeners were last told.
class StateProbe : public Service
{
public:
  void onRobotStateChange(RobotState state) override
  {
    state_ = state;
  }
  RobotState state() const
  {
    return state_;
  }

private:
  std::atomic<RobotState> state_{ RobotState::Error };
};

// The node's follower settings, with the simulator as the robot and a
// shorter wait for its program to connect back.
ReverseFollowerSettings followerSettings(const std::string& host, double connect_back_timeout)
{
  ReverseFollowerSettings settings;
  settings.reverse_connection.robot_host = host;
  settings.reverse_connection.timeout = connect_back_timeout;
  return settings;
}

std::unique_ptr<ActionTrajectoryFollowerInterface> makeFollower(Kind kind, URCommander& commander,
                                                                const std::string& local_ip, int reverse_port,
                                                                bool version_3, const ReverseFollowerSettings& settings)
{
  if (kind == Kind::Servo)
    return std::make_unique<TrajectoryFollower>(commander, local_ip, reverse_port, version_3, settings);
  return std::make_unique<LowBandwidthTrajectoryFollower>(commander, local_ip, reverse_port, version_3, settings);
}

std::string localIp(std::string host)
{
  return getLocalIPAccessibleFromHost(host);
}

// The node's limits, but a longer goal time: on a loaded machine (and more so
// in a sanitizer build) the setpoint stream stalls now and then, the robot
// program brakes at each stall and the arm coasts before it follows again,
// so it comes to rest at the last point later. Tests of the goal time give
// their goals one of their own.
TrajectoryLimits slowMachineLimits()
{
  TrajectoryLimits limits;
  limits.goal_time_tolerance = 5.0 * tessera_test::kTimeScale;
  return limits;
}

// Everything between the controller and the action, wired as the node wires it.
struct TrajectorySlice
{
  TrajectorySlice(const std::string& host, Kind kind, int reverse_port, double connect_back_timeout,
                  const TrajectoryLimits& node_limits)
    : limits(node_limits)
    , factory(host)
    , rt_parser(factory.getRTParser())
    , rt_stream(host, Simulator::kRealtimePort)
    , rt_prod(rt_stream, *rt_parser)
    , rt_commander(factory.getCommander(rt_stream))
    , follower(makeFollower(kind, *rt_commander, localIp(host), reverse_port, factory.takesVersion3Programs(),
                            followerSettings(host, connect_back_timeout)))
    , clock(*follower)
    , action_server(clock, DEFAULT_JOINTS, limits, freshness, &pace)
    , rt_pace(pace)
    , rt_freshness(freshness)
    , rt_cons({ &rt_pace, &action_server, &rt_freshness })
    , rt_pl(rt_prod, rt_cons, "RTPacket", notifier)
    , state_parser(factory.getStateParser())
    , state_stream(host, Simulator::kSecondaryPort)
    , state_prod(state_stream, *state_parser)
    , state_pace(pace)
    , service_stopper({ &action_server, &probe }, ActivationMode::Never)
    , state_freshness(freshness)
    , state_cons({ &state_pace, &service_stopper, &state_freshness })
    , state_pl(state_prod, state_cons, "StatePacket", notifier)
  {
    rt_pl.run();
    state_pl.run();
    action_server.start();
  }
  // As the node shuts down: goals end while the robot can still be reached.
  ~TrajectorySlice()
  {
    action_server.shutdown();
  }

  QuietNotifier notifier;
  StateProbe probe;
  TrajectoryLimits limits;
  StreamFreshness freshness;
  ControllerPace pace;
  URFactory factory;
  std::unique_ptr<URParser<RTPacket>> rt_parser;
  URStream rt_stream;
  URProducer<RTPacket> rt_prod;
  std::unique_ptr<URCommander> rt_commander;
  std::unique_ptr<ActionTrajectoryFollowerInterface> follower;
  StopClock clock;
  ActionServer action_server;
  RTPaceReader rt_pace;
  RealtimeFreshnessRecorder rt_freshness;
  MultiConsumer<RTPacket> rt_cons;
  Pipeline<RTPacket> rt_pl;
  std::unique_ptr<URParser<StatePacket>> state_parser;
  URStream state_stream;
  URProducer<StatePacket> state_prod;
  StatePaceReader state_pace;
  ServiceStopper service_stopper;
  StateFreshnessRecorder state_freshness;
  MultiConsumer<StatePacket> state_cons;
  Pipeline<StatePacket> state_pl;
};

SimulatorOptions simOptions(const std::string& version)
{
  SimulatorOptions options;
  options.version = version;
  return options;
}

// The controller's joints in goal order: a goal names them shuffled.
const std::vector<size_t> SHUFFLE = { 4, 0, 2, 5, 1, 3 };

::testing::AssertionResult programLetGo(Simulator& sim, std::chrono::seconds timeout)
{
  return waitFor([&] { return sim.programLetGo(); }, "the robot program to let the goal go", timeout);
}

struct Setup
{
  Kind kind;
  std::string version;  // of the simulated controller
};

class TrajectoryE2E : public ::testing::TestWithParam<Setup>
{
protected:
  TrajectoryE2E() : sim(simOptions(GetParam().version))
  {
  }

  Kind kind() const
  {
    return GetParam().kind;
  }

  void SetUp() override
  {
    build();
  }

  void TearDown() override
  {
    clients.clear();
    slice.reset();
  }

  void build(double connect_back_timeout = 3.0, const TrajectoryLimits& limits = slowMachineLimits())
  {
    slice.reset();
    slice = std::make_unique<TrajectorySlice>(sim.address(), kind(), tessera_test::freePort(), connect_back_timeout,
                                              limits);
    ASSERT_TRUE(waitFor([&] { return slice->probe.state() == RobotState::Running; }, "the robot to run"));
    ASSERT_TRUE(waitFor(
        [&] {
          return slice->freshness.latest(StreamFreshness::Stream::Realtime).count > 0 &&
                 slice->freshness.latest(StreamFreshness::Stream::State).count > 0;
        },
        "both streams to deliver"));
    client = &newClient();
  }

  TrajectoryClient& newClient(const std::string& action = "follow_joint_trajectory")
  {
    clients.push_back(std::make_unique<TrajectoryClient>(action, false));
    EXPECT_TRUE(clients.back()->waitForServer(ros::Duration(10)));
    return *clients.back();
  }

  // A goal in shuffled joint order from controller-order points.
  control_msgs::FollowJointTrajectoryGoal shuffled(const std::vector<std::array<double, 6>>& positions,
                                                   const std::vector<std::array<double, 6>>& velocities,
                                                   const std::vector<double>& times)
  {
    return tessera_test::shuffledGoalOf(DEFAULT_JOINTS, SHUFFLE, positions, velocities, times);
  }

  static std::array<double, 6> offset(const SimJoints& base, double scale)
  {
    std::array<double, 6> q;
    for (size_t j = 0; j < 6; ++j)
      q[j] = base[j] + scale * 0.05 * (j + 1);
    return q;
  }

  // From where the arm is to a point `reach` away, over `seconds`.
  control_msgs::FollowJointTrajectoryGoal moveBy(double reach, double seconds)
  {
    SimJoints base = sim.targetPositions();
    std::array<double, 6> zero{};
    return shuffled({ offset(base, 0), offset(base, reach) }, { zero, zero }, { 0.0, seconds });
  }

  // A reverse connection the simulator dropped: lost, ended by the robot's
  // side (closed or reset), not timed out.
  void expectDropped(TrajectoryClient& c)
  {
    ASSERT_TRUE(c.waitForResult(ros::Duration(20))) << "the goal never ended";
    EXPECT_EQ(c.getState().state_, GoalState::ABORTED) << c.getState().toString() << ": " << c.getState().getText();
    ASSERT_TRUE(c.getResult());
    EXPECT_EQ(c.getResult()->error_code, -100);
    const std::string& text = c.getResult()->error_string;
    EXPECT_TRUE(text.rfind("Connection to robot was lost: the robot program closed it without saying why", 0) == 0 ||
                text.rfind("Connection to robot was lost: reset by the controller", 0) == 0)
        << text;
  }

  void expectEnd(TrajectoryClient& c, GoalState::StateEnum state, int code, const std::string& text)
  {
    ASSERT_TRUE(c.waitForResult(ros::Duration(20))) << "the goal never ended";
    EXPECT_EQ(c.getState().state_, state) << c.getState().toString() << ": " << c.getState().getText();
    ASSERT_TRUE(c.getResult());
    EXPECT_EQ(c.getResult()->error_code, code);
    EXPECT_EQ(c.getResult()->error_string, text);
  }

  // A short goal from where the arm is succeeds: the node still serves.
  void expectServing()
  {
    client->sendGoal(moveBy(0.1, 0.3));
    expectEnd(*client, GoalState::SUCCEEDED, 0, "");
  }

  // Waits until the robot program follows the goal sent after the last sim.clear().
  ::testing::AssertionResult following()
  {
    if (kind() == Kind::Servo)
      return waitFor([&] { return sim.setpoints().size() > 5; }, "setpoints to arrive");
    return waitFor([&] { return sim.waypointAnswers().size() >= 2; }, "waypoints to be served");
  }

  Simulator sim;
  std::unique_ptr<TrajectorySlice> slice;
  std::vector<std::unique_ptr<TrajectoryClient>> clients;
  TrajectoryClient* client = nullptr;
};

std::string setupName(const ::testing::TestParamInfo<Setup>& info)
{
  std::string version = info.param.version;
  std::replace(version.begin(), version.end(), '.', '_');
  return (info.param.kind == Kind::Servo ? "Servo_" : "LowBandwidth_") + version;
}
}  // namespace

TEST_P(TrajectoryE2E, ShuffledThreePointGoalEndsOnItsLastPoint)
{
  SimJoints base = sim.targetPositions();
  std::array<double, 6> q0 = offset(base, 0), q1 = offset(base, 1), q2 = offset(base, 2), zero{}, v1;
  for (size_t j = 0; j < 6; ++j)
    v1[j] = (q2[j] - q0[j]) / 1.0;  // the mean slope of the whole move
  sim.clear();

  client->sendGoal(shuffled({ q0, q1, q2 }, { zero, v1, zero }, { 0.0, 0.5, 1.0 }));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");

  // Success means the realtime stream showed the arm there, at rest.
  SimJoints reached = sim.jointPositions();
  for (size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(reached[j], q2[j], 0.011) << "joint " << j << " of the arm";
  if (kind() == Kind::Servo)
  {
    auto setpoints = sim.setpoints();
    ASSERT_FALSE(setpoints.empty());
    for (size_t j = 0; j < 6; ++j)
    {
      EXPECT_NEAR(setpoints.front().q[j], q0[j], 0.01) << "joint " << j << " starts at the first point";
      EXPECT_NEAR(setpoints.back().q[j], q2[j], 1e-6) << "joint " << j << " ends on the last point";
    }
    EXPECT_EQ(setpoints.back().keepalive, static_cast<int32_t>(setpoints.size())) << "numbered from 1, none lost";
  }
  else
  {
    auto answers = sim.waypointAnswers();
    ASSERT_GE(answers.size(), 4u) << "three waypoints and the sentinel";
    const auto& last = answers[2].values;
    ASSERT_EQ(last.size(), 14u);
    EXPECT_EQ(last[0], 2);
    for (size_t j = 0; j < 6; ++j)
      EXPECT_NEAR(last[1 + j], q2[j], 1e-5 * (1 + std::fabs(q2[j]))) << "joint " << j << " in controller order";
    EXPECT_DOUBLE_EQ(last[13], 1.0);
  }

  expectServing();
}

namespace
{
// The arm, as the controller reports it, and nothing commanded any more.
::testing::AssertionResult armAtRest(Simulator& sim)
{
  return waitFor(
      [&] {
        if (!sim.programLetGo())
          return false;
        for (double v : sim.jointVelocities())
          if (std::fabs(v) > 1e-6)
            return false;
        return true;
      },
      "the arm to come to rest", 10s);
}

control_msgs::JointTolerance pathTolerance(const std::string& joint, double position)
{
  control_msgs::JointTolerance t;
  t.name = joint;
  t.position = position;
  return t;
}
}  // namespace

namespace
{
// How far `q` is from the path at its nearest: the largest joint error at
// the time along the path that fits it best (1 ms apart, then finer).
double offPath(trajectory_path::Sampler& path, const SimJoints& q)
{
  auto error = [&](double t) {
    std::array<double, 6> p;
    path.at(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t)), p);
    double e = 0;
    for (size_t j = 0; j < 6; ++j)
      e = std::max(e, std::fabs(q[j] - p[j]));
    return e;
  };
  const double end = std::chrono::duration<double>(path.end()).count();
  double best_t = 0, best = error(0);
  for (double t = 0.001; t <= end + 1e-9; t += 0.001)
  {
    const double e = error(t);
    if (e < best)
    {
      best = e;
      best_t = t;
    }
  }
  for (double step = 0.0005; step > 1e-7; step /= 2)
    for (double t : { best_t - step, best_t + step })
    {
      const double e = error(std::clamp(t, 0.0, end));
      if (e < best)
      {
        best = e;
        best_t = std::clamp(t, 0.0, end);
      }
    }
  return best;
}
}  // namespace

// What the robot program makes of the goal, joint by joint, by name: every
// servoj target it gives lies on the goal's path (the servo program's
// decode of each setpoint; the low-bandwidth program's own interpolation of
// the waypoints, their positions and velocities taken in order). Velocities
// of their own sign and size at the middle point make every joint's path
// its own.
TEST_P(TrajectoryE2E, ArmIsCommandedAlongTheGoalsPathJointByJoint)
{
  const SimJoints base = sim.targetPositions();
  const std::array<double, 6> q0 = offset(base, 0), q1 = offset(base, 1), q2 = offset(base, 2), zero{};
  std::array<double, 6> v1;
  for (size_t j = 0; j < 6; ++j)
    v1[j] = (j % 2 == 0 ? 0.4 : -0.2) * static_cast<double>(j + 1) / 3;
  sim.clear();
  client->sendGoal(shuffled({ q0, q1, q2 }, { zero, v1, zero }, { 0.0, 0.6, 1.2 }));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");

  std::vector<TrajectoryPoint> points = { TrajectoryPoint(q0, zero, std::chrono::microseconds(0)),
                                          TrajectoryPoint(q1, v1, std::chrono::microseconds(600000)),
                                          TrajectoryPoint(q2, zero, std::chrono::microseconds(1200000)) };
  trajectory_path::Sampler path(points);
  const auto servos = sim.servos();
  ASSERT_GT(servos.size(), 100u) << "a servoj a period or so for 1.2 s";
  double worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < servos.size(); ++i)
  {
    const double e = offPath(path, servos[i].q);
    if (e > worst)
    {
      worst = e;
      worst_at = i;
    }
  }
  // The setpoints' millionths of a radian, the waypoints' six digits, and
  // the low-bandwidth program's hold at its start, where the encoders read
  // 6e-5 rad off the target at most.
  EXPECT_LT(worst, 1e-4) << "servoj " << worst_at << " of " << servos.size() << " is off the goal's path";
}

// A goal the node stops while the base moves at 1.5 rad/s, by each of the
// ways it decides to stop: the arm comes to rest on the goal's path at the
// node's 6 rad/s² (the servo follower slows its trajectory's clock to a
// stand; the low-bandwidth follower replaces its program by stopj(6)), within
// v²/(2a) of where it was, and a reaction's travel more.
TEST_P(TrajectoryE2E, StopAtSpeedRestsOnThePathWithinTheStoppingDistance)
{
  struct Case
  {
    const char* what;
    std::function<void()> stop;
    // Until the arm is at rest where the stop left it.
    std::function<::testing::AssertionResult()> stopped;
  };
  TrajectoryClient* next = nullptr;
  const Case cases[] = {
    { "cancel", [this] { client->cancelGoal(); },
      [this] {
        expectEnd(*client, GoalState::PREEMPTED, -100, "Goal cancelled by client");
        return armAtRest(sim);
      } },
    // The low-bandwidth follower is stopped for a newer goal, which begins
    // once the arm has stopped: its start is where the stop left the arm.
    // (The servo follower replaces the trajectory on the fly instead.)
    { "preemption",
      [&, this] {
        const SimJoints here = sim.targetPositions();
        std::array<double, 6> there{}, zero{};
        for (size_t j = 0; j < 6; ++j)
          there[j] = here[j];
        next->sendGoal(shuffled({ there }, { zero }, { 3.0 }));
      },
      [&, this] {
        expectEnd(*client, GoalState::PREEMPTED, -1, "Received another trajectory");
        return waitFor([&] { return next->getState() == GoalState::ACTIVE; }, "the next goal to begin");
      } },
    { "shutdown", [this] { slice->action_server.shutdown(); },
      [this] {
        expectEnd(*client, GoalState::ABORTED, -100, "The node is shutting down");
        return armAtRest(sim);
      } },
  };
  const double a = ReverseFollowerSettings().servoj.stop_acceleration;
  double sign = 1.0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    if (kind() == Kind::Servo && std::string(c.what) == "preemption")
      continue;
    ASSERT_TRUE(armAtRest(sim));
    next = &newClient();
    // +-3 rad on the base in 3 s: 1.5 rad/s at the middle.
    const SimJoints base = sim.targetPositions();
    std::array<double, 6> from{}, to{}, zero{};
    for (size_t j = 0; j < 6; ++j)
      from[j] = to[j] = base[j];
    to[0] += 3.0 * sign;
    to[1] += 0.3 * sign;
    sign = -sign;
    std::vector<TrajectoryPoint> points = { TrajectoryPoint(from, zero, std::chrono::microseconds(0)),
                                            TrajectoryPoint(to, zero, std::chrono::microseconds(3000000)) };
    trajectory_path::Sampler path(points);
    client->sendGoal(shuffled({ from, to }, { zero, zero }, { 0.0, 3.0 }));
    ASSERT_TRUE(following());
    ASSERT_TRUE(waitFor([&] { return std::fabs(sim.jointVelocities()[0]) >= 1.45; }, "the base at 1.45 rad/s", 5s));
    const double at = sim.targetPositions()[0];
    const double speed = std::fabs(sim.jointVelocities()[0]);
    c.stop();
    ASSERT_TRUE(c.stopped());

    const SimJoints rest = sim.targetPositions();
    const double travel = std::fabs(rest[0] - at);
    const double floor = speed * speed / (2 * a);
    std::printf("[ stop     ] %s, %s: %.3f rad at %.3f rad/s (v^2/2a %.3f rad)\n",
                kind() == Kind::Servo ? "servo" : "low-bandwidth", c.what, travel, speed, floor);
    // A reaction of up to 60 ms at that speed (a loaded machine, a sanitizer).
    EXPECT_LT(travel, floor + 0.06 * speed * tessera_test::kTimeScale) << "no gentler than the stop acceleration";
    EXPECT_LT(travel, 0.3 * tessera_test::kTimeScale);
    EXPECT_GT(travel, 0.5 * floor) << "braked far harder than the stop acceleration";
    EXPECT_LT(offPath(path, rest), 2e-3) << "the arm left the goal's path";
    if (std::string(c.what) == "preemption")
      expectEnd(*next, GoalState::SUCCEEDED, 0, "");
    if (std::string(c.what) == "shutdown")
      build();
  }
}

// The operator's speed slider and the reduced mode set the pace: the goal
// takes as much longer, the arm is commanded along its path at that share of
// its speed, a slider at 0 holds it with the goal active, and a change in the
// middle of the goal takes effect from then on.
TEST_P(TrajectoryE2E, SpeedSliderSetsThePace)
{
  struct Case
  {
    const char* what;
    double slider;     // from the start
    bool reduced;      // the reduced mode, from the start
    double seconds;    // the goal's duration
    double change_at;  // s after the start, the slider is set to `then` (0: not)
    double then;       //
    double hold;       // with `then` 0: how long the slider stays at 0 before it returns to 1
    double expected;   // s the goal takes
    double top_share;  // of the planned peak speed the stream may reach
  };
  const Case cases[] = {
    { "slider 0.5", 0.5, false, 2.0, 0, 0, 0, 4.0, 0.5 },
    { "slider 1.0", 1.0, false, 2.0, 0, 0, 0, 2.0, 1.0 },
    { "slider 0.25", 0.25, false, 1.0, 0, 0, 0, 4.0, 0.25 },
    { "reduced mode", 1.0, true, 1.0, 0, 0, 0, 2.0, 0.5 },
    // Its peak, at the middle, comes at half speed; at full speed, until a
    // quarter of the way, 0.75 of it.
    { "slider from 1 to 0.5 after 0.5 s", 1.0, false, 2.0, 0.5, 0.5, 0, 3.5, 0.75 },
    { "slider at 0 for 1 s", 1.0, false, 1.0, 0.3, 0.0, 1.0, 2.0, 1.0 },
  };
  double sign = 1.0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(armAtRest(sim));
    sim.setSpeedSlider(c.slider);
    sim.setReducedMode(c.reduced);
    ASSERT_TRUE(waitFor([&] { return std::fabs(slice->pace.scaling() - c.slider * (c.reduced ? 0.5 : 1.0)) < 1e-9; },
                        "the node to see the scaling"));
    const SimJoints base = sim.targetPositions();
    std::array<double, 6> from = offset(base, 0), to = offset(base, 4 * sign), zero{};
    sign = -sign;
    std::vector<TrajectoryPoint> points = { TrajectoryPoint(from, zero, std::chrono::microseconds(0)),
                                            TrajectoryPoint(to, zero,
                                                            std::chrono::microseconds(std::llround(c.seconds * 1e6))) };
    trajectory_path::Sampler path(points);
    const double planned_peak = 1.5 * 0.05 * 6 * 4 / c.seconds;  // the wrist 3's, the fastest joint
    sim.clear();
    const auto sent = Timeline::Clock::now();
    client->sendGoal(shuffled({ from, to }, { zero, zero }, { 0.0, c.seconds }));
    if (c.change_at > 0)
    {
      ASSERT_TRUE(following());
      std::this_thread::sleep_until(sent + std::chrono::duration<double>(c.change_at));
      sim.setSpeedSlider(c.then);
      if (c.then == 0.0)
      {
        ASSERT_TRUE(waitFor([&] { return std::fabs(sim.jointVelocities()[5]) < 1e-6; }, "the arm to stand"));
        std::this_thread::sleep_for(std::chrono::duration<double>(c.hold));
        EXPECT_EQ(client->getState(), GoalState::ACTIVE) << "a slider at 0 holds the goal";
        EXPECT_LT(std::fabs(sim.jointVelocities()[5]), 1e-6) << "and the arm";
        sim.setSpeedSlider(1.0);
      }
    }
    expectEnd(*client, GoalState::SUCCEEDED, 0, "");
    const double took = std::chrono::duration<double>(Timeline::Clock::now() - sent).count();
    std::printf("[ pace     ] %s, %s: %.3f s (%.1f s expected)\n", kind() == Kind::Servo ? "servo" : "low-bandwidth",
                c.what, took, c.expected);
    EXPECT_GT(took, c.expected * 0.95);
    EXPECT_LT(took, c.expected + (c.hold + 1.0) * tessera_test::kTimeScale);

    // The stream: every servoj target on the path, none faster than the
    // share of the planned speed (over 40 ms, past the servoj's own steps).
    const auto servos = sim.servos();
    ASSERT_GT(servos.size(), 20u);
    double fastest = 0, off = 0;
    for (size_t i = 0, k = 0; i < servos.size(); ++i)
    {
      off = std::max(off, offPath(path, servos[i].q));
      while (servos[i].t - servos[k].t > 0.04)
        ++k;
      if (k > 0 && servos[i].t - servos[k - 1].t > 0.0)
        fastest = std::max(fastest, std::fabs(servos[i].q[5] - servos[k - 1].q[5]) / (servos[i].t - servos[k - 1].t));
    }
    EXPECT_LT(off, 1e-4) << "a servoj target off the goal's path";
    EXPECT_LT(fastest, planned_peak * c.top_share * 1.1) << "planned " << planned_peak << " rad/s";
    EXPECT_GT(fastest, planned_peak * c.top_share * 0.8) << "planned " << planned_peak << " rad/s";
  }
  sim.setSpeedSlider(1.0);
  sim.setReducedMode(false);
}

// A goal a hair away and due almost at once (50 ms: its cubic peaks at
// 0.18 rad/s and 14.4 rad/s², within the base's limits; much sooner would be
// refused as beyond them): it succeeds only once the arm has been there at
// rest, and the arm stays there.
TEST_P(TrajectoryE2E, TinyQuickGoalEndsWithTheArmAtItsTarget)
{
  for (double lag : { 0.0, 0.05 })
  {
    SCOPED_TRACE("lag " + std::to_string(lag));
    ASSERT_TRUE(armAtRest(sim));
    sim.setArmLag(lag);
    const SimJoints base = sim.targetPositions();
    std::array<double, 6> from = offset(base, 0), to = from, zero{};
    to[0] += 0.006;
    client->sendGoal(shuffled({ from, to }, { zero, zero }, { 0.0, 0.05 }));
    expectEnd(*client, GoalState::SUCCEEDED, 0, "");
    const SimJoints at_end = sim.targetPositions();
    EXPECT_NEAR(at_end[0], to[0], 1e-3) << "where the goal ended";
    ASSERT_TRUE(armAtRest(sim));
    EXPECT_NEAR(sim.targetPositions()[0], to[0], 1e-3) << "where the arm came to rest";
    sim.setArmLag(0.0);
  }
}

// A controller that ends the program on a safety stop: its connection closes
// before the state stream shows the stop, and the goal is named after the
// stop all the same.
TEST_P(TrajectoryE2E, SafetyStopThatEndsTheProgramIsNamed)
{
  struct Case
  {
    const char* what;
    void (Simulator::*set)(bool);
  };
  sim.stopEndsProgram(true);
  for (const Case& c : { Case{ "protective stop", &Simulator::setProtectiveStop },
                         Case{ "emergency stop", &Simulator::setEmergencyStop } })
  {
    SCOPED_TRACE(c.what);
    for (int run = 0; run < 3; ++run)
    {
      sim.clear();
      client->sendGoal(moveBy(1, 10));
      ASSERT_TRUE(following());
      (sim.*c.set)(true);
      expectEnd(*client, GoalState::ABORTED, -100, std::string("Robot safety stop: ") + c.what);
      // The goal ends on the realtime data's stop; the state stream's, which
      // gates the next goal, comes up to a period later.
      ASSERT_TRUE(
          waitFor([&] { return slice->probe.state() != RobotState::Running; }, "the stop to reach every listener"));
      (sim.*c.set)(false);
      ASSERT_TRUE(waitFor([&] { return slice->probe.state() == RobotState::Running; }, "the robot to run again"));
    }
  }
  sim.stopEndsProgram(false);
  // Still a lost connection when no stop ended it.
  sim.clear();
  client->sendGoal(moveBy(1, 10));
  ASSERT_TRUE(following());
  ASSERT_TRUE(sim.dropReverseConnection());
  expectDropped(*client);
}

TEST_P(TrajectoryE2E, LostReverseConnectionAbortsTheGoal)
{
  sim.clear();
  client->sendGoal(moveBy(1, 10));
  ASSERT_TRUE(following());
  ASSERT_TRUE(sim.dropReverseConnection());
  expectDropped(*client);
  // Neither program runs on unobserved: the servo program brakes and ends
  // without its setpoints, the waypoint program (which may hold the rest of
  // the path) is replaced by a stop.
  EXPECT_TRUE(waitFor([&] { return !sim.programRunning(); }, "the program to end", std::chrono::milliseconds(1500)));
  expectServing();
}

// The elbow: a range of [1.4, 1.7] rad and two points at 1.68, the
// first declaring 3 rad/s, which the path between them overshoots to 2.12.
TEST_P(TrajectoryE2E, PathThatWouldLeaveAJointsRangeBetweenPointsIsRefused)
{
  const SimJoints base = sim.targetPositions();
  TrajectoryLimits limits = slowMachineLimits();
  limits.ranges[2] = { base[2] - 0.28, base[2] + 0.02 };
  build(3.0, limits);
  const std::array<double, 6> here = offset(base, 0), zero{};
  std::array<double, 6> elbow_speed{};
  elbow_speed[2] = 3.0;
  sim.clear();

  client->sendGoal(shuffled({ here, here }, { elbow_speed, zero }, { 0.0, 1.0 }));
  ASSERT_TRUE(client->waitForResult(ros::Duration(10))) << "the goal never ended";
  EXPECT_EQ(client->getState().state_, GoalState::REJECTED);
  ASSERT_TRUE(client->getResult());
  EXPECT_EQ(client->getResult()->error_code, control_msgs::FollowJointTrajectoryResult::INVALID_GOAL);
  const std::string& text = client->getResult()->error_string;
  char overshoot[128];
  std::snprintf(overshoot, sizeof(overshoot), "%.2f", base[2] + 0.444);
  EXPECT_EQ(text.rfind("Received a goal whose path takes joint elbow_joint to " + std::string(overshoot), 0), 0u)
      << text;
  EXPECT_NE(text.find(" rad between point 0 and point 1, outside ["), std::string::npos) << text;
  EXPECT_NE(text.find("] rad (joint_limits/elbow_joint/min_position, max_position)"), std::string::npos) << text;
  EXPECT_TRUE(sim.scripts(Simulator::kRealtimePort).empty()) << "no program reached the robot";

  expectServing();  // within the range
}

// The base up to its limit, π rad/s, and back to rest: taken, and the arm
// follows (the rounding of a path that ends at its limit is pinned in
// ArmLimitsTest).
TEST_P(TrajectoryE2E, GoalAtTheArmsSpeedLimitRuns)
{
  const SimJoints base = sim.targetPositions();
  const double T = 0.5;
  std::array<double, 6> q0 = offset(base, 0), q1 = q0, q2 = q0, zero{}, fastest{};
  // Half of π T per half: the velocity rises linearly to π and falls back.
  const double direction = q0[0] > 0 ? -1.0 : 1.0;
  q1[0] += direction * M_PI * T / 2;
  q2[0] += direction * M_PI * T;
  fastest[0] = direction * M_PI;
  sim.clear();
  client->sendGoal(shuffled({ q0, q1, q2 }, { zero, fastest, zero }, { 0.0, T, 2 * T }));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");
  EXPECT_NEAR(sim.jointPositions()[0], q2[0], 0.011);
}

// Points 4 µs apart: apart for both followers, to the microsecond.
TEST_P(TrajectoryE2E, PointsMicrosecondsApartRun)
{
  const SimJoints base = sim.targetPositions();
  const std::array<double, 6> q0 = offset(base, 0), q1 = offset(base, 1), q2 = offset(base, 2), zero{};
  sim.clear();
  client->sendGoal(shuffled({ q0, q1, q1, q2 }, { zero, zero, zero, zero }, { 0.0, 1.0, 1.000004, 2.0 }));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");
  const SimJoints reached = sim.jointPositions();
  for (size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(reached[j], q2[j], 0.011) << "joint " << j;
  if (kind() == Kind::LowBandwidth)
  {
    const auto answers = sim.waypointAnswers();
    ASSERT_GE(answers.size(), 5u) << "four waypoints and the sentinel";
    ASSERT_EQ(answers[2].values.size(), 14u);
    EXPECT_DOUBLE_EQ(answers[1].values[13], 1.0);
    EXPECT_DOUBLE_EQ(answers[2].values[13], 1.000004);
  }
  for (const auto& e : sim.events())
    EXPECT_EQ(e.what.find("error"), std::string::npos) << e.program << ": " << e.what;
}

TEST_P(TrajectoryE2E, ProgramThatNeverConnectsBackAbortsTheGoal)
{
  build(1.0);
  sim.ignorePrograms(true);
  LogCapture log;
  client->sendGoal(moveBy(0.1, 0.3));
  expectEnd(*client, GoalState::ABORTED, -100, "Robot connection could not be established");
  EXPECT_EQ(log.count(ros::console::levels::Error, "Failed to start trajectory follower!"), 1u);

  sim.ignorePrograms(false);
  expectServing();
}

TEST_P(TrajectoryE2E, ForeignPeerOnTheReversePortIsTurnedAway)
{
  std::string stranger_address = tessera_test::freeLoopbackAddress();
  while (stranger_address == sim.address())
    stranger_address = tessera_test::freeLoopbackAddress();
  // Find the reverse port from the uploaded program's own connection.
  LogCapture log;
  client->sendGoal(moveBy(0.1, 0.3));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");
  int reverse_port = 0;
  for (const auto& e : sim.events())
  {
    auto at = e.what.find("connected to ");
    if (at != std::string::npos)
      reverse_port = std::stoi(e.what.substr(e.what.find(':', at) + 1));
  }
  ASSERT_GT(reverse_port, 0);

  tessera_test::RobotEnd stranger(reverse_port, stranger_address);
  ASSERT_TRUE(stranger.connected());
  client->sendGoal(moveBy(0.1, 0.3));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");
  EXPECT_TRUE(stranger.closedByServer());
  EXPECT_EQ(log.count(ros::console::levels::Warn, "Refused a reverse connection from " + stranger_address + ":" +
                                                      std::to_string(stranger.localPort()) +
                                                      ": it is not the robot at '" + sim.address() + "'"),
            1u);
}

TEST_P(TrajectoryE2E, SafetyStopAbortsTheGoal)
{
  struct Case
  {
    const char* what;
    void (Simulator::*set)(bool);
  };
  for (const Case& c : { Case{ "protective stop", &Simulator::setProtectiveStop },
                         Case{ "emergency stop", &Simulator::setEmergencyStop } })
  {
    SCOPED_TRACE(c.what);
    sim.clear();
    client->sendGoal(moveBy(1, 10));
    ASSERT_TRUE(following());
    (sim.*c.set)(true);
    expectEnd(*client, GoalState::ABORTED, -100, std::string("Robot safety stop: ") + c.what);
    EXPECT_EQ(client->getState().getText(), std::string("Robot safety stop: ") + c.what);

    // Every listener has heard of the stop (the action server first) before
    // it is released, and of the release before the next goal.
    ASSERT_TRUE(
        waitFor([&] { return slice->probe.state() != RobotState::Running; }, "the stop to reach every listener"));
    (sim.*c.set)(false);
    ASSERT_TRUE(waitFor([&] { return slice->probe.state() == RobotState::Running; }, "the robot to run again"));
    expectServing();
  }
}

TEST_P(TrajectoryE2E, NewGoalPreemptsTheRunningOne)
{
  Timeline first, second;
  TrajectoryClient& other = newClient();
  sim.clear();
  tessera_test::sendTimed(*client, moveBy(1, 10), first);
  ASSERT_TRUE(following());

  SimJoints base = sim.targetPositions();
  std::array<double, 6> zero{};
  // The second starts 0.5 s on from now, from the first's desired state then.
  auto goal = shuffled({ offset(base, -1) }, { zero }, { 0.5 });
  tessera_test::sendTimed(other, goal, second);
  expectEnd(*client, GoalState::PREEMPTED, -1, "Received another trajectory");
  expectEnd(other, GoalState::SUCCEEDED, 0, "");
  ASSERT_TRUE(second.isActive());
  std::lock_guard<std::mutex> lock(second.mutex);
  if (kind() == Kind::Servo)
    EXPECT_GT(slice->clock.firstStop(), second.active) << "the follower ran on across the replacement";
  else
    EXPECT_GE(second.active - slice->clock.firstStop(), 250ms) << "accepted 250 ms after the first stopped";
}

// The desired state of a running goal now, from its latest feedback.
struct DesiredState
{
  std::mutex mutex;
  std::array<double, 6> positions{};
  bool has = false;
};

// A second goal sent 1 s into a 3 s goal, beginning where the first's
// desired state is: the servo program runs on across the switch (no new
// upload, no brake, no gap in the stream longer than two servo periods), the
// first ends PREEMPTED and the second succeeds. A replacement that starts
// far from the desired state is refused and leaves the first running.
TEST_P(TrajectoryE2E, ReplacementAtTheDesiredStateRunsOnWithoutAStop)
{
  if (kind() != Kind::Servo)
    GTEST_SKIP() << "the low-bandwidth follower restarts for a replacement";
  sim.clear();
  const SimJoints base = sim.targetPositions();
  std::array<double, 6> zero{};
  DesiredState desired;
  client->sendGoal(shuffled({ offset(base, 0), offset(base, 2) }, { zero, zero }, { 0.0, 3.0 }),
                   TrajectoryClient::SimpleDoneCallback(), TrajectoryClient::SimpleActiveCallback(),
                   [&](const control_msgs::FollowJointTrajectoryFeedbackConstPtr& feedback) {
                     std::lock_guard<std::mutex> lock(desired.mutex);
                     for (size_t g = 0; g < 6; ++g)
                       desired.positions[SHUFFLE[g]] = feedback->desired.positions[g];
                     desired.has = true;
                   });
  ASSERT_TRUE(following());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(desired.mutex);
        return desired.has;
      },
      "feedback"));
  std::array<double, 6> from;
  {
    std::lock_guard<std::mutex> lock(desired.mutex);
    from = desired.positions;
  }

  // Far: 0.05 rad off on the base, five times the start tolerance.
  TrajectoryClient& far = newClient();
  std::array<double, 6> off = from;
  off[0] += 0.05;
  far.sendGoal(shuffled({ off, offset(base, 1) }, { zero, zero }, { 0.0, 1.0 }));
  ASSERT_TRUE(far.waitForResult(ros::Duration(10)));
  EXPECT_EQ(far.getState().state_, GoalState::REJECTED);
  EXPECT_EQ(far.getResult()->error_code, control_msgs::FollowJointTrajectoryResult::INVALID_GOAL);
  EXPECT_NE(far.getResult()->error_string.find("desired position in the running trajectory"), std::string::npos)
      << far.getResult()->error_string;
  EXPECT_EQ(client->getState().state_, GoalState::ACTIVE) << "the running goal goes on";

  // Near: the desired state of a moment ago, within the start tolerance.
  TrajectoryClient& near = newClient();
  {
    std::lock_guard<std::mutex> lock(desired.mutex);
    from = desired.positions;
  }
  const double switched = Simulator::now();
  near.sendGoal(shuffled({ from, offset(base, 1) }, { zero, zero }, { 0.0, 1.5 }));
  expectEnd(*client, GoalState::PREEMPTED, -1, "Received another trajectory");
  expectEnd(near, GoalState::SUCCEEDED, 0, "");

  // The program brakes once the second has ended and its connection goes,
  // at its last point, 1.5 s on: never around the switch.
  for (const tessera_test::SimBrake& b : sim.brakes())
    EXPECT_FALSE(b.t > switched - 1.2 && b.t < switched + 1.0) << "the program braked at " << b.t - switched << " s";
  size_t started = 0;
  for (const tessera_test::SimEvent& e : sim.events())
    started += e.what == "started" ? 1 : 0;
  EXPECT_EQ(started, 1u) << "one program for both goals";
  const std::vector<tessera_test::SimSetpoint> setpoints = sim.setpoints();
  const double servo_period = ReverseFollowerSettings().servoj.time;
  double widest = 0.0;
  for (size_t i = 1; i < setpoints.size(); ++i)
    if (setpoints[i].t > switched - 0.2 && setpoints[i].t < switched + 0.5)
      widest = std::max(widest, setpoints[i].t - setpoints[i - 1].t);
  EXPECT_LT(widest, 2 * servo_period * tessera_test::kTimeScale) << "a gap in the stream across the switch";
  // The program takes only a setpoint numbered above the last it took: one
  // count over both trajectories, or it would brake at the switch.
  for (size_t i = 1; i < setpoints.size(); ++i)
  {
    if (setpoints[i].keepalive > 0)
    {
      ASSERT_GT(setpoints[i].keepalive, setpoints[i - 1].keepalive)
          << "setpoint " << i << " at " << setpoints[i].t - switched << " s";
    }
  }
}

// A trajectory's stamp says when it begins: one stamped 1 s ahead holds the
// arm until then; one stamped 1 s ago has its first second dropped, and one
// whose every point is over is refused.
TEST_P(TrajectoryE2E, StampsInTheFutureWaitAndInThePastDropWhatIsOver)
{
  std::array<double, 6> zero{};
  {
    SCOPED_TRACE("future");
    const SimJoints base = sim.targetPositions();
    auto goal = shuffled({ offset(base, 0), offset(base, 1) }, { zero, zero }, { 0.0, 0.5 });
    goal.trajectory.header.stamp = ros::Time::now() + ros::Duration(1.0);
    Timeline times;
    const auto sent = Timeline::Clock::now();
    tessera_test::sendTimed(*client, goal, times);
    ASSERT_TRUE(waitFor([&] { return times.isActive(); }, "the goal to be accepted"));
    std::this_thread::sleep_for(500ms);
    EXPECT_NEAR(sim.targetPositions()[5], base[5], 1e-4) << "the arm moved before the stamp";
    expectEnd(*client, GoalState::SUCCEEDED, 0, "");
    std::lock_guard<std::mutex> lock(times.mutex);
    EXPECT_GE(times.done - sent, 1500ms) << "the stamp, then the trajectory's 0.5 s";
  }
  ASSERT_TRUE(armAtRest(sim));
  {
    SCOPED_TRACE("past");
    const SimJoints base = sim.targetPositions();
    auto goal = shuffled({ offset(base, 0), offset(base, 1) }, { zero, zero }, { 0.0, 2.0 });
    goal.trajectory.header.stamp = ros::Time::now() - ros::Duration(1.0);
    Timeline times;
    const auto sent = Timeline::Clock::now();
    tessera_test::sendTimed(*client, goal, times);
    expectEnd(*client, GoalState::SUCCEEDED, 0, "");
    std::lock_guard<std::mutex> lock(times.mutex);
    EXPECT_LT(times.done - sent, 2000ms) << "the whole trajectory ran, not its last second";
  }
  {
    SCOPED_TRACE("all over");
    const SimJoints base = sim.targetPositions();
    auto goal = shuffled({ offset(base, 0), offset(base, 1) }, { zero, zero }, { 0.0, 2.0 });
    goal.trajectory.header.stamp = ros::Time::now() - ros::Duration(5.0);
    client->sendGoal(goal);
    ASSERT_TRUE(client->waitForResult(ros::Duration(10)));
    EXPECT_EQ(client->getState().state_, GoalState::REJECTED);
    EXPECT_EQ(client->getResult()->error_code, control_msgs::FollowJointTrajectoryResult::INVALID_GOAL);
    EXPECT_EQ(client->getResult()->error_string.rfind("Received a goal stamped 5.", 0), 0u)
        << client->getResult()->error_string;
  }
}

// An empty trajectory while a goal runs fast: the arm stops along the path
// at the node's stop, the running goal ends replaced, the empty one succeeds.
TEST_P(TrajectoryE2E, EmptyTrajectoryStopsTheArmWhereItIs)
{
  const SimJoints base = sim.targetPositions();
  std::array<double, 6> zero{};
  client->sendGoal(shuffled({ offset(base, 0), offset(base, 10) }, { zero, zero }, { 0.0, 3.0 }));
  ASSERT_TRUE(following());
  ASSERT_TRUE(waitFor([&] { return std::fabs(sim.jointVelocities()[5]) > 0.3; }, "the arm under way", 5s));
  TrajectoryClient& stopper = newClient();
  stopper.sendGoal(control_msgs::FollowJointTrajectoryGoal());
  expectEnd(*client, GoalState::PREEMPTED, -1, "Received another trajectory");
  expectEnd(stopper, GoalState::SUCCEEDED, 0, "");
  ASSERT_TRUE(armAtRest(sim));
  EXPECT_GT(std::fabs(sim.targetPositions()[5] - offset(base, 10)[5]), 1.0) << "stopped well short of the end";
  EXPECT_GT(std::fabs(sim.targetPositions()[5] - base[5]), 0.01) << "stopped after it had moved";
}

// The latest corvid/trajectory/state message, and how many came.
struct StateRecord
{
  std::mutex mutex;
  control_msgs::JointTrajectoryControllerState latest;
  size_t count = 0;
};

// joint_trajectory_controller's topics: the state at its rate between goals
// (desired where the arm is) and while one runs (desired as query_state and
// the goal's feedback give it), and a stream on the command topic of one
// point 0.1 s ahead, 50 times a second, drives the arm to its target.
TEST_P(TrajectoryE2E, CommandStreamStateAndQueryState)
{
  ros::NodeHandle nh;
  StateRecord record;
  ros::Subscriber sub = nh.subscribe<control_msgs::JointTrajectoryControllerState>(
      "corvid/trajectory/state", 10, [&](const control_msgs::JointTrajectoryControllerStateConstPtr& msg) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.latest = *msg;
        ++record.count;
      });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.count;
  };
  ASSERT_TRUE(waitFor([&] { return count() >= 5; }, "the state between goals"));
  const size_t before = count();
  std::this_thread::sleep_for(1s);
  const size_t in_a_second = count() - before;
  EXPECT_GE(in_a_second, 10u) << "50 Hz by default";
  EXPECT_LE(in_a_second, 60u) << "50 Hz by default";
  const SimJoints base = sim.jointPositions();
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.latest.joint_names, DEFAULT_JOINTS);
    ASSERT_EQ(record.latest.desired.positions.size(), 6u);
    for (size_t j = 0; j < 6; ++j)
    {
      EXPECT_NEAR(record.latest.actual.positions[j], base[j], 1e-3) << "joint " << j;
      EXPECT_NEAR(record.latest.error.positions[j],
                  record.latest.desired.positions[j] - record.latest.actual.positions[j], 1e-12);
    }
  }

  // query_state while a goal runs: the desired state, as the feedback has it.
  // The goal goes to the action beside the topics, where MoveIt finds a
  // joint_trajectory_controller's.
  ros::ServiceClient query = nh.serviceClient<control_msgs::QueryTrajectoryState>("corvid/trajectory/query_state");
  ASSERT_TRUE(query.waitForExistence(ros::Duration(10)));
  control_msgs::FollowJointTrajectoryFeedback feedback;
  std::mutex feedback_mutex;
  std::array<double, 6> zero{};
  const SimJoints start = sim.targetPositions();
  TrajectoryClient& beside = newClient("corvid/trajectory/follow_joint_trajectory");
  beside.sendGoal(shuffled({ offset(start, 0), offset(start, 1) }, { zero, zero }, { 0.0, 2.0 }),
                  TrajectoryClient::SimpleDoneCallback(), TrajectoryClient::SimpleActiveCallback(),
                  [&](const control_msgs::FollowJointTrajectoryFeedbackConstPtr& f) {
                    std::lock_guard<std::mutex> lock(feedback_mutex);
                    feedback = *f;
                  });
  ASSERT_TRUE(following());
  std::this_thread::sleep_for(500ms);
  control_msgs::QueryTrajectoryState srv;
  srv.request.time = ros::Time::now();
  ASSERT_TRUE(query.call(srv));
  ASSERT_EQ(srv.response.name, DEFAULT_JOINTS);
  {
    std::lock_guard<std::mutex> lock(feedback_mutex);
    for (size_t g = 0; g < 6; ++g)
      // The feedback is at most a few periods old: the joints move at
      // 0.04 rad/s at most.
      EXPECT_NEAR(srv.response.position[SHUFFLE[g]], feedback.desired.positions[g], 0.01) << "joint " << g;
  }
  expectEnd(beside, GoalState::SUCCEEDED, 0, "");

  // The command topic: one point 0.1 s ahead, at 50 Hz, 0.1 rad on the base.
  // The low-bandwidth follower restarts its program for each replacement,
  // longer than a message's period, so most messages are superseded while
  // they wait: said once, not for each.
  LogCapture log;
  ros::Publisher command = nh.advertise<trajectory_msgs::JointTrajectory>("corvid/trajectory/command", 1);
  ASSERT_TRUE(waitFor([&] { return command.getNumSubscribers() > 0; }, "the command topic"));
  const SimJoints here = sim.targetPositions();
  std::array<double, 6> target;
  for (size_t j = 0; j < 6; ++j)
    target[j] = here[j];
  target[0] += 0.1;
  for (int i = 1; i <= 50; ++i)
  {
    std::array<double, 6> step = target;
    step[0] = here[0] + 0.1 * i / 50.0;
    trajectory_msgs::JointTrajectory msg = shuffled({ step }, { zero }, { 0.1 }).trajectory;
    command.publish(msg);
    std::this_thread::sleep_for(20ms);
  }
  if (kind() == Kind::Servo)
  {
    EXPECT_TRUE(waitFor([&] { return std::fabs(sim.targetPositions()[0] - target[0]) < 1e-3; },
                        "the arm at the stream's last point"));
  }
  ASSERT_TRUE(armAtRest(sim));
  // Superseded while waiting: said once. The low-bandwidth follower's
  // restarts leave the arm at rest behind the stream, so its later points,
  // 0.1 s ahead, are refused as too steep: one line for the one cause.
  EXPECT_LE(log.countContaining("(a newer goal came while it waited"), 1u);
  EXPECT_EQ(log.count(ros::console::levels::Warn, "Goal error: Received another trajectory"), 0u);
  EXPECT_LE(log.countContaining("on corvid/trajectory/command refused"), kind() == Kind::Servo ? 0u : 1u);
  if (kind() != Kind::Servo)
    return;
  std::lock_guard<std::mutex> lock(record.mutex);
  EXPECT_NEAR(record.latest.desired.positions[0], target[0], 1e-6) << "held where the last trajectory ended";
}

TEST_P(TrajectoryE2E, CancelStopsTheFollowerBeforeItIsReported)
{
  Timeline times;
  sim.clear();
  const std::array<double, 6> end = offset(sim.targetPositions(), 1);
  tessera_test::sendTimed(*client, moveBy(1, 10), times);
  ASSERT_TRUE(following());
  client->cancelGoal();
  expectEnd(*client, GoalState::PREEMPTED, -100, "Goal cancelled by client");
  {
    std::lock_guard<std::mutex> lock(times.mutex);
    EXPECT_LT(slice->clock.firstStop(), times.done);
  }
  // The program lets go, its arm brought to a stop short of the goal's end.
  ASSERT_TRUE(programLetGo(sim, 5s));
  EXPECT_GT(std::fabs(end[5] - sim.targetPositions()[5]), 0.1);
  expectServing();
}

namespace
{
// What a refused goal's error string must read: all of it, or its beginning
// and its end where it carries a measured value.
struct Refusal
{
  const char* what;
  control_msgs::FollowJointTrajectoryGoal goal;
  int code;
  std::string starts;
  std::string ends;
};
}  // namespace

// Goals that would jump, run away or end far off, as users have sent them:
// each refused before anything reaches the robot.
TEST_P(TrajectoryE2E, GoalsThatWouldMoveTheArmUnsafelyAreRefused)
{
  const SimJoints base = sim.targetPositions();
  const std::array<double, 6> zero{}, here = offset(base, 0);
  auto plus = [&](double d) {
    std::array<double, 6> q = here;
    for (double& v : q)
      v += d;
    return q;
  };
  auto withFirst = [&](double first) {
    std::array<double, 6> q = here;
    q[0] = first;
    return q;
  };
  using Result = control_msgs::FollowJointTrajectoryResult;
  std::vector<Refusal> cases = {
    { "equal times", shuffled({ here, plus(0.1), plus(-0.5) }, { zero, zero, zero }, { 0.0, 1.0, 1.0 }),
      Result::INVALID_GOAL,
      "Received a goal whose times do not increase: point 2 at 1.000000 s is not after point 1 "
      "at 1.000000 s",
      "" },
    { "decreasing times",
      shuffled({ here, plus(0.1), here, plus(0.1) }, { zero, zero, zero, zero }, { 0.0, 2.0, 1.0, 3.0 }),
      Result::INVALID_GOAL,
      "Received a goal whose times do not increase: point 2 at 1.000000 s is not after point 1 "
      "at 2.000000 s",
      "" },
    { "a negative first time", shuffled({ plus(0.1), here }, { zero, zero }, { -0.5, 1.0 }), Result::INVALID_GOAL,
      "Received a goal with a negative time_from_start: point 0 at -0.500000 s", "" },
    { "1 rad in 0.1 s with zero velocities", shuffled({ here, plus(1.0) }, { zero, zero }, { 0.0, 0.1 }),
      Result::INVALID_GOAL,
      "Received a goal whose path moves joint shoulder_pan_joint at up to 15 rad/s between point 0 and point 1, "
      "faster than joint_limits/shoulder_pan_joint/max_velocity 3.141593",
      "" },
    // The arm's base turns at π rad/s at most.
    { "6 rad/s on the base: 4 rad in 1 s",
      shuffled({ here, withFirst(here[0] + (here[0] > 0 ? -4 : 4)) }, { zero, zero }, { 0.0, 1.0 }),
      Result::INVALID_GOAL,
      "Received a goal whose path moves joint shoulder_pan_joint at up to 6 rad/s between point 0 and point 1, "
      "faster than joint_limits/shoulder_pan_joint/max_velocity 3.141593",
      "" },
    { "one point far away in 10 ms", shuffled({ zero }, { zero }, { 0.01 }), Result::INVALID_GOAL,
      "Received a goal whose path moves joint shoulder_pan_joint at up to ",
      " rad/s between the current position and point 0, faster than joint_limits/shoulder_pan_joint/max_velocity "
      "3.141593" },
    { "a first point at time 0 away from the arm", shuffled({ plus(0.37), here }, { zero, zero }, { 0.0, 1.0 }),
      Result::INVALID_GOAL, "Received a goal whose first point, at time 0, is 0.3",
      " rad from joint shoulder_pan_joint's current position (start tolerance 0.01 rad): give the first point a "
      "later time" },
    { "+1000 rad", shuffled({ here, withFirst(1000) }, { zero, zero }, { 0.0, 1.0 }), Result::INVALID_GOAL,
      "Received a goal with a position outside the range of joint shoulder_pan_joint: point 1 at 1000 rad, allowed "
      "[-6.283185, 6.283185] rad (joint_limits/shoulder_pan_joint/min_position, max_position)",
      "" },
    { "1e12 rad", shuffled({ here, withFirst(1e12) }, { zero, zero }, { 0.0, 1.0 }), Result::INVALID_GOAL,
      "Received a goal with a position outside the range of joint shoulder_pan_joint: point 1 at 1e+12 rad, allowed "
      "[-6.283185, 6.283185] rad (joint_limits/shoulder_pan_joint/min_position, max_position)",
      "" },
  };
  auto nan_acceleration = shuffled({ here, plus(0.1) }, { zero, zero }, { 0.0, 1.0 });
  nan_acceleration.trajectory.points[1].accelerations.assign(6, 0.0);
  nan_acceleration.trajectory.points[1].accelerations[2] = std::nan("");  // SHUFFLE[2]: the elbow
  cases.push_back({ "an acceleration not a number", nan_acceleration, Result::INVALID_GOAL,
                    "Received a goal with infinities or NaNs in accelerations: point 1, joint elbow_joint is nan",
                    "" });
  auto short_accelerations = shuffled({ here, plus(0.1) }, { zero, zero }, { 0.0, 1.0 });
  short_accelerations.trajectory.points[1].accelerations.assign(5, 0.0);
  cases.push_back({ "five accelerations", short_accelerations, Result::INVALID_GOAL,
                    "Received a goal with an invalid number of accelerations: point 1 has 5, allowed: none or 6, one "
                    "per joint",
                    "" });
  auto unknown_tolerance = moveBy(0.1, 1.0);
  control_msgs::JointTolerance elbow;
  elbow.name = "elbow";
  elbow.position = 0.1;
  unknown_tolerance.goal_tolerance.push_back(elbow);
  cases.push_back({ "a tolerance of no configured joint", unknown_tolerance, Result::INVALID_GOAL,
                    "Received a goal with a goal_tolerance for joint 'elbow', which is not one of the configured "
                    "joints",
                    "" });
  auto acceleration_tolerance = moveBy(0.1, 1.0);
  elbow.name = "elbow_joint";
  elbow.position = 0;
  elbow.acceleration = 1;
  acceleration_tolerance.path_tolerance.push_back(elbow);
  cases.push_back({ "an acceleration tolerance", acceleration_tolerance, Result::INVALID_GOAL,
                    "Received a goal with an acceleration tolerance in its path_tolerance for joint 'elbow_joint' (1), "
                    "which cannot be checked: use 0 or -1",
                    "" });
  auto negative_goal_time = moveBy(0.1, 1.0);
  negative_goal_time.goal_time_tolerance = ros::Duration(-1.0);
  char node_goal_time[32];
  std::snprintf(node_goal_time, sizeof(node_goal_time), "%.3f", slice->limits.goal_time_tolerance);
  cases.push_back({ "a negative goal time", negative_goal_time, Result::INVALID_GOAL,
                    "Received a goal with a negative goal_time_tolerance: -1.000000 s; allowed: 0 (the node's " +
                        std::string(node_goal_time) + " s) or more",
                    "" });

  sim.clear();
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    client->sendGoal(c.goal);
    ASSERT_TRUE(client->waitForResult(ros::Duration(10))) << "the goal never ended";
    EXPECT_EQ(client->getState().state_, GoalState::REJECTED) << client->getState().toString();
    ASSERT_TRUE(client->getResult());
    EXPECT_EQ(client->getResult()->error_code, c.code);
    const std::string& text = client->getResult()->error_string;
    if (c.ends.empty())
    {
      EXPECT_EQ(text, c.starts);
    }
    else
    {
      EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
      EXPECT_TRUE(text.size() >= c.ends.size() && text.compare(text.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
          << text;
    }
  }
  EXPECT_TRUE(sim.scripts(Simulator::kRealtimePort).empty()) << "no program reached the robot";
  EXPECT_TRUE(sim.setpoints().empty());
  EXPECT_TRUE(sim.waypointAnswers().empty());
  expectServing();
}

// A controller port that goes away: goals are refused while its data is
// old, and a goal that runs then is aborted and its robot program let go.
TEST_P(TrajectoryE2E, StaleStreamRefusesGoalsAndEndsTheRunningOne)
{
  struct Case
  {
    const char* what;
    int port;
    std::string text;
  };
  for (const Case& c :
       { Case{ "realtime", Simulator::kRealtimePort, "Robot state is stale: the latest realtime packet is " },
         Case{ "state", Simulator::kSecondaryPort,
               "Robot state is stale: the latest robot mode data of the state stream is " } })
  {
    SCOPED_TRACE(c.what);
    sim.clear();
    client->sendGoal(moveBy(0.5, 4));
    ASSERT_TRUE(following());
    // Back after the node's second reconnection attempt, 3 s on.
    sim.refusePort(c.port, 2.0);
    ASSERT_TRUE(client->waitForResult(ros::Duration(20))) << "the goal never ended";
    EXPECT_EQ(client->getState().state_, GoalState::ABORTED) << client->getState().toString();
    EXPECT_EQ(client->getResult()->error_code, ActionServer::OTHER_FAILURE);
    EXPECT_EQ(client->getResult()->error_string.rfind(c.text, 0), 0u) << client->getResult()->error_string;
    // Without the realtime port the low-bandwidth program cannot be replaced
    // by a stop: it finishes the segment it holds.
    if (kind() == Kind::Servo || c.port != Simulator::kRealtimePort)
    {
      EXPECT_TRUE(programLetGo(sim, 5s));
    }

    client->sendGoal(moveBy(0.1, 0.3));
    ASSERT_TRUE(client->waitForResult(ros::Duration(10)));
    EXPECT_EQ(client->getState().state_, GoalState::REJECTED) << client->getState().toString();
    EXPECT_EQ(client->getResult()->error_string.rfind(c.text, 0), 0u) << client->getResult()->error_string;

    const auto count = [&] {
      return slice->freshness
          .latest(c.port == Simulator::kRealtimePort ? StreamFreshness::Stream::Realtime :
                                                       StreamFreshness::Stream::State)
          .count;
    };
    const uint64_t before = count();
    ASSERT_TRUE(waitFor([&] { return count() > before + 2; }, "the stream back", 20s));
    ASSERT_TRUE(programLetGo(sim, 10s));
    expectServing();
  }
}

// An arm that stops on its way while its program runs on: the goal never
// succeeds; it ends on the goal tolerance after the trajectory's end, or on
// the path tolerance at once.
TEST_P(TrajectoryE2E, ArmThatStopsMidwayNeverSucceeds)
{
  struct Case
  {
    const char* what;
    bool path_tolerance;
    int code;
    std::string text;
  };
  using Result = control_msgs::FollowJointTrajectoryResult;
  for (const Case& c :
       { Case{ "goal tolerance", false, Result::GOAL_TOLERANCE_VIOLATED, "Goal tolerance violated " },
         Case{ "path tolerance", true, Result::PATH_TOLERANCE_VIOLATED, "Path tolerance violated at " } })
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(armAtRest(sim));
    sim.clear();
    auto goal = moveBy(0.5, 1.5);
    goal.goal_time_tolerance = ros::Duration(1.0);
    if (c.path_tolerance)
      for (const auto& name : DEFAULT_JOINTS)
        goal.path_tolerance.push_back(pathTolerance(name, 0.05));
    client->sendGoal(goal);
    ASSERT_TRUE(following());
    sim.stallArm(true);
    ASSERT_TRUE(client->waitForResult(ros::Duration(20))) << "the goal never ended";
    EXPECT_EQ(client->getState().state_, GoalState::ABORTED) << client->getState().toString();
    EXPECT_EQ(client->getResult()->error_code, c.code);
    EXPECT_EQ(client->getResult()->error_string.rfind(c.text, 0), 0u) << client->getResult()->error_string;
    EXPECT_TRUE(programLetGo(sim, 5s));
    sim.stallArm(false);
  }
  ASSERT_TRUE(armAtRest(sim));
  expectServing();
}

// An arm that carries out its commands late: the goal succeeds once the arm
// is there, at rest, within the goal time; not before, and not after it.
TEST_P(TrajectoryE2E, LaggingArmSucceedsOnlyOnceItHasArrived)
{
  struct Case
  {
    double lag;        // s
    double goal_time;  // s, the goal's own
    GoalState::StateEnum state;
  };
  // Where the arm may arrive, the goal time grows with a sanitizer build's
  // slowness (see slowMachineLimits); where it must not, it cannot.
  const double slow = tessera_test::kTimeScale;
  for (const Case& c : { Case{ 0.5, 1.0 * slow, GoalState::SUCCEEDED }, Case{ 1.6, 1.0, GoalState::ABORTED },
                         Case{ 1.6, 3.0 * slow, GoalState::SUCCEEDED } })
  {
    SCOPED_TRACE("lag " + std::to_string(c.lag) + " s, goal time " + std::to_string(c.goal_time) + " s");
    ASSERT_TRUE(armAtRest(sim));
    sim.setArmLag(c.lag);
    const double seconds = 1.0;
    auto goal = moveBy(0.3, seconds);
    goal.goal_time_tolerance = ros::Duration(c.goal_time);
    const auto& last = goal.trajectory.points.back();
    const auto sent = Timeline::Clock::now();
    client->sendGoal(goal);
    ASSERT_TRUE(client->waitForResult(ros::Duration(20))) << "the goal never ended";
    const auto ended = Timeline::Clock::now();
    const SimJoints at_end = sim.jointPositions();
    const SimJoints moving = sim.jointVelocities();
    EXPECT_EQ(client->getState().state_, c.state)
        << client->getState().toString() << ": " << client->getState().getText();
    if (c.state == GoalState::SUCCEEDED)
    {
      // At the trajectory's end the arm is half its lag behind, far from
      // the last point; it gets within the tolerance, at rest, a little
      // before the whole lag has passed.
      EXPECT_GE(std::chrono::duration<double>(ended - sent).count(), seconds + c.lag / 2) << "before the arm was there";
      for (size_t i = 0; i < 6; ++i)
      {
        const size_t j = SHUFFLE[i];
        EXPECT_NEAR(at_end[j], last.positions[i], 0.011) << "joint " << j << " when the goal ended";
        // (Read a moment after the packet that decided, on an arm that
        // still settles: near the stopped velocity, not at it.)
        EXPECT_LT(std::fabs(moving[j]), 0.1) << "joint " << j << " still moving when the goal ended";
      }
    }
    else
    {
      EXPECT_EQ(client->getResult()->error_code, control_msgs::FollowJointTrajectoryResult::GOAL_TOLERANCE_VIOLATED);
    }
    sim.setArmLag(0.0);
  }
  ASSERT_TRUE(armAtRest(sim));
  // An arm that lagged a moment ago may keep its target standing for part
  // of the next goal: that goal succeeds, and says so if it did.
  client->sendGoal(moveBy(0.1, 0.3));
  ASSERT_TRUE(client->waitForResult(ros::Duration(20))) << "the goal never ended";
  EXPECT_EQ(client->getState().state_, GoalState::SUCCEEDED) << client->getState().getText();
  const std::string& text = client->getResult()->error_string;
  EXPECT_TRUE(text.empty() ||
              text.rfind("Trajectory executed through a degraded stream: the controller's target stalled", 0) == 0)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Followers, TrajectoryE2E,
                         ::testing::Values(Setup{ Kind::Servo, "3.5" }, Setup{ Kind::LowBandwidth, "3.5" }), setupName);

namespace
{
using LowBandwidthE2E = TrajectoryE2E;
}  // namespace

// Sparse waypoints, what the low-bandwidth follower is for: segments longer
// than any read of the program's waits for the host.
TEST_P(LowBandwidthE2E, WaypointsSecondsApartRun)
{
  const SimJoints base = sim.targetPositions();
  std::vector<std::array<double, 6>> positions, velocities;
  std::vector<double> times;
  for (int k = 0; k < 6; ++k)
  {
    positions.push_back(offset(base, 0.4 * k));
    velocities.push_back({});
    times.push_back(3.0 * k);
  }
  sim.clear();
  client->sendGoal(shuffled(positions, velocities, times));
  ASSERT_TRUE(client->waitForResult(ros::Duration(40 * tessera_test::kTimeScale))) << "the goal never ended";
  EXPECT_EQ(client->getState().state_, GoalState::SUCCEEDED) << client->getState().getText();
  const SimJoints reached = sim.jointPositions();
  for (size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(reached[j], positions.back()[j], 0.011) << "joint " << j;
  for (const auto& m : sim.textMessages())
  {
    EXPECT_EQ(m.text.find("Quitting"), std::string::npos) << m.text;
    EXPECT_EQ(m.text.find("waiting too long"), std::string::npos) << m.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Followers, LowBandwidthE2E, ::testing::Values(Setup{ Kind::LowBandwidth, "3.5" }), setupName);

namespace
{
using EveryVersion = TrajectoryE2E;
}  // namespace

// The program as each controller generation gets it, and a goal run with it.
TEST_P(EveryVersion, ProgramFitsTheControllerAndRuns)
{
  sim.clear();
  expectServing();
  std::string program;
  for (const auto& text : sim.scriptTexts(Simulator::kRealtimePort))
    if (text.find("def ") != std::string::npos)
      program = text;
  const std::string major = GetParam().version.substr(0, GetParam().version.find('.'));
  if (kind() == Kind::Servo)
  {
    // 5.x takes 3.x's servoj.
    const std::string args = major == "1" ? "t=0.0080" : "t=0.0080, lookahead_time=0.0300, gain=300.0000";
    EXPECT_NE(program.find("servoj(q, " + args + ")\n"), std::string::npos) << program;
  }
  else
  {
    EXPECT_NE(program.find("def driveRobotLowBandwidthTrajectory():"), std::string::npos) << program;
  }
  EXPECT_EQ(program.find("{{"), std::string::npos) << program;
}

// A goal of one point at time 0: the arm is taken to it.
TEST_P(EveryVersion, SinglePointGoal)
{
  SimJoints base = sim.targetPositions();
  std::array<double, 6> target = offset(base, 0.02), zero{};
  client->sendGoal(shuffled({ target }, { zero }, { 0.0 }));
  expectEnd(*client, GoalState::SUCCEEDED, 0, "");
  SimJoints reached = sim.jointPositions();
  for (size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(reached[j], target[j], 0.011) << "joint " << j;
  for (const auto& e : sim.events())
    EXPECT_EQ(e.what.find("error"), std::string::npos) << e.program << ": " << e.what;
}

INSTANTIATE_TEST_SUITE_P(Versions, EveryVersion,
                         ::testing::Values(Setup{ Kind::Servo, "1.8" }, Setup{ Kind::Servo, "3.2" },
                                           Setup{ Kind::Servo, "5.1" }, Setup{ Kind::LowBandwidth, "3.2" },
                                           Setup{ Kind::LowBandwidth, "3.5" }, Setup{ Kind::LowBandwidth, "5.1" }),
                         setupName);
