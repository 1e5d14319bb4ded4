// The servo program the corvid node uploads, run by the simulator's
// interpreter, with this test as the host side of its connection: it
// connects back from the simulator's own address, executes the newest
// setpoint once per servoj period, rides out a few periods without one
// along the path, brakes with its stopj(1.0) when setpoints stop for longer
// and then ends, saying why, and ends on keep-alive 0. The arm it moves
// keeps to its joints' limits, and stalls or lags when a test asks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

using namespace sim_test;

namespace
{
using Q = std::vector<double>;

std::string setpoint(const Q& q, int32_t keepalive)
{
  std::string s;
  for (double x : q)
    s += be32(static_cast<int32_t>(x * 1000000));
  return s + be32(keepalive);
}

// CLOCK_MONOTONIC, the clock of the simulator's records.
double monotonicSeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double gap(const Q& a, const Q& b)
{
  double d = 0;
  for (size_t j = 0; j < 6; ++j)
    d = std::max(d, std::fabs(a[j] - b[j]));
  return d;
}

bool near(const Q& a, const Q& b, double tolerance)
{
  return gap(a, b) <= tolerance;
}

// A line of the simulator's brakes: the arm's step at which the program
// braked, with its positions and velocities then.
struct Brake
{
  double t = 0.0;
  Q q, qd;
};

::testing::AssertionResult parseBrake(const std::string& line, Brake& out)
{
  const Q v = numbersOf(line, 0);
  if (v.size() != 13)
    return ::testing::AssertionFailure() << "not a brake of 13 numbers: " << line;
  out = Brake{ v[0], Q(v.begin() + 1, v.begin() + 7), Q(v.begin() + 7, v.end()) };
  return ::testing::AssertionSuccess();
}

// The most any joint can cover from the brake to rest when braking slows the
// fastest joint at `a` rad/s² and the others in step with it (or on their
// own, sooner).
double brakingDistance(const Brake& b, size_t j, double a)
{
  double fastest = 0.0;
  for (double v : b.qd)
    fastest = std::max(fastest, std::fabs(v));
  return std::fabs(b.qd[j]) * fastest / (2 * a);
}

struct ServoCase
{
  const char* version;
  const char* servoj_args;  // as the node fills them in for that version
};

std::ostream& operator<<(std::ostream& out, const ServoCase& c)
{
  return out << c.version;
}

// A simulator that has run the servo program and connected back to `host`.
class ServoSession
{
public:
  explicit ServoSession(const ServoCase& c) : sim(c.version, { "--quiet" })
  {
    rt = connectTo(sim.address(), 30003);
    EXPECT_TRUE(sendAll(rt, servoProgram("127.0.0.1", host.port(), c.servoj_args)));
    conn = host.accept(std::chrono::seconds(5), &peer);
  }
  ~ServoSession()
  {
    close(conn);
    close(rt);
  }

