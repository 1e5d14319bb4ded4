// The trajectory action server through real actionlib clients on a real
// rosmaster, with a scripted follower in the robot's place and a fake arm
// feeding it realtime packets (the followers and the simulator meet it in
// trajectory_e2e_test).
#include <gtest/gtest.h>

#include <actionlib/client/action_client.h>
#include <actionlib/client/simple_action_client.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <ros/ros.h>
#include <std_srvs/Empty.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goals.h"
#include "log_capture.h"
#include "tessera/ros/action_server.h"
#include "tessera/ros/service_stopper.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::LogCapture;
using tessera_test::waitFor;
using Client = tessera_test::TrajectoryClient;
using tessera_test::goalOf;
using tessera_test::sendTimed;
using tessera_test::Timeline;
using GoalState = actionlib::SimpleClientGoalState;
using Clock = std::chrono::steady_clock;
using Joints = std::array<double, 6>;
using Result = control_msgs::FollowJointTrajectoryResult;

namespace
{
// The robot as the server sees it: a realtime packet every 8 ms with where
// the arm is, and both streams recorded as fresh, each of which a test may
// silence. The arm is where a test (or the follower) puts it, or glides
// there at a constant speed, as an arm that lags behind its commands.
class FakeArm
{
public:
  // Only stores the reference. The packets begin with feed(), because the server they go to is
  // built after the arm, as the follower it needs refers to the arm.
  explicit FakeArm(StreamFreshness& freshness) : freshness_(freshness)
  {
  }
  // A std::thread destroyed while still joinable ends the program, so the destructor joins it.
  // After an earlier stop() the thread is no longer joinable and this does nothing more.
  ~FakeArm()
  {
    stop();
  }

  // The thread keeps a reference to `server`, so stop() has to come before the server is
  // destroyed. Meant for one call per arm: assigning to a thread that still runs ends the program,
  // and stop() leaves running_ false for good.
  void feed(ActionServer& server)
  {
    thread_ = std::thread([this, &server] { run(server); });
  }
  // Clears the flag, then joins. The thread sees the flag after its present 8 ms sleep at the
  // latest, and once stop() returns no further packet reaches the server.
  void stop()
  {
    running_ = false;
    if (thread_.joinable())
      thread_.join();
  }

  // At `q`, at rest, at once.
  void moveTo(const Joints& q)
  {
    // The lock covers all the fields of a motion, so a packet never combines the end of one motion
    // with the time of another.
    std::lock_guard<std::mutex> lock(mutex_);
    from_ = to_ = q;
    // A zero glide makes positionLocked return to_ and leaves velocityLocked with the creep alone:
    // the arm is at rest. The creep itself stays as it was set.
    glide_ = 0s;
  }
  // From where it is to `q` in `duration`, at a constant speed.
  void glideTo(const Joints& q, std::chrono::milliseconds duration)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before to_, glide_start_ and glide_ are overwritten, since positionLocked computes
    // from them. A glide begun in the middle of another therefore sets out from the point reached
    // so far, without a jump.
    from_ = positionLocked(Clock::now());
    to_ = q;
    glide_start_ = Clock::now();
    glide_ = duration;
  }
  // At `q`, once the server has had a packet that says so.
  void placeAt(const Joints& q)
  {
    moveTo(q);
    // Read after the move, and two packets are awaited, because the feeding thread may already
    // have filled one from the old position. With sent at 10, that one may count as 11; the packet
    // counted as 12 was filled after the move. As sent rises only after consume, the server has
    // had it by then. Needs a realtime stream that is not silenced.
    const uint64_t before = sent;
    ASSERT_TRUE(waitFor([&] { return sent >= before + 2; }, "packets with the arm's new position"));
  }
  Joints position()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return positionLocked(Clock::now());
  }
  // Reported velocities beyond those of its motion: an arm that creeps.
  void creep(const Joints& velocities)
  {
    // Stays in force until the next call; moveTo and glideTo leave it alone. It adds to the
    // reported velocity only: the reported position does not drift with it.
    std::lock_guard<std::mutex> lock(mutex_);
    creep_ = velocities;
  }

  // Atomic, as the test's thread sets them while the feeding thread reads them without the mutex.
  // Silencing the realtime stream holds back the packet, its freshness record and the count in
  // `sent` together.
  std::atomic<bool> realtime_silent{ false };
  std::atomic<bool> state_silent{ false };
  std::atomic<bool> packets{ true };  // false: freshness only, a test feeds packets itself
  // Counts cycles of the realtime stream, raised after the packet was consumed. It also rises
  // while `packets` is false, although the server then gets nothing from this thread.
  std::atomic<uint64_t> sent{ 0 };

private:
  // The caller holds mutex_, here and in velocityLocked. It takes the time as an argument so that
  // run() can ask for position and velocity at one and the same instant.
  Joints positionLocked(Clock::time_point now) const
  {
    // Past its end a glide stays at to_ exactly, without rounding from the interpolation. The test
    // for zero also keeps the division below from a zero duration.
    if (glide_ == 0s || now >= glide_start_ + glide_)
      return to_;
    // The elapsed time becomes a floating-point duration before the division; with whole ticks the
    // quotient would be cut to 0 until the glide's end. 300 ms into a glide of 1200 ms give 0.25,
    // so a joint going from 0 to 0.6 rad stands at 0.15.
    const double share = std::chrono::duration<double>(now - glide_start_) / glide_;
    Joints q;
    for (size_t j = 0; j < 6; ++j)
      q[j] = from_[j] + share * (to_[j] - from_[j]);
    return q;
  }
  // Uses the same end condition as positionLocked, so the motion's velocity falls to zero at the
  // instant the position reaches to_.
  Joints velocityLocked(Clock::time_point now) const
  {
    Joints v = creep_;
    if (glide_ == 0s || now >= glide_start_ + glide_)
      return v;
    // The speed is constant over the whole glide: 0.6 rad in 1200 ms are 0.5 rad/s, reported from
    // the first instant with no ramp. The creep is added on top.
    for (size_t j = 0; j < 6; ++j)
      v[j] += (to_[j] - from_[j]) / std::chrono::duration<double>(glide_).count();
    return v;
  }

  // Body of the feeding thread. Each cycle fills a packet under the mutex, hands it over without
  // the mutex, records the freshness of both streams and sleeps until the next multiple of 8 ms.
  void run(ActionServer& server)
  {
    RTState_V3_5__5_1 packet;
    auto next = Clock::now();
    while (running_)
    {
      const auto now = Clock::now();
      {
        // Held only while the packet is filled. The server is called after it is released, so a
        // test or follower that moves the arm never waits for the server to finish with a packet.
        std::lock_guard<std::mutex> lock(mutex_);
        packet.q_actual = positionLocked(now);
        packet.qd_actual = velocityLocked(now);
        // The controller commands where the arm goes, without its creep.
        packet.q_target = packet.q_actual;
        // Taking the creep out again leaves the glide's own velocity. An arm standing still with a
        // creep of 0.1 rad/s on B reports 0.1 as actual and 0 as target velocity.
        for (size_t j = 0; j < 6; ++j)
          packet.qd_target[j] = packet.qd_actual[j] - creep_[j];
      }
      if (!realtime_silent)
      {
        if (packets)
          server.consume(packet);
        freshness_.record(StreamFreshness::Stream::Realtime);
        // Raised last, after consume and the freshness record: placeAt takes a higher count as
        // proof that the server has had the packet.
        ++sent;
      }
      if (!state_silent)
        freshness_.record(StreamFreshness::Stream::State);
      // Advances from the previous due time and not from now, so the time spent in a cycle does
      // not add up and the rate stays at 125 Hz. After a hold-up the due times already past return
      // at once and the thread catches up.
      next += 8ms;
      std::this_thread::sleep_until(next);
    }
  }

  StreamFreshness& freshness_;
  std::mutex mutex_;
  // These three and the two glide fields below describe one motion and are read and written under
  // mutex_.
  Joints from_{}, to_{}, creep_{};
  Clock::time_point glide_start_{};
  std::chrono::milliseconds glide_{ 0 };
  std::atomic<bool> running_{ true };
  std::thread thread_;
};

// Stands in for a follower: records what it is given, and either finishes
// at once with the arm at the trajectory's last point, fails, or holds until
// interrupted or released (and then puts the arm there). Start may fail, or
// wait until interrupted, as a wait for a robot that never connects.
class ScriptedFollower : public ActionTrajectoryFollowerInterface
{
public:
  // Execute says how execute() ends. Fail returns false without moving the arm; Hold keeps the
  // goal running so that a test can act on it meanwhile.
  enum class Execute
  {
    Finish,
    Fail,
    Hold
  };
  // Block stands for a robot that has not connected: start() then returns false, but only once it
  // is interrupted.
  enum class Start
  {
    Succeed,
    Fail,
    Block
  };

  explicit ScriptedFollower(FakeArm& arm) : arm_(arm)
  {
  }

  // The modes are atomic because tests set them from their own thread while the server calls the
  // follower from another.
  std::atomic<Start> start_mode{ Start::Succeed };
  // execute() reads this at its beginning and again for its return value, so a change while a goal
  // runs can alter how that goal ends. Tests change it between goals.
  std::atomic<Execute> execute_mode{ Execute::Finish };
  // False leaves the arm to the test, which then glides it about while the follower holds.
  std::atomic<bool> moves_arm{ true };
  // A follower that holds takes its time to let go: only release ends it.
  std::atomic<bool> slow_to_let_go{ false };
  // What it says of its link: nothing, or this many retransmissions.
  std::atomic<int> retransmissions{ -1 };

