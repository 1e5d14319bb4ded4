// The low-bandwidth program the corvid node uploads, run by the simulator's
// interpreter, with this test as the host that answers its waypoint
// requests: the request sequence, the on-robot interpolation, the final
// position (waited for when the arm lags or stalls), and the time-outs of
// the program.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

using namespace sim_test;

namespace
{
using Q = std::vector<double>;

// `t` counts seconds from the start of the trajectory, not from the previous waypoint: times 0.0,
// 0.4 and 0.8 make two segments of 0.4 s each.
struct Waypoint
{
  Q q;
  double t;
};

// %g keeps six significant digits, so 1.2345678 goes out as 1.23457. The arm is therefore compared
// with a waypoint by tolerance, not for equality.
std::string format(double v)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// An answer as the node writes it: "(n,q1..q6,qd1..qd6,t)\r\n" and a NUL.
std::string answer(long n, const Q& q, double t)
{
  std::string s = "(" + std::to_string(n);
  for (double x : q)
    s += "," + format(x);
  // The joint velocities are sent as zeros. With the request number, six positions and the time
  // they make the 14 numbers of a complete answer.
  for (int j = 0; j < 6; ++j)
    s += ",0";
  // The NUL needs a string of explicit length: appending the literal "\0" would add nothing, as a
  // C string ends there.
  return s + "," + format(t) + ")\r\n" + std::string(1, '\0');
}

// Marks the end of the trajectory: the requested number followed by zeros for positions,
// velocities and time. `serve` sends it for a request past the last waypoint.
std::string sentinel(long n)
{
  return answer(n, Q(6, 0.0), 0.0);
}

// What the node sends while the program asks for nothing.
std::string heartbeat()
{
  return answer(-1, Q(6, 0.0), 0.0);
}

// The largest difference on a single joint, not a Euclidean norm: joints off by 0.1 and 0.25 rad
// give 0.25. Both arguments need six elements.
double distance(const Q& a, const Q& b)
{
  double d = 0;
  for (size_t j = 0; j < 6; ++j)
    d = std::max(d, std::fabs(a[j] - b[j]));
  return d;
}

// Keeps what follows the first tab of each record. A line without a tab is kept whole, since npos
// + 1 wraps to 0.
std::vector<std::string> texts(Sim& sim)
{
  std::vector<std::string> out;
  for (const auto& l : sim.lines("texts"))
    out.push_back(l.substr(l.find('\t') + 1));
  return out;
}

// Matches a whole entry, not a part of one: "13" is found only if the program sent exactly that
// text.
bool contains(const std::vector<std::string>& v, const std::string& s)
{
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A simulator running the program, connected back to `host`.
struct Session
{
  explicit Session(const LowBandwidthSettings& settings = {}, const std::string& version = "3.5")
    : sim(version, { "--quiet" })
  {
    // Read before the program is sent, so that `start` is the pose at rest from which the tests
    // build their waypoints.
    start = sim.numbers("joints");
    rt = connectTo(sim.address(), 30003);
    // EXPECT, because the ASSERT macros return from the function and can't be used in a
    // constructor. A failed connection shows as a negative `conn`, which each test checks first.
    EXPECT_TRUE(sendAll(rt, lowBandwidthProgram("127.0.0.1", host.port(), settings)));
    conn = host.accept(std::chrono::seconds(5), &peer);
  }
  ~Session()
  {
    close(conn);
    close(rt);
  }

  // Answers requests from `points` (a sentinel past the end) until the
  // program closes the connection; `answer_below` stops answering from that
  // request on. Returns the requested numbers; what the program says of its
  // end instead of a number goes to `last_words`.
  std::vector<long> serve(const std::vector<Waypoint>& points, long answer_below = 1000,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
  {
    using Clock = std::chrono::steady_clock;
    std::vector<long> requests;
    std::string line;
    Clock::time_point last_line = Clock::now();
    while (true)
    {
      // A heartbeat whenever nothing was written for a heartbeat period, as
      // the node sends them, until `silent_after` has passed.
      pollfd p{ conn, POLLIN, 0 };
      if (::poll(&p, 1, 100) == 0)
      {
        if (Clock::now() - last_line > timeout)
          break;
        if (Clock::now() < silent_after)
        {
          last_heartbeat = Clock::now();
          sendAll(conn, heartbeat());
        }
        continue;
      }
      if (!readLine(conn, line, timeout))
        break;
      last_line = Clock::now();
      if (line.rfind("end: ", 0) == 0)
      {
        last_words.push_back(line);
        continue;
      }
      long n = std::atol(line.c_str());
      requests.push_back(n);
      if (n >= answer_below)
        continue;
      std::string a = n < static_cast<long>(points.size()) ? answer(n, points[n].q, points[n].t) : sentinel(n);
      EXPECT_TRUE(sendAll(conn, a));
    }
    return requests;
  }

  // From then on the host sends no heartbeats.
  std::chrono::steady_clock::time_point silent_after = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point last_heartbeat{};
  Sim sim;
  Listener host;
  Q start;
  int rt = -1;
  int conn = -1;
  std::string peer;
  std::vector<std::string> last_words;
};

// Moves each joint by `d`, with alternating signs. The `distance` between two offsets of one pose
// is the difference of their `d`: 0.15 between 0.1 and 0.25.
Q offset(const Q& a, double d)
{
  Q r(6);
  for (size_t j = 0; j < 6; ++j)
    r[j] = a[j] + d * (j % 2 ? -1 : 1);
  return r;
}
}  // namespace

TEST(LowBandwidthProgram, FollowsTheWaypointsAndClosesAfterTheFinalPosition)
{
  Session s;
  ASSERT_GE(s.conn, 0);
  EXPECT_EQ(s.peer, s.sim.address());
  std::vector<Waypoint> points = { { s.start, 0.0 }, { offset(s.start, 0.1), 0.4 }, { offset(s.start, 0.25), 0.8 } };

  std::vector<long> requests = s.serve(points);
  EXPECT_EQ(requests, (std::vector<long>{ 0, 1, 2, 3 })) << "0, 1, 2, then one as the first segment begins";

  Q end = s.sim.numbers("joints");
  EXPECT_LE(distance(end, points[2].q), 0.01) << "within MAX_JOINT_DIFFERENCE of the final waypoint";
  double closest = 1.0;
  for (const auto& l : s.sim.lines("servos"))
    closest = std::min(closest, distance(numbersOf(l, 1), points[1].q));
  EXPECT_LT(closest, 1e-4) << "the interpolation passes through the middle waypoint";

  auto t = texts(s.sim);
  EXPECT_TRUE(contains(t, "Finishing the controlling thread. Final position reached."));
  EXPECT_TRUE(contains(t, "Exiting the program"));
  auto answers = s.sim.lines("waypoint-answers");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(numbersOf(answers[3], 1), (Q{ 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 })) << "the sentinel, as read";
  EXPECT_EQ(s.sim.lines("waypoint-requests").size(), 4u);
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: finished"); }, "the program's end"));
}

// The program counts its wait in SERVOJ_TIME_WAITING per servoj, but each
// servoj takes at least a whole control period (8 ms on a 3.x controller):
// MAX_WAITING_TIME 0.1 s with the default 1 ms is 100 periods, 0.8 s.
TEST(LowBandwidthProgram, MissingWaypointHoldsThePositionThenHalts)
{
  LowBandwidthSettings settings;
  settings.max_waiting_time = 0.1;
  Session s(settings);
  ASSERT_GE(s.conn, 0);
  std::vector<Waypoint> points = { { s.start, 0.0 }, { offset(s.start, 0.1), 0.4 }, { offset(s.start, 0.2), 0.8 } };
  std::vector<long> requests = s.serve(points, 2);
  EXPECT_EQ(requests, (std::vector<long>{ 0, 1, 2 })) << "request 2 is never answered";
  EXPECT_TRUE(contains(texts(s.sim), "Closing the connection on waiting too long."));
  EXPECT_EQ(s.last_words, std::vector<std::string>{ "end: no waypoint within max_waiting_time\n" })
      << "the host is told why";
  EXPECT_LT(distance(s.sim.numbers("joints"), s.start), 1e-4) << "the arm held its position";
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halt at line"); }, "the halt"));
  double asked = 0.0, halted = 0.0;
  for (const auto& l : s.sim.lines("waypoint-requests"))
    asked = numbersOf(l, 0)[0];
  for (const auto& e : s.sim.lines("events"))
    if (e.find("Closing") == std::string::npos && e.find("ended: halt") != std::string::npos)
      halted = numbersOf(e, 0)[0];
  EXPECT_GE(halted - asked, 0.9 * 100 * 0.008) << "100 waits of a control period each";
}

TEST(LowBandwidthProgram, WrongNumberOfFloatsStopsReading)
{
  LowBandwidthSettings settings;
  settings.max_waiting_time = 0.3;
  Session s(settings);
  ASSERT_GE(s.conn, 0);
  std::string line;
  ASSERT_TRUE(readLine(s.conn, line));
  EXPECT_EQ(line, "0\n");
  ASSERT_TRUE(sendAll(s.conn, "(0,1,2,3,4,5,6,7,8,9,10,11,12)\r\n"));
  // The requests already asked for come first.
  do
    ASSERT_TRUE(readLine(s.conn, line));
  while (line.rfind("end: ", 0) != 0 && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])));
  EXPECT_EQ(line, "end: a waypoint did not have 14 numbers\n") << "the host is told why";
  EXPECT_TRUE(closedByPeer(s.conn)) << "the program halts after waiting in vain";
  auto t = texts(s.sim);
  EXPECT_TRUE(contains(t, "Received wrong number of floats in trajectory. This is certainly not OK."));
  EXPECT_TRUE(contains(t, "13"));
}