  // Streams a move from `from` to `to` over `seconds`, a setpoint every 2 ms
  // like the node; `smooth` eases in and out (a cubic), else constant speed.
  // The last setpoint is `to` itself unless `cut_short`: then the arm is
  // still moving at full speed when the setpoints stop.
  void stream(const Q& from, const Q& to, double seconds, bool smooth, bool cut_short = false)
  {
    preferRealtime();
    // Every step of the path is sent, one per 2 ms: a test thread that a busy
    // machine holds back sends the path late, not a shorter one.
    const int steps = static_cast<int>(seconds / 0.002);
    for (int i = 0; i < steps; ++i)
    {
      double u = static_cast<double>(i) / steps;
      double s = smooth ? 3 * u * u - 2 * u * u * u : u;
      Q q(6);
      for (size_t j = 0; j < 6; ++j)
        q[j] = from[j] + (to[j] - from[j]) * s;
      ASSERT_TRUE(sendAll(conn, setpoint(q, ++number)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!cut_short)
    {
      ASSERT_TRUE(sendAll(conn, setpoint(to, ++number)));
    }
  }

  Q targets()
  {
    return sim.numbers("targets");
  }

  // The program has braked since the newest setpoint it got, as it does a
  // servoj period after the setpoints stop (a busy machine may have made it
  // brake on the way as well).
  bool brakedAfterTheLastSetpoint()
  {
    const auto setpoints = sim.lines("setpoints"), brakes = sim.lines("brakes");
    return !setpoints.empty() && !brakes.empty() && numbersOf(brakes.back(), 0)[0] >= numbersOf(setpoints.back(), 0)[0];
  }

  // Whether the program braked after `since` (CLOCK_MONOTONIC s) but before
  // the last setpoint: a busy machine held the setpoints back for a servoj
  // period, and the arm then comes to rest wherever that left it. Says so.
  bool brakedOnTheWay(double since)
  {
    const auto setpoints = sim.lines("setpoints");
    const double last = setpoints.empty() ? 0.0 : numbersOf(setpoints.back(), 0)[0];
    for (const auto& b : sim.lines("brakes"))
    {
      const double t = numbersOf(b, 0)[0];
      if (t >= since && t < last)
      {
        std::cout << "[ NOTE     ] the program braked on the way (a busy machine): the arm is not asked to reach "
                     "the last setpoint\n";
        return true;
      }
    }
    return false;
  }

  Sim sim;
  Listener host;
  int rt = -1;
  int conn = -1;
  std::string peer;
  // The host numbers its setpoints, 1 up; the program takes only newer ones.
  int32_t number = 0;
};

class ServoProgramTest : public ::testing::TestWithParam<ServoCase>
{
};

const Q kDelta = { 0.3, -0.2, 0.25, 0.1, -0.15, 0.2 };

Q plus(const Q& a, const Q& d, double k = 1.0)
{
  Q r(6);
  for (size_t j = 0; j < 6; ++j)
    r[j] = std::round((a[j] + k * d[j]) * 1e6) / 1e6;  // representable by a setpoint
  return r;
}
}  // namespace

TEST_P(ServoProgramTest, MovesToTheNewestSetpointThenBrakesAndEndsSayingWhy)
{
  ServoSession s(GetParam());
  ASSERT_GE(s.conn, 0) << "the program connects back";
  EXPECT_EQ(s.peer, s.sim.address()) << "from the simulator's own address";
  Q start = s.targets(), goal = plus(start, kDelta);
  s.stream(start, goal, 0.4, true);

  // When the setpoints stop, the program brakes the arm from the speed it
  // has. The arm follows the setpoints a servoj period or so behind: for a
  // trajectory that eases into its end it is then all but there and all but
  // still, and it stops within a fraction of a milliradian of the last
  // setpoint.
  EXPECT_TRUE(waitFor([&] { return !s.sim.lines("brakes").empty(); }, "a brake"));
  EXPECT_TRUE(waitFor([&] { return s.sim.numbers("velocities") == Q(6, 0.0); }, "the arm at rest"));
  if (!s.brakedOnTheWay(0.0))
  {
    Brake brake;
    ASSERT_TRUE(parseBrake(s.sim.lines("brakes").front(), brake));
    // The grace after the last setpoint goes on by the step of the period
    // before: some microradians at the end of a move that eases in, more when
    // a busy host sent its last setpoints late and at once.
    const auto sent = s.sim.lines("setpoints");
    double last_step = 0.0;
    for (size_t k = sent.size() > 5 ? sent.size() - 5 : 1; k < sent.size(); ++k)
      last_step = std::max(last_step, gap(numbersOf(sent[k - 1], 1), numbersOf(sent[k], 1)));
    EXPECT_LE(gap(brake.q, goal), 1e-3 + (kGracePeriods + 1) * last_step)
        << "the brake began next to the last setpoint, after the grace's steps of " << last_step << " rad";
    // From where it began, stopj(1.0) takes the arm no further than its
    // speed then allows: next to nothing after a move that eases in, more
    // when a busy machine held the last setpoints back and sent them at once.
    const Q rest = s.targets();
    for (size_t j = 0; j < 6; ++j)
      EXPECT_LE(std::fabs(rest[j] - brake.q[j]), brakingDistance(brake, j, 1.0) + 1e-6)
          << "joint " << j << " from " << brake.qd[j] << " rad/s";
  }

  auto setpoints = s.sim.lines("setpoints"), servos = s.sim.lines("servos");
  ASSERT_FALSE(setpoints.empty());
  const double last_t = numbersOf(setpoints.back(), 0)[0];

  EXPECT_EQ(numbersOf(setpoints.back(), 1),
            (Q{ goal[0], goal[1], goal[2], goal[3], goal[4], goal[5], static_cast<double>(s.number) }));
  EXPECT_LT(servos.size(), setpoints.size() / 2) << "one setpoint per 8 ms period runs, the older ones are skipped";
  size_t between = 0, while_streaming = 0;
  const double first_t = numbersOf(setpoints.front(), 0)[0];
  for (const auto& l : servos)
  {
    Q q = numbersOf(l, 1);
    between += q[0] > start[0] + 0.1 * kDelta[0] && q[0] < start[0] + 0.9 * kDelta[0];
    const double t = numbersOf(l, 0)[0];
    while_streaming += t >= first_t && t <= last_t;
  }
  // The 0.4 s of setpoints arrive over about 0.4 s, and the servo thread runs
  // once per 8 ms period meanwhile. Setpoints read in a burst, or a servo
  // thread held back, mean a busy machine: the program can then only take
  // what is newest when it runs.
  const double window = last_t - first_t;
  if (between == 0 && (window < 0.2 || while_streaming < window / 0.008 / 4))
    GTEST_SKIP() << "a busy machine: " << setpoints.size() << " setpoints arrived within " << window
                 << " s and the servo thread ran " << while_streaming << " times meanwhile";
  // Dozens on a calm machine; a busy one bunches the setpoints up, but a
  // program that goes to the last setpoint alone shows none at all.
  EXPECT_GE(between, 1u) << "the arm moved through the setpoints, it did not jump to the last";

  // A brake is the program's end: it says so on the connection and closes it.
  std::string line;
  EXPECT_TRUE(readLine(s.conn, line));
  EXPECT_EQ(line, "end: no setpoint for 32 ms, braked\n");
  EXPECT_TRUE(closedByPeer(s.conn));
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halt at"); }, "the program's end"));
}

// Setpoints the host numbers out of order: the program executes only one
// newer than the last it took, so a number that does not grow moves nothing.
TEST_P(ServoProgramTest, SetpointNotNewerThanTheLastTakenIsNotExecuted)
{
  ServoSession s(GetParam());
  ASSERT_GE(s.conn, 0);
  const Q start = s.targets(), goal = plus(start, kDelta, 0.01);
  s.stream(start, goal, 0.2, true);
  const size_t servos = s.sim.lines("servos").size();
  // Sent at once after the stream, within the grace: taken, it would send
  // the arm 0.3 rad away.
  ASSERT_TRUE(sendAll(s.conn, setpoint(plus(start, kDelta), s.number)));
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halt at"); }, "the program's end"));
  // The grace goes on by the stream's last step (some 15 µrad), three times.
  for (const auto& l : s.sim.lines("servos"))
    EXPECT_LE(gap(numbersOf(l, 1), start), gap(goal, start) + 1e-4) << "a stale setpoint ran: " << l;
  // The last period's, and the grace's on it.
  EXPECT_LE(s.sim.lines("servos").size(), servos + 1 + kGracePeriods);
  EXPECT_LE(gap(s.targets(), goal), 1e-3);
}

// The host goes away while the arm moves: the program's servo thread brakes
// it with the program's own stopj(1.0), all the way to rest, and the
// program ends: nothing is left running to follow a later setpoint.
TEST_P(ServoProgramTest, ClosedConnectionBrakesAtTheProgramsOwnDecelerationAndTheProgramEnds)
{
  ServoSession s(GetParam());
  ASSERT_GE(s.conn, 0);
  Q start = s.targets();
  // Constant speed: 0.3 rad in 0.6 s is 0.5 rad/s on the fastest joint.
  s.stream(start, plus(start, kDelta), 0.6, false, true);
  close(s.conn);
  s.conn = -1;

  EXPECT_TRUE(waitFor([&] { return !s.sim.lines("brakes").empty() && s.sim.numbers("velocities") == Q(6, 0.0); },
                      "the arm braked to rest"));
  if (s.brakedOnTheWay(0.0))
    GTEST_SKIP() << "the setpoints stalled for a servoj period before their end (a busy machine): the arm "
                    "braked while they came, and was slow when the connection closed";
  Brake brake;
  ASSERT_TRUE(parseBrake(s.sim.lines("brakes").back(), brake));
  const double speed = brake.qd[0];
  if (speed < 0.05)
    GTEST_SKIP() << "the arm moved at " << speed << " rad/s when the brake began: the last setpoints came late "
                 << "(a busy machine), and it had all but stopped on them";
  // From the speed it has, at 1 rad/s² on the fastest joint: v²/2 (0.125 rad
  // from 0.5 rad/s), not the few hundredths a stop at the joints' limits
  // would take.
  const Q rest = s.targets();
  EXPECT_NEAR(rest[0] - brake.q[0], speed * speed / 2, 0.002 + 0.02 * speed * speed) << "from " << speed << " rad/s";
  for (size_t j = 1; j < 6; ++j)
    EXPECT_NEAR((rest[j] - brake.q[j]) / (rest[0] - brake.q[0]), kDelta[j] / kDelta[0], 0.05) << "joint " << j;

  EXPECT_TRUE(
      waitFor([&] { return s.sim.ok("state").find("program_running=0") != std::string::npos; }, "the program to end"));
  EXPECT_TRUE(hasEvent(s.sim, "ended: halt at"));
}

// Setpoints taken during a protective stop move nothing; the brake when they
// stop ends the program, so none of them is carried out once the stop is
// released.
TEST_P(ServoProgramTest, ArmHoldsWhileProtectiveStoppedAndStaysAfter)
{
  ServoSession s(GetParam());
  ASSERT_GE(s.conn, 0);
  Q start = s.targets(), goal = plus(start, kDelta);
  s.sim.ok("pstop on");
  s.stream(start, goal, 0.2, true);
  EXPECT_TRUE(waitFor([&] { return s.brakedAfterTheLastSetpoint(); }, "the brake when the setpoints stop"));
  EXPECT_TRUE(near(s.targets(), start, 1e-12)) << "no motion while stopped";
  EXPECT_TRUE(closedByPeer(s.conn)) << "the program ended";
  s.sim.ok("pstop off");
  EXPECT_FALSE(waitFor([&] { return !near(s.targets(), start, 1e-12); }, "any motion", std::chrono::milliseconds(500)))
      << "the arm moved after the stop";
}

TEST_P(ServoProgramTest, StatementOnAnotherPortReplacesTheProgram)
{
  ServoSession s(GetParam());
  ASSERT_GE(s.conn, 0);
  int secondary = connectTo(s.sim.address(), 30002);
  ASSERT_TRUE(sendAll(secondary, "set_payload(1.00000)\n"));
  EXPECT_TRUE(closedByPeer(s.conn)) << "a statement sent on its own is a program of its own";
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halted: replaced by set_payload(1.00000)"); },
                      "the servo program replaced"));
  close(secondary);
}