  // False means that the link is not watched. That is different from a watched link with 0
  // retransmissions, which returns true with a zero count.
  bool linkHealth(LinkHealth& health) const override
  {
    if (retransmissions < 0)
      return false;
    // The fixed 280 is what the expected texts show as the bytes left unacknowledged.
    health = { static_cast<uint64_t>(retransmissions.load()), 280, false };
    return true;
  }

  // Delegates with a flag that nothing can set, so in Block mode this overload would not return.
  // The tests that block depend on the server calling the interruptible one.
  bool start() override
  {
    const std::atomic<bool> never{ false };
    return start(never);
  }
  bool start(const std::atomic<bool>& interrupt) override
  {
    // Counted before the outcome is known, so failed starts count as well. Comparing starts with
    // stops is therefore meaningful only while every start succeeds.
    ++starts;
    if (start_mode == Start::Block)
    {
      // Lets a test wait until the follower really blocks before it interrupts it. The flag is
      // polled every millisecond, as its setter notifies nobody.
      ++waiting;
      while (!interrupt)
        std::this_thread::sleep_for(1ms);
      --waiting;
      return false;
    }
    return start_mode == Start::Succeed;
  }

  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override
  {
    {
      // The copy is stored before `executing` is raised, so a test that has seen executing at 1
      // finds the trajectory recorded. The lock ends here because the arm is moved later without
      // it.
      std::lock_guard<std::mutex> lock(mutex_);
      trajectories_.push_back(trajectory);
    }
    ++executing;
    bool arrive = execute_mode == Execute::Finish;
    if (execute_mode == Execute::Hold)
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Goes on while nothing released it and it is either not interrupted or slow to let go.
      // Nothing notifies cv_: the 1 ms timeout is what makes the loop look at the flags again.
      // wait_for gives the mutex up meanwhile, so release(), stop() and trajectories() can get in.
      while ((!interrupt || slow_to_let_go) && !released_)
        cv_.wait_for(lock, 1ms);
      // Only a follower released without an interruption has completed the path. An interrupted
      // one leaves the arm where it is, also when it was slow and ended by release().
      arrive = !interrupt;
    }
    // Done before execute() returns, so packets with the arm at the last point follow and the
    // server can find the goal reached. back() needs a trajectory with at least one point; empty
    // ones are expected to end in the server before they get here.
    if (arrive && moves_arm)
      arm_.moveTo(trajectory.back().positions);
    // Lowered before the return, so tests can require it to be 0 as soon as a goal's end has been
    // reported.
    --executing;
    return execute_mode != Execute::Fail;
  }

  // Keeps the time of the latest stop under the mutex. Tests compare it with the times at which
  // clients saw goals become active or end, which shows the order of the two events.
  void stop() override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops;
    stopped_at_ = Clock::now();
  }

  // Stays in effect until hold(): later goals in Hold mode return at once too. A test that
  // releases one goal and wants the next one to hold must call hold() first.
  void release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  void hold()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = false;
  }

  // Returns a copy made under the lock, so a test can go through it while the follower records
  // further goals.
  std::vector<std::vector<TrajectoryPoint>> trajectories()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return trajectories_;
  }
  Clock::time_point stoppedAt()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_at_;
  }

  std::atomic<int> starts{ 0 };
  std::atomic<int> stops{ 0 };
  std::atomic<int> executing{ 0 };
  std::atomic<int> waiting{ 0 };

private:
  FakeArm& arm_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::vector<TrajectoryPoint>> trajectories_;
  Clock::time_point stopped_at_{};
};

// The order in which the server is told the joints, and so the order in the packets and in what
// the follower gets: index 0 is A, index 5 is F.
const std::vector<std::string> JOINTS = { "A", "B", "C", "D", "E", "F" };
const std::vector<double> ZEROS(6, 0.0);
// The six values all differ, so a value that ended up at the wrong joint would show.
const std::vector<double> TARGET = { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 };

// Expects exactly six values and does not check: fewer would leave the rest of the array unset,
// more would write past its end.
Joints joints(const std::vector<double>& q)
{
  Joints out;
  std::copy(q.begin(), q.end(), out.begin());
  return out;
}

// A running server with one connected client. The constructor fixes the limits, SetUp builds the
// server from them and TearDown takes everything down in an order that leaves no thread with a
// dangling reference.
class ActionServerTest : public ::testing::Test
{
protected:
  // Arm and follower take references to members declared before them, so the order of the
  // declarations below matters. The limits are set here and not in SetUp, so that derived fixtures
  // can change them in their constructors before the server is built.
  ActionServerTest() : arm(freshness), follower(arm)
  {
    // Not the default, so that the stale-data checks show whose limit they
    // keep; longer in a sanitizer build, whose threads are held back longer.
    limits.realtime_max_age = 0.125 * tessera_test::kTimeScale;
    // The goals here keep to max_velocity alone; the arm's own limits have
    // tests of their own (ArmLimitsTest).
    for (size_t j = 0; j < 6; ++j)
    {
      limits.velocity_limits[j].has = false;
      limits.acceleration_limits[j].has = false;
    }
  }

  void SetUp() override
  {
    server = std::make_unique<ActionServer>(follower, JOINTS, limits, freshness);
    // Fed before it starts, so that packets are already on their way when the first goal comes;
    // without any, goals are refused as stale.
    arm.feed(*server);
    server->start();
    // A server that has not been told of a running robot refuses every goal, which a test below
    // checks on its own.
    server->onRobotStateChange(RobotState::Running);
    client = &newClient();
  }

  void TearDown() override
  {
    // First of all, since a follower that is slow to let go ignores the interruption. After a
    // failed assertion it might still hold, and shutting down would wait for it.
    follower.release();
    clients.clear();
    // Null when a test has already destroyed the server itself.
    if (server)
      server->shutdown();
    // The feeding thread holds a reference to the server, so it is joined before the server is
    // destroyed.
    arm.stop();
    server.reset();
  }

  Client& newClient()
  {
    // Owned through pointers, so the references handed out stay good when the vector grows.
    clients.push_back(std::make_unique<Client>("follow_joint_trajectory", false));
    // EXPECT and not ASSERT, which can only be used in functions that return void. The caller gets
    // its reference even if the server was not found.
    EXPECT_TRUE(clients.back()->waitForServer(ros::Duration(10)));
    return *clients.back();
  }

  // Sends `goal` and waits for its end.
  GoalState run(Client& c, const control_msgs::FollowJointTrajectoryGoal& goal)
  {
    c.sendGoal(goal);
    // After a timeout the state returned is that of an unfinished goal, so the caller's comparison
    // with a final state fails as well.
    EXPECT_TRUE(c.waitForResult(ros::Duration(10))) << "the goal never ended";
    return c.getState();
  }

  void expectEnd(Client& c, GoalState::StateEnum state, int code, const std::string& text)
  {
    ASSERT_TRUE(c.waitForResult(ros::Duration(10))) << "the goal never ended";
    EXPECT_EQ(c.getState().state_, state) << c.getState().toString();
    // Stops here when there is no result, since the next lines dereference it.
    ASSERT_TRUE(c.getResult());
    EXPECT_EQ(c.getResult()->error_code, code);
    EXPECT_EQ(c.getResult()->error_string, text);
  }

  // To TARGET in 0.2 s from where the arm is; a follower that holds keeps
  // it active for a minute.
  control_msgs::FollowJointTrajectoryGoal simpleGoal()
  {
    // One point at 0.2 s and none at time 0: the server puts the arm's present state in front, so
    // the goal fits wherever an earlier one left the arm.
    auto goal = goalOf(JOINTS, { { TARGET, ZEROS, 0.2 } });
    // A holding follower leaves the arm short of TARGET after the 0.2 s have passed. With the 1 s
    // that applies when a goal names no tolerance of its own, the goal would abort while a test is
    // still busy with it.
    goal.goal_time_tolerance = ros::Duration(60.0);
    return goal;
  }

  // Declared in the order in which the later ones need the earlier ones.
  TrajectoryLimits limits;
  StreamFreshness freshness;
  FakeArm arm;
  ScriptedFollower follower;
  std::unique_ptr<ActionServer> server;
  std::vector<std::unique_ptr<Client>> clients;
  Client* client = nullptr;
};
}  // namespace