TEST(LowBandwidthProgram, SinglePointAtTimeZeroStopsTheProgram)
{
  Session s;
  ASSERT_GE(s.conn, 0);
  std::vector<Waypoint> points = { { offset(s.start, 0.1), 0.0 } };
  s.serve(points);
  // A segment from the empty slot at time 0 to a point at time 0 lasts 0 s.
  EXPECT_TRUE(contains(texts(s.sim), "Stopping: a waypoint is not later than the one before it."));
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: halt at line"); }, "the halt"));
  EXPECT_LT(distance(s.sim.numbers("joints"), s.start), 1e-4) << "and the arm never moved";
}

TEST(LowBandwidthProgram, LongLastSegmentRunsToTheEndOnHeartbeats)
{
  // Once the program holds every waypoint it asks for nothing more: for the
  // whole 3 s of the last segment only the host's heartbeats keep its
  // reads, each bounded by HOST_SILENCE_TIME, from finding the host gone.
  Session s;
  ASSERT_GE(s.conn, 0);
  std::vector<Waypoint> points = { { s.start, 0.0 }, { offset(s.start, 0.05), 0.2 }, { offset(s.start, 0.2), 3.2 } };
  std::vector<long> requests = s.serve(points);
  EXPECT_EQ(requests, (std::vector<long>{ 0, 1, 2, 3 })) << "the sentinel's request too";
  EXPECT_FALSE(contains(texts(s.sim), "Nothing received from the host in time. Quitting"));
  EXPECT_TRUE(s.last_words.empty());
  EXPECT_TRUE(s.sim.lines("brakes").empty());
  EXPECT_LE(distance(s.sim.numbers("joints"), points[2].q), 0.01) << "it reaches the last waypoint";
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: finished"); }, "the program's end"));
}