TEST_P(ServoProgramTest, SecondaryProgramOnAnotherPortRunsBesideIt)
{
  for (const char* call : { "set_flag(3,True)", "set_tool_voltage(12)", "set_payload(1.00000)" })
  {
    SCOPED_TRACE(call);
    ServoSession s(GetParam());
    ASSERT_GE(s.conn, 0);
    int secondary = connectTo(s.sim.address(), 30002);
    ASSERT_TRUE(sendAll(secondary, std::string("sec io_fun():\n") + call + "\nend\n"));
    EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "secondary program done"); }, "the secondary program"));
    EXPECT_FALSE(closedByPeer(s.conn, std::chrono::milliseconds(300))) << "the servo program runs on";
    EXPECT_FALSE(hasEvent(s.sim, "replaced"));
    close(secondary);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ServoProgramTest,
                         ::testing::Values(ServoCase{ "1.8", "t=0.0080" },
                                           ServoCase{ "3.5", "t=0.0080, lookahead_time=0.0300, gain=300.0000" },
                                           ServoCase{ "5.1", "t=0.0080" }),
                         [](const ::testing::TestParamInfo<ServoCase>& info) {
                           std::string n = std::string("V") + info.param.version;
                           n[2] = '_';
                           return n;
                         });

TEST(ServoProgram, NotStartedWhileEmergencyStopped)
{
  Sim sim("3.5", { "--quiet", "--estop" });
  Listener host;
  int rt = connectTo(sim.address(), 30003);
  ASSERT_TRUE(sendAll(rt, servoProgramTo(host)));
  EXPECT_TRUE(waitFor([&] { return hasEvent(sim, "not started: robot is emergency stopped"); }, "the refusal"));
  EXPECT_LT(host.accept(std::chrono::milliseconds(300)), 0) << "nothing connects back";
  close(rt);
}