TEST_F(ActionServerTest, RefusesGoalsItCannotRun)
{
  const std::vector<double> six_ok = TARGET;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case expects the full error text. The goals with five or seven names still carry six
  // values per point and must fail as INVALID_JOINTS, so the names are judged before the sizes.
  // Some faults sit in the second point, after a first one that is in order.
  struct Case
  {
    const char* what;
    control_msgs::FollowJointTrajectoryGoal goal;
    int code;
    std::string text;
  };
  // A table, a field per line where a row would not fit on one.
  // clang-format off
  const std::vector<Case> cases = {
    { "a joint name unknown",
      goalOf({ "A", "B", "C", "D", "E", "X" }, { { six_ok, ZEROS, 0 } }),
      Result::INVALID_JOINTS,
      "Invalid joint names for goal: found [A, B, C, D, E, X], expected each of [A, B, C, D, E, F] exactly once, "
      "in any order; not a joint of this arm: X; missing: F" },
    { "a joint missing",
      goalOf({ "F", "A", "B", "C", "D" }, { { six_ok, ZEROS, 0 } }),
      Result::INVALID_JOINTS,
      "Invalid joint names for goal: found [F, A, B, C, D], expected each of [A, B, C, D, E, F] exactly once, "
      "in any order; missing: E" },
    { "a joint named twice",
      goalOf({ "A", "B", "C", "D", "E", "F", "A" }, { { six_ok, ZEROS, 0 } }),
      Result::INVALID_JOINTS,
      "Invalid joint names for goal: found [A, B, C, D, E, F, A], expected each of [A, B, C, D, E, F] exactly "
      "once, in any order; named more than once: A" },
    { "names unknown, repeated and missing, in the goal's order",
      goalOf({ "X", "B", "X", "A", "B", "Y" }, { { six_ok, ZEROS, 0 } }),
      Result::INVALID_JOINTS,
      "Invalid joint names for goal: found [X, B, X, A, B, Y], expected each of [A, B, C, D, E, F] exactly once, "
      "in any order; not a joint of this arm: X, Y; missing: C, D, E, F; named more than once: B" },
    { "five velocities",
      goalOf(JOINTS, { { six_ok, ZEROS, 0 }, { six_ok, { 0, 0, 0, 0, 0 }, 1 } }),
      Result::INVALID_GOAL,
      "Received a goal with an invalid number of velocities" },
    { "seven positions",
      goalOf(JOINTS, { { { 1, 2, 3, 4, 5, 6, 7 }, ZEROS, 0 } }),
      Result::INVALID_GOAL,
      "Received a goal with an invalid number of positions" },
    { "infinite velocity",
      goalOf(JOINTS, { { six_ok, { 0, 0, inf, 0, 0, 0 }, 0 } }),
      Result::INVALID_GOAL,
      "Received a goal with infinities or NaNs in velocity" },
    { "velocity not a number",
      goalOf(JOINTS, { { six_ok, { 0, 0, 0, 0, 0, nan }, 0 } }),
      Result::INVALID_GOAL,
      "Received a goal with infinities or NaNs in velocity" },
    { "velocity above the limit",
      goalOf(JOINTS, { { six_ok, { 0, -10.000001, 0, 0, 0, 0 }, 0 } }),
      Result::INVALID_GOAL,
      "Received a goal with velocities that are higher than max_velocity_ 10.000000" },
    { "position not a number",
      goalOf(JOINTS, { { six_ok, ZEROS, 0 }, { { 0, nan, 0, 0, 0, 0 }, ZEROS, 1 } }),
      Result::INVALID_GOAL,
      "Received a goal with infinities or NaNs in positions" },
    { "infinite position",
      goalOf(JOINTS, { { { -inf, 0, 0, 0, 0, 0 }, ZEROS, 0 } }),
      Result::INVALID_GOAL,
      "Received a goal with infinities or NaNs in positions" },
  };
  // clang-format on
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that the count of 1 below is about this goal alone.
    LogCapture log;
    EXPECT_EQ(run(*client, c.goal).state_, GoalState::REJECTED);
    ASSERT_TRUE(client->getResult());
    EXPECT_EQ(client->getResult()->error_code, c.code);
    EXPECT_EQ(client->getResult()->error_string, c.text);
    EXPECT_EQ(client->getState().getText(), c.text) << "the status text is the error";
    EXPECT_EQ(log.count(ros::console::levels::Warn, "Goal error: " + c.text), 1u);
  }
  EXPECT_EQ(follower.starts, 0) << "no refused goal reaches the follower";

  // The goal below starts at time 0 in this position, so the arm is put there first. Its
  // velocities of 10 and -10 are exactly at the limit that -10.000001 exceeded in the table.
  arm.placeAt(joints(six_ok));
  auto at_limit = goalOf(JOINTS, { { six_ok, { 10, -10, 0, 0, 0, 0 }, 0 } });
  EXPECT_EQ(run(*client, at_limit).state_, GoalState::SUCCEEDED) << "the limit itself is allowed";
}

namespace
{
// The arm's own limits, as the node has them by default, and a narrow range
// for C.
class ArmLimitsTest : public ActionServerTest
{
protected:
  ArmLimitsTest()
  {
    // The base fixture has switched these limits off. This constructor runs after it and before
    // SetUp, so the server is built with the defaults back in place.
    const TrajectoryLimits defaults;
    limits.velocity_limits = defaults.velocity_limits;
    limits.acceleration_limits = defaults.acceleration_limits;
    // Index 2 is joint C. TARGET, with C at 0.3, lies outside this range, so the tests of this
    // fixture use positions of their own.
    limits.ranges[2] = { 1.4, 1.7 };
  }
};
}  // namespace

// The paths are judged as cubics through position and velocity at each point, so a goal can break
// a limit between two points that both keep it.
TEST_F(ArmLimitsTest, GoalsBeyondTheArmsLimitsAreRefusedAndThoseAtThemRun)
{
  // C sits just below its upper limit of 1.7. Leaving at 3 rad/s and returning to rest at the same
  // place after 1 s, it follows 1.68 + 3(s - 2s² + s³), which peaks at s = 1/3 with 1.68 + 3 ·
  // 4/27 = 2.12444.
  const std::vector<double> here = { 0.1, 0.2, 1.68, 0.4, 0.5, 0.6 };
  // From rest to rest the peak speed is 1.5 · distance / time and the peak acceleration 6 ·
  // distance / time². A over 4 rad in 1 s reaches 6 rad/s. B over 0.1 rad in 0.05 s reaches only 3
  // rad/s, but 240 rad/s², so it is the acceleration that refuses it.
  auto with = [&](size_t j, double q) {
    std::vector<double> p = here;
    p[j] = q;
    return p;
  };
  // Used also for the goal that ends exactly at A's limit: π/2 rad in 1 s from rest, with a final
  // velocity of π, makes the cubic (π/2)s², whose velocity πs grows evenly and reaches the limit
  // only at the end.
  auto velocity = [&](size_t j, double v) {
    std::vector<double> out = ZEROS;
    out[j] = v;
    return out;
  };
  struct Case
  {
    const char* what;
    control_msgs::FollowJointTrajectoryGoal goal;
    std::string text;  // "": it runs
  };
  // These goals move A by 0.1 rad in 1 s, well within the limits, so the array of the wrong length
  // is the only thing to refuse. The same motion with full arrays has to run.
  auto short_accelerations = goalOf(JOINTS, { { here, ZEROS, 0 }, { with(0, 0.2), ZEROS, 1 } });
  short_accelerations.trajectory.points[1].accelerations = { 0, 0, 0 };
  auto short_efforts = goalOf(JOINTS, { { here, ZEROS, 0 }, { with(0, 0.2), ZEROS, 1 } });
  short_efforts.trajectory.points[0].effort = { 0, 0, 0, 0, 0, 0, 0 };
  auto full_arrays = goalOf(JOINTS, { { here, ZEROS, 0 }, { with(0, 0.2), ZEROS, 1 } });
  full_arrays.trajectory.points[1].accelerations = ZEROS;
  full_arrays.trajectory.points[1].effort = ZEROS;
  // clang-format off
  const std::vector<Case> cases = {
    { "6 rad/s on A: 4 rad in 1 s",
      goalOf(JOINTS, { { here, ZEROS, 0 }, { with(0, 4.1), ZEROS, 1 } }),
      "Received a goal whose path moves joint A at up to 6 rad/s between point 0 and point 1, faster than "
      "joint_limits/A/max_velocity 3.141593" },
    { "a declared velocity above A's limit",
      goalOf(JOINTS, { { here, ZEROS, 0 }, { with(0, 1.0), velocity(0, 3.2), 1 } }),
      "Received a goal with a velocity of 3.2 rad/s for joint A at point 1, faster than "
      "joint_limits/A/max_velocity 3.141593" },
    { "C leaves its range between two points inside it",
      goalOf(JOINTS, { { here, velocity(2, 3.0), 0 }, { here, ZEROS, 1 } }),
      "Received a goal whose path takes joint C to 2.12444 rad between point 0 and point 1, outside "
      "[1.400000, 1.700000] rad (joint_limits/C/min_position, max_position)" },
    { "0.1 rad in 50 ms on B: 3 rad/s, but 240 rad/s^2",
      goalOf(JOINTS, { { here, ZEROS, 0 }, { with(1, 0.3), ZEROS, 0.05 } }),
      "Received a goal whose path accelerates joint B at up to 240 rad/s^2 between point 0 and point 1, harder "
      "than joint_limits/B/max_acceleration 40.000000" },
    { "three accelerations", short_accelerations,
      "Received a goal with an invalid number of accelerations: point 1 has 3, allowed: none or 6, one per joint" },
    { "seven efforts", short_efforts,
      "Received a goal with an invalid number of efforts: point 0 has 7, allowed: none or 6, one per joint" },
    // The cubic evaluates to a few units in the last place above π at its end.
    { "ending at exactly A's velocity limit",
      goalOf(JOINTS, { { here, ZEROS, 0 }, { with(0, 0.1 + M_PI / 2), velocity(0, M_PI), 1 } }), "" },
    { "accelerations and efforts for every joint", full_arrays, "" },
  };
  // clang-format on
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Repeated for each case, since a goal that ran has left the arm at its last point while every
    // goal here starts from `here` at time 0.
    arm.placeAt(joints(here));
    const auto state = run(*client, c.goal).state_;
    ASSERT_TRUE(client->getResult());
    if (c.text.empty())
    {
      EXPECT_EQ(state, GoalState::SUCCEEDED) << client->getResult()->error_string;
      continue;
    }
    EXPECT_EQ(state, GoalState::REJECTED);
    EXPECT_EQ(client->getResult()->error_code, Result::INVALID_GOAL);
    EXPECT_EQ(client->getResult()->error_string, c.text);
  }
}