// A host that falls silent mid-segment (its goal aborted, its link cut)
// while the program holds every waypoint: the program brakes within
// HOST_SILENCE_TIME and a servoj period, at STOP_ACCELERATION, says why and
// ends, short of the path's end.
TEST(LowBandwidthProgram, SilentHostBrakesTheArmAndEndsTheProgram)
{
  LowBandwidthSettings settings;
  settings.host_silence_time = 0.5;
  Session s(settings);
  ASSERT_GE(s.conn, 0);
  std::vector<Waypoint> points = { { s.start, 0.0 }, { offset(s.start, 0.3), 3.0 } };
  s.silent_after = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  s.serve(points);
  EXPECT_EQ(s.last_words, std::vector<std::string>{ "end: nothing came from the host, braked\n" });
  auto t = texts(s.sim);
  EXPECT_TRUE(contains(t, "Nothing received from the host in time. Quitting"));
  EXPECT_TRUE(contains(t, "Braking: nothing came from the host in time."));
  EXPECT_FALSE(contains(t, "Finishing the controlling thread. Final position reached."));
  EXPECT_TRUE(waitFor([&] { return hasEvent(s.sim, "ended: finished"); }, "the program's end"));

  const auto brakes = s.sim.lines("brakes");
  ASSERT_EQ(brakes.size(), 1u);
  const std::vector<double> brake = numbersOf(brakes.front(), 0);
  ASSERT_EQ(brake.size(), 13u) << brakes.front();
  const double silent_s = std::chrono::duration<double>(s.last_heartbeat.time_since_epoch()).count();
  EXPECT_GE(brake[0] - silent_s, 0.5) << "not before the host was silent for HOST_SILENCE_TIME";
  // A heartbeat period late at most, and a second for a busy machine.
  EXPECT_LE(brake[0] - silent_s, 0.5 + 0.1 + 1.0);
  const Q rest = s.sim.numbers("joints");
  EXPECT_GT(distance(rest, points[1].q), 0.05) << "the arm stopped short of the path's end";
  for (size_t j = 0; j < 6; ++j)
  {
    const double v = brake[7 + j];
    EXPECT_LE(std::fabs(rest[j] - brake[1 + j]), v * v / (2 * settings.stop_acceleration) + 1e-4)
        << "joint " << j << ": within the stopping distance at STOP_ACCELERATION";
  }
}