// A program that does not compile is refused with the place of its first
// error, and nothing of it runs; one that fails as it runs stops there.
TEST(ServoProgram, RefusedOrStoppedWithThePlaceOfTheError)
{
  Sim sim("3.5", { "--quiet" });
  Listener host;
  int rt = connectTo(sim.address(), 30003);
  const std::string unfilled = servoProgram("127.0.0.1", host.port(), "{{SERVO_J_REPLACE}}");
  std::string bad_port = servoProgram("127.0.0.1", 65535, "t=0.0080");
  bad_port.replace(bad_port.find("65535"), 5, "99999999999");
  const std::pair<std::string, std::string> cases[] = {
    { unfilled, "refused: " + positionOf(unfilled, "{{") + ": unexpected character '{'" },
    { bad_port, "ended: runtime error at " + positionOf(bad_port, "socket_open") +
                    ": socket_open: port 99999999999 is outside 1 to 65535" },
  };
  for (const auto& c : cases)
  {
    ASSERT_TRUE(sendAll(rt, c.first));
    EXPECT_TRUE(waitFor([&] { return hasEvent(sim, c.second); }, c.second)) << sim.lines("events").back();
  }
  EXPECT_LT(host.accept(std::chrono::milliseconds(100)), 0) << "the refused program never connected";
  EXPECT_TRUE(sim.lines("servos").empty()) << "and nothing moved";
  EXPECT_EQ(sim.ok("ping"), "pong") << "the simulator lives on";
  close(rt);
}