// The refusal has to name the state the robot is in and come with OTHER_FAILURE, as nothing is
// wrong with the goal itself.
TEST_F(ActionServerTest, RefusesGoalsWhileTheRobotIsNotRunning)
{
  struct Case
  {
    RobotState state;
    std::string text;
  };
  const std::vector<Case> cases = {
    { RobotState::Error, "Robot is not ready, check robot_mode" },
    { RobotState::EmergencyStopped, "Robot is emergency stopped" },
    { RobotState::ProtectiveStopped, "Robot is protective stopped" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    server->onRobotStateChange(c.state);
    EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::REJECTED);
    EXPECT_EQ(client->getResult()->error_code, ActionServer::OTHER_FAILURE);
    EXPECT_EQ(client->getResult()->error_string, c.text);
  }
  // Being told of Running is enough to be served again; the refusals leave nothing behind.
  server->onRobotStateChange(RobotState::Running);
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED);
}

// Does without the fixture, whose SetUp already reports Running.
TEST(ActionServer, RefusesEveryGoalBeforeTheFirstRobotState)
{
  StreamFreshness freshness;
  FakeArm arm(freshness);
  ScriptedFollower follower(arm);
  ActionServer server(follower, JOINTS, TrajectoryLimits(), freshness);
  arm.feed(server);
  server.start();
  Client client("follow_joint_trajectory", false);
  ASSERT_TRUE(client.waitForServer(ros::Duration(10)));
  // The arm stands at zero and its packets are coming in, so the robot state never reported is the
  // only reason left to refuse this goal.
  client.sendGoal(goalOf(JOINTS, { { ZEROS, ZEROS, 0 } }));
  ASSERT_TRUE(client.waitForResult(ros::Duration(10)));
  EXPECT_EQ(client.getState().state_, GoalState::REJECTED);
  EXPECT_EQ(client.getResult()->error_code, ActionServer::OTHER_FAILURE);
  EXPECT_EQ(client.getResult()->error_string, "Robot is not ready, check robot_mode");
  // The server is declared after the arm and so destroyed before it; the feeding thread must have
  // ended by then.
  arm.stop();
}

TEST_F(ActionServerTest, ValuesReachTheJointOfTheirName)
{
  // In the controller's order, the same place as the goal's first point below, which lists B, C
  // and A first.
  arm.placeAt({ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 });
  LogCapture log;
  // The goal gives 2.0, 3.0, 1.0 for B, C, A; the follower must get 1.0, 2.0, 3.0 for A, B, C. The
  // first point's velocities are the negated positions, so swapping the two arrays would show as
  // well.
  auto goal = goalOf({ "B", "C", "A", "D", "E", "F" },
                     { { { 0.2, 0.3, 0.1, 0.4, 0.5, 0.6 }, { -0.2, -0.3, -0.1, -0.4, -0.5, -0.6 }, 0 },
                       { { 2.0, 3.0, 1.0, 4.0, 5.0, 6.0 }, ZEROS, 1.5 } });
  EXPECT_EQ(run(*client, goal).state_, GoalState::SUCCEEDED);
  EXPECT_EQ(client->getResult()->error_code, Result::SUCCESSFUL);
  EXPECT_EQ(client->getResult()->error_string, "");

  auto trajectories = follower.trajectories();
  ASSERT_EQ(trajectories.size(), 1u);
  const auto& t = trajectories[0];
  ASSERT_EQ(t.size(), 2u) << "a trajectory from time 0 gets no extra point";
  EXPECT_EQ(t[0].positions, (Joints{ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 }));
  EXPECT_EQ(t[0].velocities, (Joints{ -0.1, -0.2, -0.3, -0.4, -0.5, -0.6 }));
  EXPECT_EQ(t[1].positions, (Joints{ 1.0, 2.0, 3.0, 4.0, 5.0, 6.0 }));
  EXPECT_EQ(t[0].time_from_start, 0us);
  EXPECT_EQ(t[1].time_from_start, 1500000us);
  EXPECT_EQ(log.count(ros::console::levels::Info, "Executing trajectory with 2 points and duration of 1.500s"), 1u);
  EXPECT_EQ(log.count(ros::console::levels::Info, "Trajectory executed successfully"), 1u);
  EXPECT_EQ(follower.stops, 1);
}

TEST_F(ActionServerTest, TrajectoryNotFromTimeZeroStartsAtTheActualState)
{
  const Joints q = { 0.5, 0.6, 0.7, 0.8, 0.9, 1.0 };
  arm.placeAt(q);
  LogCapture log;
  auto goal = goalOf(JOINTS, { { { 1, 1, 1, 1, 1, 1 }, ZEROS, 0.5 }, { { 2, 2, 2, 2, 2, 2 }, ZEROS, 1.0 } });
  EXPECT_EQ(run(*client, goal).state_, GoalState::SUCCEEDED);
  auto t = follower.trajectories().at(0);
  // The two points of the goal and the inserted one. The inserted one sits at time 0, and the
  // goal's own times are not shifted: the duration logged stays 1.000 s.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].positions, q);
  // The arm stands still without creep, so the actual velocity taken over is zero for each joint.
  EXPECT_EQ(t[0].velocities, Joints{});
  EXPECT_EQ(t[0].time_from_start, 0us);
  EXPECT_EQ(t[1].time_from_start, 500000us);
  EXPECT_EQ(log.count(ros::console::levels::Info, "Trajectory without t0 recieved, inserting t0 at currrent position"),
            1u);
  EXPECT_EQ(log.count(ros::console::levels::Info, "Executing trajectory with 3 points and duration of 1.000s"), 1u);
}

TEST_F(ActionServerTest, InsertedPointComesFromOnePacket)
{
  // Every packet carries its own number in all twelve values; a point mixed
  // from two packets shows two numbers.
  arm.packets = false;
  std::atomic<bool> feeding{ true };
  // Sends without a pause, so that many packets arrive while the server takes its point. Packet k
  // carries 0.001 · (k mod 100) in each value: k = 137 gives 0.037 twelve times.
  std::thread feeder([&] {
    RTState_V1_8 packet;
    for (int k = 0; feeding; ++k)
    {
      packet.q_actual.fill(0.001 * (k % 100));
      packet.qd_actual.fill(0.001 * (k % 100));
      server->consume(packet);
    }
  });
  // The arm is wherever the packets put it: the goal asks for no check of it.
  auto goal = goalOf(JOINTS, { { ZEROS, ZEROS, 0.1 } });
  for (const auto& name : JOINTS)
  {
    control_msgs::JointTolerance none;
    none.name = name;
    // -1 switches a check off, for position and for velocity alike. Without that the goals would
    // depend on where the last packet happened to put the arm.
    none.position = none.velocity = -1;
    goal.goal_tolerance.push_back(none);
  }
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(run(*client, goal).state_, GoalState::SUCCEEDED);
  feeding = false;
  // The thread uses locals of this test and the server, so it is joined before the results are
  // looked at.
  feeder.join();

  for (const auto& t : follower.trajectories())
  {
    ASSERT_EQ(t.size(), 2u);
    for (size_t j = 0; j < 6; ++j)
    {
      // Only equality within the point is checked; which packet it came from depends on timing.
      EXPECT_EQ(t[0].positions[j], t[0].positions[0]);
      EXPECT_EQ(t[0].velocities[j], t[0].positions[0]);
    }
  }
}

TEST_F(ActionServerTest, NewGoalPreemptsTheRunningOneAndWaitsForItsStop)
{
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  Timeline first_times, second_times;
  Client& second = newClient();
  sendTimed(*client, simpleGoal(), first_times);
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the first goal to execute"));

  LogCapture log;
  sendTimed(second, simpleGoal(), second_times);
  expectEnd(*client, GoalState::PREEMPTED, Result::INVALID_GOAL, "Received another trajectory");
  EXPECT_EQ(client->getState().getText(), "Received another trajectory");

  // executing at 1 alone could still be the first goal. Two recorded trajectories tell that it is
  // the second.
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1 && follower.trajectories().size() == 2; },
                      "the second goal to execute"));
  // The client hears of its goal becoming active in a callback, which may come after the follower
  // has begun. The time is therefore awaited, and read under the mutex that guards the timeline; a
  // default time point means not yet.
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(second_times.mutex);
        return second_times.active != Clock::time_point{};
      },
      "the second client to see its goal active"));
  EXPECT_EQ(log.count(ros::console::levels::Info, "Trajectory replaced"), 1u);
  {
    std::lock_guard<std::mutex> lock(second_times.mutex);
    EXPECT_GE(second_times.active - follower.stoppedAt(), 250ms)
        << "accepted only after the first stopped and 250 ms passed";
  }

  // The second goal ends as a normal success, so the takeover has left nothing behind that would
  // interrupt it.
  follower.release();
  expectEnd(second, GoalState::SUCCEEDED, Result::SUCCESSFUL, "");
}