// A program that does not compile is refused with the place of its first
// error, and nothing of it runs; one that fails as it runs stops there.
TEST(LowBandwidthProgram, RefusedOrStoppedWithThePlaceOfTheError)
{
  Sim sim("3.5", { "--quiet" });
  int rt = connectTo(sim.address(), 30003);
  const std::string good = lowBandwidthProgram("127.0.0.1", 50001);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string unfilled = replaced("TIME_INTERVAL = 0.008000", "TIME_INTERVAL = {{TIME_INTERVAL}}");
  const std::string far_port = replaced("REVERSE_PORT = 50001", "REVERSE_PORT = 1e12");
  const std::string renamed = replaced("global MAX_JOINT_DIFFERENCE", "global MAX_JOINT_DIFF");
  const std::pair<std::string, std::string> cases[] = {
    { unfilled, "refused: " + positionOf(unfilled, "{{") + ": unexpected character '{'" },
    { renamed, "refused: " + positionOf(renamed, "MAX_JOINT_DIFFERENCE", "def is_final_position_reached") +
                   ": 'MAX_JOINT_DIFFERENCE' is not a variable of this program: nothing assigns it" },
    { far_port, "ended: runtime error at " + positionOf(far_port, "socket_open(REVERSE_IP") +
                    ": socket_open: port 1000000000000 is outside 1 to 65535" },
  };
  for (const auto& c : cases)
  {
    ASSERT_TRUE(sendAll(rt, c.first));
    EXPECT_TRUE(waitFor([&] { return hasEvent(sim, c.second); }, c.second)) << sim.lines("events").back();
  }
  EXPECT_TRUE(sim.lines("servos").empty()) << "nothing moved";
  EXPECT_EQ(sim.ok("ping"), "pong");
  close(rt);
}

// The program ends only once the arm is at the final waypoint: a lagging
// arm is waited for, a stalled one keeps the program catching up until it
// is released.
TEST(LowBandwidthProgram, WaitsForALaggingArmAtTheFinalPosition)
{
  Session s;
  ASSERT_GE(s.conn, 0);
  // Set while the program still waits for its first answer, so the lag covers the whole move.
  s.sim.ok("arm-lag 0.4");
  std::vector<Waypoint> points = { { s.start, 0.0 }, { offset(s.start, 0.1), 0.3 }, { offset(s.start, 0.2), 0.6 } };
  s.serve(points);
  EXPECT_LE(distance(s.sim.numbers("joints"), points[2].q), 0.01) << "the connection closed with the arm there";
  auto t = texts(s.sim);
  EXPECT_TRUE(contains(t, "Catching up on final position not reached first time."));
  EXPECT_TRUE(contains(t, "Finishing the controlling thread. Final position reached."));
}

TEST(LowBandwidthProgram, StalledArmKeepsTheProgramCatchingUp)
{
  Session s;
  ASSERT_GE(s.conn, 0);
  s.sim.ok("arm-stall on");
  std::vector<Waypoint> points = { { s.start, 0.0 }, { offset(s.start, 0.1), 0.3 } };
  // `serve` blocks until the connection closes, which a stalled arm prevents, so it runs on its
  // own thread while this one watches and then releases the arm.
  std::thread host([&] { s.serve(points); });
  auto catchingUp = [&] {
    auto t = texts(s.sim);
    // More than 50 repeats show a loop that keeps trying, not a single retry.
    return std::count(t.begin(), t.end(), "Catching up on final position not reached first time.") > 50;
  };
  // EXPECT from here to the join: an early return would destroy a joinable std::thread, which
  // terminates the test process.
  EXPECT_TRUE(waitFor(catchingUp, "the program to catch up for a while"));
  EXPECT_LT(distance(s.sim.numbers("joints"), s.start), 1e-4) << "the arm has not moved";
  EXPECT_FALSE(hasEvent(s.sim, "ended"));

  s.sim.ok("arm-stall off");
  // The thread uses `s` and `points` by reference and must end before they go. Joining before the
  // release would leave it waiting on the stalled arm.
  host.join();
  EXPECT_LE(distance(s.sim.numbers("joints"), points[1].q), 0.01);
  EXPECT_TRUE(contains(texts(s.sim), "Finishing the controlling thread. Final position reached."));
}