namespace
{
const ServoCase kServo35{ "3.5", "t=0.0080, lookahead_time=0.0300, gain=300.0000" };
constexpr double kPi = 3.14159265358979323846;
// The simulated arm's joint speed limits, rad/s: base, shoulder and elbow,
// then the wrists.
const Q kSpeedLimit = { kPi, kPi, kPi, 2 * kPi, 2 * kPi, 2 * kPi };

struct RealtimeSample
{
  double t;  // the packet's controller time, s
  Q q, qd;   // actual joint positions and velocities
};

// Reads the realtime stream of a 3.5 controller on a thread of its own
// until stopped: the actual joint positions and velocities as reported.
class RealtimeWatch
{
public:
  explicit RealtimeWatch(int fd) : fd_(fd), thread_([this] { read(); })
  {
  }
  ~RealtimeWatch()
  {
    stop();
  }
  std::vector<RealtimeSample> stop()
  {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
    return samples_;
  }

private:
  void read()
  {
    std::string p;
    while (!stopping_)
      if (readPacket(fd_, p, std::chrono::milliseconds(100)) && p.size() == 1108)
      {
        RealtimeSample s{ f64(p, 4), Q(6), Q(6) };
        for (size_t j = 0; j < 6; ++j)
        {
          s.q[j] = f64(p, 252 + 8 * j);
          s.qd[j] = f64(p, 300 + 8 * j);
        }
        samples_.push_back(s);
      }
  }

  int fd_;
  std::atomic<bool> stopping_{ false };
  std::vector<RealtimeSample> samples_;
  std::thread thread_;
};
}  // namespace