// An empty trajectory stops the arm where it is and succeeds, as
// joint_trajectory_controller takes it: with no goal running at once and
// without the robot, while one runs once the follower has let go of it.
TEST_F(ActionServerTest, EmptyTrajectoryStopsTheArmAndSucceeds)
{
  // Without points and also without joint names, which a goal that has points could not leave out.
  control_msgs::FollowJointTrajectoryGoal empty;
  EXPECT_EQ(run(*client, empty).state_, GoalState::SUCCEEDED);
  EXPECT_EQ(follower.starts, 0) << "nothing to stop: the robot is left alone";

  follower.execute_mode = ScriptedFollower::Execute::Hold;
  Client& stopper = newClient();
  client->sendGoal(simpleGoal());
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));
  stopper.sendGoal(empty);
  expectEnd(*client, GoalState::PREEMPTED, Result::INVALID_GOAL, "Received another trajectory");
  expectEnd(stopper, GoalState::SUCCEEDED, Result::SUCCESSFUL, "");
  // Each is 1: the first empty goal started nothing, and the second ended the goal that was
  // running without starting another.
  EXPECT_EQ(follower.starts, follower.stops) << "the follower let go before the empty goal succeeded";
}

TEST_F(ActionServerTest, GoalsFasterThanTheyCanBeTakenOverAllEnd)
{
  // Each takeover lasts at least 250 ms; this many goals at once are more
  // than actionlib keeps waiting for a callback that is still busy.
  constexpr int COUNT = 150;
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  // The simple client follows one goal at a time. This one gives a handle for each, so every
  // goal's own end can be checked.
  actionlib::ActionClient<control_msgs::FollowJointTrajectoryAction> burst("follow_joint_trajectory");
  ASSERT_TRUE(burst.waitForActionServerToStart(ros::Duration(10)));
  std::vector<actionlib::ClientGoalHandle<control_msgs::FollowJointTrajectoryAction>> handles;
  // The goal's number is written into its position, 0.001 rad for each step, so the trajectory
  // that reaches the follower tells which goal it is; the last one is at 0.149.
  auto tagged = [](int i) {
    const std::vector<double> tag(6, 0.001 * i);
    auto goal = goalOf(JOINTS, { { tag, ZEROS, 1.0 } });
    goal.goal_time_tolerance = ros::Duration(60.0);
    return goal;
  };
  for (int i = 0; i < COUNT; ++i)
  {
    auto goal = tagged(i);
    // Goals 5, 15 and so on up to 145. The last, 149, is valid, so there is one that must get
    // through to the follower.
    if (i % 10 == 5)
      goal.trajectory.joint_names[0] = "X";  // refused for itself, whatever follows it
    handles.push_back(burst.sendGoal(goal));
    // Paced sending, not a wait for something to happen: the client's own
    // publisher keeps only a few goals that it has not yet written.
    std::this_thread::sleep_for(2ms);
  }

  auto ended = [](auto& h) { return h.getCommState() == actionlib::CommState::DONE; };
  // Longer than the default: if each of the 135 valid goals were taken over in turn at 250 ms,
  // that would be about 34 s.
  ASSERT_TRUE(waitFor([&] { return std::all_of(handles.begin(), handles.end() - 1, ended); },
                      "every goal but the last to end", 60s));
  ASSERT_TRUE(waitFor(
      [&] {
        // back() is reached only once executing is 1, and by then a trajectory has been recorded.
        // The exact comparison holds because both sides compute the same product and the message
        // carries the double unchanged.
        return follower.executing == 1 && follower.trajectories().back().back().positions[0] == 0.001 * (COUNT - 1);
      },
      "the last goal to execute"));
  follower.release();
  ASSERT_TRUE(waitFor([&] { return ended(handles.back()); }, "the last goal to end"));

  for (int i = 0; i < COUNT; ++i)
  {
    SCOPED_TRACE("goal " + std::to_string(i));
    auto result = handles[i].getResult();
    ASSERT_TRUE(result);
    const auto state = handles[i].getTerminalState().state_;
    if (i == COUNT - 1)
    {
      EXPECT_EQ(state, actionlib::TerminalState::SUCCEEDED);
      EXPECT_EQ(result->error_code, Result::SUCCESSFUL);
    }
    else if (i % 10 == 5)
    {
      EXPECT_EQ(state, actionlib::TerminalState::REJECTED);
      EXPECT_EQ(result->error_code, Result::INVALID_JOINTS);
    }
    else
    {
      // Depends on timing: a goal overtaken before it began is rejected, one that had begun is
      // preempted. Code and text are the same for both.
      EXPECT_TRUE(state == actionlib::TerminalState::REJECTED || state == actionlib::TerminalState::PREEMPTED);
      EXPECT_EQ(result->error_code, Result::INVALID_GOAL);
      EXPECT_EQ(result->error_string, "Received another trajectory");
    }
  }
  EXPECT_EQ(follower.starts, follower.stops) << "every goal begun was stopped";
}

TEST_F(ActionServerTest, InvalidGoalLeavesTheRunningOneAlone)
{
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  Timeline times;
  sendTimed(*client, simpleGoal(), times);
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));

  Client& other = newClient();
  // Differs from a good goal in one name only, so the name is the one reason to refuse it.
  auto wrong = simpleGoal();
  wrong.trajectory.joint_names[0] = "X";
  EXPECT_EQ(run(other, wrong).state_, GoalState::REJECTED);
  EXPECT_EQ(follower.executing, 1) << "a goal refused for itself does not preempt";

  follower.release();
  // expectEnd compares the whole text, but this one contains a measured time, so only its
  // beginning is checked.
  ASSERT_TRUE(client->waitForResult(ros::Duration(10))) << "the goal never ended";
  EXPECT_EQ(client->getState().state_, GoalState::SUCCEEDED);
  // The holding follower leaves the arm standing while the path runs on,
  // as the controller's target then shows: the success says so.
  EXPECT_EQ(client->getResult()->error_string.rfind("Trajectory executed through a degraded stream: the controller's "
                                                    "target stalled or braked for ",
                                                    0),
            0u)
      << client->getResult()->error_string;
}

TEST_F(ActionServerTest, CancelEndsTheGoalAfterTheFollowerStopped)
{
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  Timeline times;
  LogCapture log;
  sendTimed(*client, simpleGoal(), times);
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));
  client->cancelGoal();

  expectEnd(*client, GoalState::PREEMPTED, ActionServer::OTHER_FAILURE, "Goal cancelled by client");
  // The cancelled goal is let go exactly once.
  EXPECT_EQ(follower.stops, 1);
  {
    std::lock_guard<std::mutex> lock(times.mutex);
    // Both times come from the same steady clock, one taken in the follower's stop and one when
    // the client saw the end.
    EXPECT_LT(follower.stoppedAt(), times.done) << "stopped before the cancellation was reported";
  }
  EXPECT_EQ(log.count(ros::console::levels::Info, "Trajectory interrupted"), 1u);

  follower.execute_mode = ScriptedFollower::Execute::Finish;
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED) << "the server serves on";
}

// The robot state watch is told at once that the goal will end: it waits
// for no other thread. The goal's end is reported once the follower has let
// go, and logged with what stopped the robot.
TEST_F(ActionServerTest, SafetyStopAbortsTheRunningGoal)
{
  struct Case
  {
    RobotState stop;
    std::string text;
  };
  const std::vector<Case> cases = {
    { RobotState::ProtectiveStopped, "Robot safety stop: protective stop" },
    { RobotState::EmergencyStopped, "Robot safety stop: emergency stop" },
    { RobotState::Error, "Robot safety stop: the robot left its running mode" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    follower.execute_mode = ScriptedFollower::Execute::Hold;
    // Only release() ends the goal now, so the test decides when the follower lets go and can look
    // at the time between the state change and the goal's end.
    follower.slow_to_let_go = true;
    // Undoes the release of the previous case, without which this goal would finish at once.
    follower.hold();
    Timeline times;
    LogCapture log;
    sendTimed(*client, simpleGoal(), times);
    ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));

    server->onRobotStateChange(RobotState::Running);
    // The 0.3 s outlast the goal's 0.2 s path; its wide goal time tolerance is what keeps it
    // active until then.
    EXPECT_FALSE(client->waitForResult(ros::Duration(0.3))) << "Running interrupts nothing";

    const int stops = follower.stops;
    // Called on the thread that later calls release(). If the call waited for the follower to let
    // go, it would never return.
    server->onRobotStateChange(c.stop);
    EXPECT_EQ(follower.executing, 1) << "the state change returns while the follower still holds on";
    EXPECT_EQ(follower.stops, stops);
    follower.release();
    expectEnd(*client, GoalState::ABORTED, ActionServer::OTHER_FAILURE, c.text);
    EXPECT_EQ(client->getState().getText(), c.text);
    EXPECT_EQ(follower.stops, stops + 1);
    {
      std::lock_guard<std::mutex> lock(times.mutex);
      EXPECT_LT(follower.stoppedAt(), times.done) << "stopped before the end was reported";
    }
    EXPECT_EQ(log.count(ros::console::levels::Warn, "Trajectory interrupted: " + c.text), 1u);

    // Without this the next case's goal would be refused.
    server->onRobotStateChange(RobotState::Running);
  }
  follower.slow_to_let_go = false;
  follower.execute_mode = ScriptedFollower::Execute::Finish;
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED);

  // Without a goal, a stop only changes what the next goal is told.
  server->onRobotStateChange(RobotState::ProtectiveStopped);
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::REJECTED);
  EXPECT_EQ(client->getResult()->error_string, "Robot is protective stopped");
}

// With require_activation Always, a goal refused while the robot runs and
// only the operator's confirmation is missing says so, also after a stop
// that has been released; the robot state watch tells the server.
TEST_F(ActionServerTest, RefusalsNameAMissingRobotEnable)
{
  // As the node starts it: the server in Error until the watch says more.
  server->onRobotStateChange(RobotState::Error);
  ServiceStopper watch({ server.get() }, ActivationMode::Always);
  server->watchActivation(watch);
  // Feeds the watch a mode packet as the state stream would. The watch turns it into a robot state
  // for the server, so the test never calls onRobotStateChange itself from here on.
  auto modeData = [&](bool running, bool protective_stop) {
    RobotModeData_V3_2 data;
    data.robot_mode = running ? robot_mode_V3_X::RUNNING : robot_mode_V3_X::IDLE;
    data.protective_stopped = protective_stop;
    EXPECT_TRUE(watch.consume(data));
  };
  // Sends a goal that has to be refused and returns the reason given.
  auto refusal = [&] {
    EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::REJECTED);
    EXPECT_EQ(client->getResult()->error_code, ActionServer::OTHER_FAILURE);
    return client->getResult()->error_string;
  };
  const std::string waiting = "Robot is not enabled: waiting for corvid/robot_enable (require_activation Always)";

  modeData(false, false);
  EXPECT_EQ(refusal(), "Robot is not ready, check robot_mode");
  modeData(true, false);
  EXPECT_EQ(refusal(), waiting) << "running, not yet enabled";

  ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/robot_enable", false); }, "corvid/robot_enable"));
  std_srvs::Empty enable;
  ASSERT_TRUE(ros::service::call("corvid/robot_enable", enable));
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED) << "enabled";

  // The mode is still running, but the stop is what the refusal names: it takes precedence over
  // the missing enable.
  modeData(true, true);
  EXPECT_EQ(refusal(), "Robot is protective stopped");
  modeData(true, false);
  EXPECT_EQ(refusal(), waiting) << "the stop released, not yet enabled again";
  // The stop has used up the first enable, so goals run again only after a second call.
  ASSERT_TRUE(ros::service::call("corvid/robot_enable", enable));
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED);
}

TEST_F(ActionServerTest, FollowerFailuresAbortTheGoal)
{
  // A start that failed has nothing to let go of, so stop() must not follow it; after a failed
  // execution it must.
  struct Case
  {
    ScriptedFollower::Start start;
    ScriptedFollower::Execute execute;
    std::string text;
    int stops;  // stop runs only after a start
  };
  const std::vector<Case> cases = {
    { ScriptedFollower::Start::Fail, ScriptedFollower::Execute::Finish, "Robot connection could not be established",
      0 },
    { ScriptedFollower::Start::Succeed, ScriptedFollower::Execute::Fail, "Connection to robot was lost", 1 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    follower.start_mode = c.start;
    follower.execute_mode = c.execute;
    int stops = follower.stops;
    // Waits for the end. expectEnd then looks at the same goal, already ended, and returns at
    // once.
    run(*client, simpleGoal());
    expectEnd(*client, GoalState::ABORTED, ActionServer::OTHER_FAILURE, c.text);
    EXPECT_EQ(client->getState().getText(), c.text);
    EXPECT_EQ(follower.stops - stops, c.stops);
  }
  follower.start_mode = ScriptedFollower::Start::Succeed;
  follower.execute_mode = ScriptedFollower::Execute::Finish;
  EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED) << "the server serves on";
}