// A setpoint 1 rad away on every joint, held: the arm speeds up to its
// joints' limits and gets there, as the realtime stream shows; it does not
// jump, nor move at the speed the setpoint alone would ask (125 rad/s).
TEST(ServoArm, FarSetpointIsApproachedWithinTheJointLimits)
{
  ServoSession s(kServo35);
  ASSERT_GE(s.conn, 0);
  Q start = s.targets(), far = plus(start, { 1, -1, 1, 1, -1, 1 });
  RealtimeWatch watch(s.rt);
  s.stream(far, far, 1.5, false);
  auto samples = watch.stop();
  ASSERT_GT(samples.size(), 100u);
  double peak = 0.0;
  for (size_t k = 0; k < samples.size(); ++k)
    for (size_t j = 0; j < 6; ++j)
    {
      EXPECT_LE(std::fabs(samples[k].qd[j]), kSpeedLimit[j] + 1e-9) << "joint " << j << " at " << samples[k].t;
      peak = std::max(peak, std::fabs(samples[k].qd[j]) / kSpeedLimit[j]);
      if (k == 0)
        continue;
      // Each packet is stamped with the moment of the state it carries, also
      // one that a busy machine sent late: no joint may have covered more
      // than its top speed allows since the previous one (and the rounding
      // of a sum of steps).
      const double dt = samples[k].t - samples[k - 1].t;
      EXPECT_LE(std::fabs(samples[k].q[j] - samples[k - 1].q[j]), kSpeedLimit[j] * dt + 1e-9)
          << "joint " << j << " jumped at " << samples[k].t;
    }
  if (!s.brakedOnTheWay(0.0))
  {
    EXPECT_GT(peak, 0.9) << "the base, shoulder and elbow reached top speed";
    EXPECT_TRUE(near(samples.back().q, far, 1e-3)) << "and the arm got there";
    EXPECT_EQ(samples.back().qd, Q(6, 0.0));
  }
}

// The stall knob: the arm stops where it is while the program runs on and
// takes setpoints; released, it moves on to the newest.
TEST(ServoArm, StalledArmStandsWhileTheProgramRunsOn)
{
  ServoSession s(kServo35);
  ASSERT_GE(s.conn, 0);
  Q start = s.targets(), goal = plus(start, kDelta);
  s.stream(start, plus(start, kDelta, 0.5), 0.5, false);
  s.sim.ok("arm-stall on");
  const Q held = s.sim.numbers("joints");
  const size_t setpoints_before = s.sim.lines("setpoints").size();
  s.stream(plus(start, kDelta, 0.5), goal, 0.5, false);
  EXPECT_EQ(s.sim.numbers("joints"), held) << "not a step further";
  EXPECT_EQ(s.sim.numbers("velocities"), Q(6, 0.0));
  EXPECT_GT(s.sim.lines("setpoints").size(), setpoints_before + 100) << "while the setpoints were taken";
  const std::string state = s.sim.ok("state");
  EXPECT_NE(state.find("program_running=1"), std::string::npos) << state;
  EXPECT_NE(state.find("arm_stall=1"), std::string::npos) << state;
  EXPECT_FALSE(hasEvent(s.sim, "ended")) << "and the program ran on";

  s.sim.ok("arm-stall off");
  const double released = monotonicSeconds();
  s.stream(goal, goal, 0.6, false);
  if (!s.brakedOnTheWay(released))
  {
    EXPECT_TRUE(near(s.targets(), goal, 1e-3)) << "released, it caught up";
  }
  EXPECT_EQ(s.sim.status("arm-stall maybe").compare(0, 3, "ERR"), 0);
}

// The lag knob: the arm makes the same move that much later, brake and end
// of the program included.
TEST(ServoArm, LaggingArmMakesTheMoveThatMuchLater)
{
  ServoSession s(kServo35);
  ASSERT_GE(s.conn, 0);
  const double lag = 0.8;
  s.sim.ok("arm-lag 0.8");
  EXPECT_NE(s.sim.ok("state").find("arm_lag=0.8"), std::string::npos);
  Q start = s.targets(), goal = plus(start, kDelta);
  const double first_setpoint = monotonicSeconds();
  s.stream(start, goal, 0.4, true);
  const double last_setpoint = numbersOf(s.sim.lines("setpoints").back(), 0)[0];
  if (monotonicSeconds() < first_setpoint + lag)
  {
    EXPECT_EQ(s.targets(), start) << "the first setpoints are still ahead of the arm";
  }
  ASSERT_TRUE(sendAll(s.conn, setpoint(goal, 0)));
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: finished"); }, "the program's end"));
  EXPECT_GT(monotonicSeconds(), last_setpoint + lag) << "which waits for the arm";
  EXPECT_EQ(s.sim.numbers("velocities"), Q(6, 0.0)) << "at rest";
  if (!s.brakedOnTheWay(0.0))
  {
    EXPECT_TRUE(near(s.targets(), goal, 1e-3)) << "at the goal";
  }

  for (const char* bad : { "arm-lag -0.1", "arm-lag nan", "arm-lag 61", "arm-lag" })
    EXPECT_EQ(s.sim.status(bad).compare(0, 3, "ERR"), 0) << bad;
}

namespace
{
// How a host that is not realtime sends a constant-speed move: when it
// wakes (`wakes`, s from the start) it samples the path at the time it is
// then and sends, unless it holds its setpoints (`holds`) to send them
// with the next one, as a link that held them would.
struct IrregularHost
{
  const char* name;
  double period;           // s between wake-ups
  double asleep_from = 0;  // a wake-up that comes late: none from here ...
  double asleep_to = 0;    // ... to here
  double held_from = 0;    // setpoints held from here ...
  double held_to = 0;      // ... to here, then sent at once
  int every = 1;           // sends at every such wake-up only, the others' setpoints with it
};

void PrintTo(const IrregularHost& h, std::ostream* os)
{
  *os << h.name;
}

// The constant-speed move these tests stream: 0.5 rad/s on the fastest
// joint, 4 mrad per servoj period of 8 ms.
constexpr double kMoveSeconds = 0.6;
const double kPlannedStep = 0.3 / kMoveSeconds * 0.008;

// The largest step of the program's servoj targets from one period to the
// next, relative to the planned step of each joint.
double worstStepPerPlanned(const std::vector<std::string>& servos)
{
  double worst = 0.0;
  for (size_t k = 1; k < servos.size(); ++k)
  {
    const Q a = numbersOf(servos[k - 1], 1), b = numbersOf(servos[k], 1);
    for (size_t j = 0; j < 6; ++j)
      worst = std::max(worst, std::fabs(b[j] - a[j]) / (std::fabs(kDelta[j]) / 0.3 * kPlannedStep));
  }
  return worst;
}

// The longest time between two setpoints' arrivals, s.
double longestSilence(const std::vector<std::string>& setpoints)
{
  double longest = 0.0;
  for (size_t k = 1; k < setpoints.size(); ++k)
    longest = std::max(longest, numbersOf(setpoints[k], 0)[0] - numbersOf(setpoints[k - 1], 0)[0]);
  return longest;
}

// Streams the move as `host` sends it, then its end for 60 ms; false once
// the program no longer takes them. `late`: the most the test's thread woke
// later than `host` means to, s.
bool streamIrregularly(ServoSession& s, const IrregularHost& host, const Q& from, const Q& to, double* late = nullptr)
{
  preferRealtime();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string held;
  for (int i = 0;; ++i)
  {
    const double wake = i * host.period;
    if (wake >= kMoveSeconds)
      break;
    if (wake >= host.asleep_from && wake < host.asleep_to)
      continue;
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wake)));
    const double now = std::chrono::duration<double>(Clock::now() - start).count();
    if (late)
      *late = std::max(*late, now - wake);
    const double t = std::min(kMoveSeconds, now);
    Q q(6);
    for (size_t j = 0; j < 6; ++j)
      q[j] = from[j] + (to[j] - from[j]) * t / kMoveSeconds;
    held += setpoint(q, ++s.number);
    if ((wake >= host.held_from && wake < host.held_to) || (i + 1) % host.every != 0)
      continue;
    if (!sendAll(s.conn, held))
      return false;
    held.clear();
  }
  for (int i = 0; i < 30; ++i)
  {
    if (!sendAll(s.conn, setpoint(to, ++s.number)))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

class IrregularHostTest : public ::testing::TestWithParam<IrregularHost>
{
};

// Setpoints late by up to two servoj periods, held and then sent at once,
// or sent once per period by a clock slower than the controller's: the arm
// goes on along the path through the empty periods and takes the newest
// setpoint when it comes, so it neither brakes nor steps further in a
// period than the path does (and the jitter of which setpoint a period
// takes: the path's advance between the host's sends, and what the test's
// thread woke late).
TEST_P(IrregularHostTest, ArmKeepsThePathsPaceWithoutABrake)
{
  ServoSession s(kServo35);
  ASSERT_GE(s.conn, 0);
  const IrregularHost& host = GetParam();
  const Q start = s.targets(), goal = plus(start, kDelta);
  double late = 0.0;
  ASSERT_TRUE(streamIrregularly(s, host, start, goal, &late));
  const auto setpoints = s.sim.lines("setpoints");
  const double last = numbersOf(setpoints.back(), 0)[0];
  // The program reads a setpoint that comes while it waits at the next
  // control step: a silence is seen up to a period longer than it was. The
  // grace ends after three empty periods.
  const double silence = longestSilence(setpoints);
  if (silence > kSetpointGrace + 0.008 + 0.001)
    GTEST_SKIP() << "a busy machine: " << silence << " s passed between two setpoints";
  for (const auto& b : s.sim.lines("brakes"))
    EXPECT_GT(numbersOf(b, 0)[0], last) << "a brake while setpoints came at most " << silence << " s apart";
  const double worst = worstStepPerPlanned(s.sim.lines("servos"));
  std::cout << "longest silence " << silence * 1000 << " ms, worst step " << worst << " x the planned one" << std::endl;
  const double allowed = 1.0 + (host.period * host.every + late) / 0.008 + 0.1;
  EXPECT_LE(worst, allowed) << "the arm lunged (the test's thread woke up to " << late * 1000 << " ms late)";
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halt at"); }, "the program's end after the stream"));
  EXPECT_LE(gap(s.targets(), goal), 1e-3) << "the arm followed the path to its end";
}

INSTANTIATE_TEST_SUITE_P(Hosts, IrregularHostTest,
                         ::testing::Values(
                             // One setpoint 14 ms (1.75 periods) after the one before.
                             IrregularHost{ "OneSetpointLate", 0.002, 0.3, 0.312 },
                             // Two periods' setpoints held and then sent in one burst.
                             IrregularHost{ "HeldTwoPeriodsThenABurst", 0.002, 0, 0, 0.3, 0.316 },
                             // Bursts of three every 6 ms.
                             IrregularHost{ "BurstsOfThree", 0.002, 0, 0, 0, 0, 3 },
                             // One setpoint per period on a clock 5 % slower than the
                             // controller's: every 20th period has none.
                             IrregularHost{ "OncePerPeriodOnADriftingClock", 0.0084 }),
                         [](const ::testing::TestParamInfo<IrregularHost>& info) { return info.param.name; });

// A stall far beyond the grace (200 ms, a TCP retransmission on a time-out):
// the program brakes once the grace is over, before the setpoints after the
// stall come, never follows them, says why and ends.
TEST(ServoStall, StallBeyondTheGraceBrakesAndEndsTheProgram)
{
  ServoSession s(kServo35);
  ASSERT_GE(s.conn, 0);
  const Q start = s.targets(), goal = plus(start, kDelta);
  IrregularHost stalled{ "Stall200ms", 0.002, 0.3, 0.5 };
  double late = 0.0;
  streamIrregularly(s, stalled, start, goal, &late);
  const auto setpoints = s.sim.lines("setpoints"), brakes = s.sim.lines("brakes");
  ASSERT_FALSE(brakes.empty()) << "the program braked";
  const double braked = numbersOf(brakes.front(), 0)[0];
  double before_stall = 0.0, after_stall = 0.0;
  for (size_t k = 1; k < setpoints.size(); ++k)
    if (numbersOf(setpoints[k], 0)[0] - numbersOf(setpoints[k - 1], 0)[0] > 0.1)
    {
      before_stall = numbersOf(setpoints[k - 1], 0)[0];
      after_stall = numbersOf(setpoints[k], 0)[0];
      break;
    }
  ASSERT_GT(after_stall, 0.0) << "the stall";
  if (braked < before_stall)
    GTEST_SKIP() << "a busy machine: the program braked before the stall";
  // The grace's three periods and the one that brakes, and what a loaded
  // machine adds.
  EXPECT_LT(braked, before_stall + kSetpointGrace + 0.008 + 0.05) << "the brake came once the grace was over";
  EXPECT_LT(braked, after_stall) << "before the setpoints after the stall";
  for (const auto& l : s.sim.lines("servos"))
    EXPECT_LT(numbersOf(l, 0)[0], braked) << "a setpoint ran after the brake: " << l;
  EXPECT_LE(worstStepPerPlanned(s.sim.lines("servos")), 1.0 + (0.002 + late) / 0.008 + 0.1) << "the arm lunged";

  std::string line;
  EXPECT_TRUE(readLine(s.conn, line));
  EXPECT_EQ(line, "end: no setpoint for 32 ms, braked\n");
  EXPECT_TRUE(closedByPeer(s.conn));
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halt at"); }, "the program's end"));
}