// What the host's TCP saw of the robot connection is named in the result:
// a goal that arrived through a degraded stream succeeds and says so, a
// lost connection says what the link went through; a link the follower
// does not watch, or one that resent nothing, adds nothing.
TEST_F(ActionServerTest, ResultsNameTheLinksRetransmissions)
{
  // -1 is a link that is not watched and 0 a watched one that resent nothing; both leave the text
  // empty. A count above zero follows the success as a remark and the lost connection as an
  // explanation.
  struct Case
  {
    int retransmissions;
    ScriptedFollower::Execute execute;
    GoalState::StateEnum state;
    int32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
    { -1, ScriptedFollower::Execute::Finish, GoalState::SUCCEEDED, Result::SUCCESSFUL, "" },
    { 0, ScriptedFollower::Execute::Finish, GoalState::SUCCEEDED, Result::SUCCESSFUL, "" },
    { 3, ScriptedFollower::Execute::Finish, GoalState::SUCCEEDED, Result::SUCCESSFUL,
      "Trajectory executed through a degraded stream: 3 TCP retransmissions to the robot, up to 280 bytes "
      "unacknowledged" },
    { 12, ScriptedFollower::Execute::Fail, GoalState::ABORTED, ActionServer::OTHER_FAILURE,
      "Connection to robot was lost: 12 TCP retransmissions to the robot, up to 280 bytes unacknowledged" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    follower.retransmissions = c.retransmissions;
    follower.execute_mode = c.execute;
    EXPECT_EQ(run(*client, simpleGoal()).state_, c.state);
    ASSERT_TRUE(client->getResult());
    EXPECT_EQ(client->getResult()->error_code, c.code);
    EXPECT_EQ(client->getResult()->error_string, c.text);
  }
  follower.retransmissions = -1;
  follower.execute_mode = ScriptedFollower::Execute::Finish;
}

TEST(ActionServerTimes, ConvertTruncatesTowardZero)
{
  // 1999 ns before zero give -1 µs, where rounding down would give -2. The case of 3000 s gives
  // 3000000001 µs, more than a signed 32-bit count can hold.
  struct Case
  {
    int32_t sec, nsec;
    int64_t us;
  };
  for (const Case& c : { Case{ 0, 0, 0 }, Case{ 1, 999, 1000000 }, Case{ 2, 500000999, 2500000 }, Case{ 0, -1999, -1 },
                         Case{ -1, 0, -1000000 }, Case{ 3000, 1000, 3000000001 } })
  {
    // The fields are set one by one because the constructor from seconds and nanoseconds would
    // bring a negative nanosecond part into range and change the case.
    ros::Duration d;
    d.sec = c.sec;
    d.nsec = c.nsec;
    EXPECT_EQ(convert(d).count(), c.us) << c.sec << " s " << c.nsec << " ns";
  }
}

namespace
{
// Follows the message's conventions: 0, also the default for the velocity, takes the node's own
// tolerance and -1 removes the check.
control_msgs::JointTolerance tolerance(const std::string& joint, double position, double velocity = 0.0)
{
  control_msgs::JointTolerance t;
  t.name = joint;
  t.position = position;
  t.velocity = velocity;
  return t;
}

// TARGET with joint C short of it by 0.05 rad.
Joints shortOfTarget()
{
  // C ends at 0.25 instead of 0.3: outside the default tolerance of 0.01 rad, inside the 0.1 rad
  // that one case asks for.
  Joints q = joints(TARGET);
  q[2] -= 0.05;
  return q;
}

struct ArmCase
{
  const char* what;
  std::function<void(control_msgs::FollowJointTrajectoryGoal&)> goal;  // the goal's own tolerances
  Joints arm_end;                                                      // where the arm goes ...
  std::chrono::milliseconds glide;                                     // ... in this time, from rest at 0
  Joints creep;                                                        // velocities it reports beyond that
  GoalState::StateEnum state;
  int code;
  // Fragments and not the whole text, since measured times and errors that vary from run to run
  // stand between them.
  std::vector<std::string> text;  // fragments of the error string, in order
};

// The goal's arm does what the case says while the follower holds: the
// goal ends only as the server judges the arm.
class ArmTolerancesTest : public ActionServerTest
{
protected:
  void runCases(const std::vector<ArmCase>& cases)
  {
    follower.execute_mode = ScriptedFollower::Execute::Hold;
    // The follower never finishes the goal nor moves the arm, so both the end and its reason come
    // from the server's view of the packets.
    follower.moves_arm = false;
    for (const ArmCase& c : cases)
    {
      SCOPED_TRACE(c.what);
      // Cleared before placeAt, whose wait then covers both: the server has a packet of an arm at
      // zero and at rest before the goal is sent.
      arm.creep({});
      arm.placeAt({});
      auto goal = goalOf(JOINTS, { { TARGET, ZEROS, 0.4 } });
      c.goal(goal);
      // Counts the trajectories so far, as those of earlier cases stay recorded. One more means
      // that this case's goal has reached the follower.
      const int executed = follower.trajectories().size();
      Timeline times;
      sendTimed(*client, goal, times);
      ASSERT_TRUE(waitFor([&] { return follower.trajectories().size() == executed + 1u; }, "the goal to execute"));
      // The arm sets off only once the goal executes, so the glide and the 0.4 s trajectory run
      // side by side.
      arm.glideTo(c.arm_end, c.glide);
      arm.creep(c.creep);
      const auto glide_end = Clock::now() + c.glide;

      ASSERT_TRUE(client->waitForResult(ros::Duration(10))) << "the goal never ended";
      EXPECT_EQ(client->getState().state_, c.state) << client->getState().toString();
      ASSERT_TRUE(client->getResult());
      EXPECT_EQ(client->getResult()->error_code, c.code);
      const std::string& text = client->getResult()->error_string;
      size_t at = 0;
      for (const auto& fragment : c.text)
      {
        // Each search begins where the last fragment was found, so the fragments have to appear in
        // their order.
        at = text.find(fragment, at);
        ASSERT_NE(at, std::string::npos) << "'" << fragment << "' in\n" << text;
      }
      if (c.state == GoalState::SUCCEEDED)
      {
        std::lock_guard<std::mutex> lock(times.mutex);
        // Near its end the arm is already close to the last point but still at full speed: F does
        // 0.6 rad in 900 ms, about 0.67 rad/s, against a tolerance of 0.05. So success has to wait
        // for the arm to come to rest.
        EXPECT_GE(times.done, glide_end) << "succeeded before the arm had arrived";
      }
      EXPECT_EQ(follower.executing, 0) << "the follower was let go before the end was reported";
      follower.hold();
    }
  }
};

const std::string GOAL_VIOLATED = "Goal tolerance violated ";
const std::string PATH_VIOLATED = "Path tolerance violated at ";
}  // namespace

TEST_F(ArmTolerancesTest, GoalsEndAsTheArmArrivesOrNot)
{
  // Leaves the goal without tolerances, so the defaults apply: 0.01 rad, 0.05 rad/s, 1 s of goal
  // time and no check of the path. An arm that needs 900 or 1200 ms arrives before 0.4 s + 1 s
  // have passed.
  const auto none = [](control_msgs::FollowJointTrajectoryGoal&) {};
  const Joints target = joints(TARGET), still{};
  // B stands at its target but reports 0.1 rad/s. The error is desired less actual, 0 - 0.1, hence
  // the minus sign in the expected text. For the path case, F should be at 0.3 rad after 0.2 s,
  // but an arm taking 1200 ms is only at 0.1.
  const Joints creeping = { 0, 0.1, 0, 0, 0, 0 };
  runCases({
      { "an arm that lags arrives within the goal time",
        none,
        target,
        900ms,
        still,
        GoalState::SUCCEEDED,
        Result::SUCCESSFUL,
        {} },
      { "an arm that stops short",
        none,
        shortOfTarget(),
        300ms,
        still,
        GoalState::ABORTED,
        Result::GOAL_TOLERANCE_VIOLATED,
        { GOAL_VIOLATED, " s after the trajectory's end (goal_time_tolerance 1.000 s): ",
          "joint C has a position error of 0.050000 rad against the last point (tolerance 0.010000 rad)" } },
      { "an arm that keeps creeping",
        none,
        target,
        300ms,
        creeping,
        GoalState::ABORTED,
        Result::GOAL_TOLERANCE_VIOLATED,
        { GOAL_VIOLATED,
          "joint B has a velocity error of -0.100000 rad/s against the last point (tolerance 0.050000 rad/s)" } },
      { "an arm that lags keeps to no path by default",
        none,
        target,
        1200ms,
        still,
        GoalState::SUCCEEDED,
        Result::SUCCESSFUL,
        {} },
      { "the goal's path tolerance",
        [](auto& g) { g.path_tolerance = { tolerance("F", 0.05) }; },
        target,
        1200ms,
        still,
        GoalState::ABORTED,
        Result::PATH_TOLERANCE_VIOLATED,
        { PATH_VIOLATED, "joint F has a position error of ", "rad against the trajectory (tolerance 0.050000 rad)" } },
  });
}

TEST_F(ArmTolerancesTest, GoalToleranceConventions)
{
  const Joints target = joints(TARGET), still{};
  // The same creep that breaks the default of 0.05 rad/s passes here under the goal's own 0.2,
  // while the 0 given for the position keeps the node's tolerance.
  const Joints creeping = { 0, 0.1, 0, 0, 0, 0 };
  runCases({
      { "a wider position tolerance of the goal's own",
        [](auto& g) { g.goal_tolerance = { tolerance("C", 0.1) }; },
        shortOfTarget(),
        300ms,
        still,
        GoalState::SUCCEEDED,
        Result::SUCCESSFUL,
        {} },
      { "-1 removes the check",
        [](auto& g) { g.goal_tolerance = { tolerance("C", -1) }; },
        shortOfTarget(),
        300ms,
        still,
        GoalState::SUCCEEDED,
        Result::SUCCESSFUL,
        {} },
      { "0 takes the node's",
        [](auto& g) { g.goal_tolerance = { tolerance("C", 0) }; },
        shortOfTarget(),
        300ms,
        still,
        GoalState::ABORTED,
        Result::GOAL_TOLERANCE_VIOLATED,
        { GOAL_VIOLATED,
          "joint C has a position error of 0.050000 rad against the last point (tolerance 0.010000 rad)" } },
      { "a velocity tolerance of the goal's own",
        [](auto& g) { g.goal_tolerance = { tolerance("B", 0, 0.2) }; },
        target,
        300ms,
        creeping,
        GoalState::SUCCEEDED,
        Result::SUCCESSFUL,
        {} },
      { "a goal time of the goal's own",
        [](auto& g) { g.goal_time_tolerance = ros::Duration(0.2); },
        shortOfTarget(),
        300ms,
        still,
        GoalState::ABORTED,
        Result::GOAL_TOLERANCE_VIOLATED,
        { GOAL_VIOLATED, "(goal_time_tolerance 0.200 s): joint C" } },
  });
}

namespace
{
class NodePathToleranceTest : public ArmTolerancesTest
{
protected:
  NodePathToleranceTest()
  {
    // Applies to all six joints and is set before SetUp builds the server. The base fixtures leave
    // the path unchecked unless a goal asks for it.
    limits.path_position_tolerance.fill(0.05);
  }
};
}  // namespace

// The arm takes 1200 ms for a path of 0.4 s. F has the farthest to go, so its error grows fastest
// and it is the joint that the first case expects to be named.
TEST_F(NodePathToleranceTest, PathToleranceConventions)
{
  runCases({
      { "0 takes the node's",
        [](auto& g) { g.path_tolerance = { tolerance("F", 0) }; },
        joints(TARGET),
        1200ms,
        {},
        GoalState::ABORTED,
        Result::PATH_TOLERANCE_VIOLATED,
        { PATH_VIOLATED, "joint F has a position error of " } },
      { "-1 removes the check",
        [](auto& g) {
          // Each joint has to be exempted by name, as the node's tolerance would still hold for
          // the ones left out.
          for (const auto& name : JOINTS)
            g.path_tolerance.push_back(tolerance(name, -1));
        },
        joints(TARGET),
        1200ms,
        {},
        GoalState::SUCCEEDED,
        Result::SUCCESSFUL,
        {} },
  });
}

TEST_F(ActionServerTest, StaleStreamsRefuseGoalsAndStopTheRunningOne)
{
  struct Case
  {
    const char* what;
    // Points to the member that silences one stream, so both streams run through the same steps.
    std::atomic<bool> FakeArm::*silence;
    std::string text;  // the beginning of the error string
    std::string limit;
  };
  char realtime_limit[32];
  // Built from the fixture's limit, which grows in a sanitizer build; at a factor of 1 it reads
  // 0.125 s. The state stream's limit is the fixed 1.000 s.
  std::snprintf(realtime_limit, sizeof realtime_limit, " s old (limit %.3f s)", limits.realtime_max_age);
  const std::vector<Case> cases = {
    { "realtime", &FakeArm::realtime_silent, "Robot state is stale: the latest realtime packet is ", realtime_limit },
    { "state", &FakeArm::state_silent, "Robot state is stale: the latest robot mode data of the state stream is ",
      " s old (limit 1.000 s)" },
  };
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Far from its end when the stream goes quiet.
    auto goal = goalOf(JOINTS, { { ZEROS, ZEROS, 30.0 } });
    client->sendGoal(goal);
    ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));
    const int stops = follower.stops;
    arm.*c.silence = true;
    ASSERT_TRUE(client->waitForResult(ros::Duration(10))) << "the goal never ended";
    EXPECT_EQ(client->getState().state_, GoalState::ABORTED);
    EXPECT_EQ(client->getResult()->error_code, ActionServer::OTHER_FAILURE);
    const std::string aborted = client->getResult()->error_string;
    // The measured age stands between the fixed beginning and the limit, so the two are looked for
    // separately.
    EXPECT_EQ(aborted.rfind(c.text, 0), 0u) << aborted;
    EXPECT_NE(aborted.find(c.limit), std::string::npos) << aborted;
    EXPECT_EQ(follower.stops, stops + 1) << "the robot is let go";

    const int starts = follower.starts;
    // The stream is still silent, so the same goal is now refused up front instead of aborted.
    EXPECT_EQ(run(*client, goal).state_, GoalState::REJECTED);
    EXPECT_EQ(client->getResult()->error_code, ActionServer::OTHER_FAILURE);
    EXPECT_EQ(client->getResult()->error_string.rfind(c.text, 0), 0u) << client->getResult()->error_string;
    EXPECT_EQ(follower.starts, starts) << "nothing reaches the robot";

    arm.*c.silence = false;
    // Leaves the arm in place and serves as a wait for two more cycles. By the second count the
    // state stream of the cycle before has been recorded too, so both streams are fresh when the
    // goal is sent.
    arm.placeAt(arm.position());
    follower.execute_mode = ScriptedFollower::Execute::Finish;
    EXPECT_EQ(run(*client, simpleGoal()).state_, GoalState::SUCCEEDED) << "served again once the stream is back";
    follower.execute_mode = ScriptedFollower::Execute::Hold;
  }
}

// The arm is never fed to the server and is here only because the follower needs one. Running is
// reported, so that the missing packets are the reason to refuse.
TEST(ActionServer, RefusesGoalsBeforeAnyPacketCame)
{
  StreamFreshness freshness;
  FakeArm arm(freshness);
  ScriptedFollower follower(arm);
  ActionServer server(follower, JOINTS, TrajectoryLimits(), freshness);
  server.start();
  server.onRobotStateChange(RobotState::Running);
  Client client("follow_joint_trajectory", false);
  ASSERT_TRUE(client.waitForServer(ros::Duration(10)));
  client.sendGoal(goalOf(JOINTS, { { TARGET, ZEROS, 1.0 } }));
  ASSERT_TRUE(client.waitForResult(ros::Duration(10)));
  EXPECT_EQ(client.getState().state_, GoalState::REJECTED);
  EXPECT_EQ(client.getResult()->error_code, ActionServer::OTHER_FAILURE);
  EXPECT_EQ(client.getResult()->error_string, "Robot state is stale: no realtime packet has arrived yet");
  EXPECT_EQ(follower.starts, 0);
}

TEST_F(ActionServerTest, FeedbackReportsDesiredActualAndErrorInTheGoalsOrder)
{
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  follower.moves_arm = false;
  const std::vector<std::string> order = { "F", "D", "B", "A", "C", "E" };
  // For each place in the goal's order, the index of that joint in JOINTS: F is 5, D is 3. The
  // target becomes 0.6, 0.4, 0.2, 0.1, 0.3, 0.5.
  const std::vector<size_t> controller_index = { 5, 3, 1, 0, 2, 4 };
  std::vector<double> target;
  for (size_t i : controller_index)
    target.push_back(TARGET[i]);
  const double T = 1.0;
  auto goal = goalOf(order, { { target, ZEROS, T } });
  goal.goal_time_tolerance = ros::Duration(60.0);

  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, control_msgs::FollowJointTrajectoryFeedback>> feedback;
  client->sendGoal(goal, Client::SimpleDoneCallback(), Client::SimpleActiveCallback(),
                   [&](const control_msgs::FollowJointTrajectoryFeedbackConstPtr& f) {
                     // The callback runs while the test sleeps and waits, so the list is shared
                     // and the time noted on arrival decides whether an entry falls into the
                     // measured window.
                     std::lock_guard<std::mutex> lock(mutex);
                     feedback.emplace_back(Clock::now(), *f);
                   });
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));
  // The arm lags: half the speed.
  arm.glideTo(joints(TARGET), std::chrono::milliseconds(static_cast<int>(2000 * T)));
  // The packets sent within the window set the upper bound for the feedback, and its length in
  // seconds the lower one.
  const uint64_t packets_before = arm.sent;
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * T)));
  const auto until = Clock::now();
  const uint64_t packets = arm.sent - packets_before;
  client->cancelGoal();
  ASSERT_TRUE(client->waitForResult(ros::Duration(10)));

  std::lock_guard<std::mutex> lock(mutex);
  size_t in_window = 0;
  for (const auto& f : feedback)
    in_window += f.first >= from && f.first <= until;
  const double seconds = std::chrono::duration<double>(until - from).count();
  // At 125 packets a second a window of 1 s allows up to about 126 messages and asks for at least
  // 25. The 1 added below covers feedback for a packet sent just before the window began.
  EXPECT_GE(in_window, 25 * seconds / tessera_test::kTimeScale) << "at least 25 Hz";
  EXPECT_LE(in_window, packets + 1) << "at most one per realtime packet";

  ASSERT_FALSE(feedback.empty());
  double last_actual = -1;
  for (const auto& entry : feedback)
  {
    const auto& f = entry.second;
    ASSERT_EQ(f.joint_names, order);
    for (const auto* p : { &f.desired, &f.actual, &f.error })
    {
      ASSERT_EQ(p->positions.size(), 6u);
      ASSERT_EQ(p->velocities.size(), 6u);
    }
    const double t = f.desired.time_from_start.toSec();
    // Held at 1 past the end of the trajectory, where the desired state stays at the goal's point
    // at rest.
    const double s = std::min(t / T, 1.0);
    for (size_t g = 0; g < 6; ++g)
    {
      SCOPED_TRACE(order[g] + " at " + std::to_string(t) + " s");
      // From rest to rest: the cubic through the goal's point.
      EXPECT_NEAR(f.desired.positions[g], target[g] * (3 * s * s - 2 * s * s * s), 1e-9);
      EXPECT_NEAR(f.desired.velocities[g], target[g] * (6 * s - 6 * s * s) / T, 1e-9);
      EXPECT_DOUBLE_EQ(f.error.positions[g], f.desired.positions[g] - f.actual.positions[g]);
      EXPECT_DOUBLE_EQ(f.error.velocities[g], f.desired.velocities[g] - f.actual.velocities[g]);
      EXPECT_GE(f.actual.positions[g], 0.0);
      EXPECT_LE(f.actual.positions[g], target[g] + 1e-12);
    }
    // The arm glides along, joint F the furthest.
    EXPECT_GE(f.actual.positions[0], last_actual);
    last_actual = f.actual.positions[0];
  }
}

TEST_F(ActionServerTest, ShutdownEndsRunningAndWaitingGoals)
{
  follower.execute_mode = ScriptedFollower::Execute::Hold;
  // One goal on its way to the robot, the other waiting for its turn; and
  // a goal that waits for the robot's connection in a server of its own.
  Client& waiting = newClient();
  client->sendGoal(simpleGoal());
  ASSERT_TRUE(waitFor([&] { return follower.executing == 1; }, "the goal to execute"));
  waiting.sendGoal(simpleGoal());
  ASSERT_TRUE(client->waitForResult(ros::Duration(10)));
  EXPECT_EQ(client->getResult()->error_string, "Received another trajectory");
  // The second begins 250 ms after the first stopped.
  server->shutdown();
  ASSERT_TRUE(waiting.waitForResult(ros::Duration(10))) << "left waiting";
  const auto state = waiting.getState().state_;
  // Rejected if it was still waiting for its turn, aborted if it had just begun; which of the two
  // depends on timing.
  EXPECT_TRUE(state == GoalState::REJECTED || state == GoalState::ABORTED) << waiting.getState().toString();
  EXPECT_EQ(waiting.getResult()->error_code, ActionServer::OTHER_FAILURE);
  EXPECT_EQ(waiting.getResult()->error_string, "The node is shutting down");
  EXPECT_EQ(follower.executing, 0);
  EXPECT_EQ(follower.starts, follower.stops) << "every goal begun was stopped";

  // Only one server of the action at a time.
  arm.stop();
  server.reset();
  // A new server, arm and follower for each way of starting, so the second round does not depend
  // on what the first shut down.
  for (auto start : { ScriptedFollower::Start::Succeed, ScriptedFollower::Start::Block })
  {
    SCOPED_TRACE(start == ScriptedFollower::Start::Block ? "awaiting the robot" : "executing");
    StreamFreshness freshness;
    FakeArm other_arm(freshness);
    ScriptedFollower other(other_arm);
    other.execute_mode = ScriptedFollower::Execute::Hold;
    other.start_mode = start;
    ActionServer other_server(other, JOINTS, limits, freshness);
    other_arm.feed(other_server);
    other_server.start();
    other_server.onRobotStateChange(RobotState::Running);
    Client c("follow_joint_trajectory", false);
    ASSERT_TRUE(c.waitForServer(ros::Duration(10)));
    c.sendGoal(simpleGoal());
    // Only one of the two counters rises, depending on the mode: executing when the start
    // succeeds, waiting when it blocks.
    ASSERT_TRUE(waitFor([&] { return other.executing == 1 || other.waiting == 1; }, "the goal to run"));
    other_server.shutdown();
    ASSERT_TRUE(c.waitForResult(ros::Duration(10))) << "left active";
    EXPECT_EQ(c.getState().state_, GoalState::ABORTED);
    EXPECT_EQ(c.getResult()->error_code, ActionServer::OTHER_FAILURE);
    EXPECT_EQ(c.getResult()->error_string, "The node is shutting down");
    EXPECT_EQ(other.executing + other.waiting, 0) << "the follower let go";
    // other_server is destroyed before other_arm at the end of this round, so the packets have to
    // stop first.
    other_arm.stop();
  }
}
