// The simulated arm's motion, on a clock of the test's own: commands of any
// reach move it within its joints' speed and acceleration limits and with
// some lag, never by a jump; it brakes, stalls, lags and stops as asked.

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "arm.h"

using tessera_sim::Arm;
using tessera_sim::ArmSnapshot;
using tessera_sim::ControllerVersion;
using tessera_sim::Joints;
using tessera_sim::kArmLimits;

namespace
{
const Joints kStart = { 0.125, -1.5, 1.25, -1.375, -1.5625, 0.5 };
constexpr double kServoPeriod = 0.008;

Joints plus(const Joints& a, const Joints& d, double k = 1.0)
{
  Joints r;
  for (int j = 0; j < 6; ++j)
    r[j] = a[j] + k * d[j];
  return r;
}

double largestGap(const Joints& a, const Joints& b)
{
  double d = 0;
  for (int j = 0; j < 6; ++j)
    d = std::max(d, std::fabs(a[j] - b[j]));
  return d;
}

// An arm on a clock that only the test moves, a millisecond at a time.
struct ClockedArm
{
  ClockedArm() : arm(ControllerVersion{}, kStart, 0.0, [this] { return now(); })
  {
  }

  double now() const
  {
    return 1000.0 + static_cast<double>(ms) * 0.001;
  }

  // Moves the clock on by `seconds`, calling `each` after every millisecond
  // with the arm's state then.
  void run(double seconds, const std::function<void(const ArmSnapshot&)>& each = nullptr)
  {
    for (long end = ms + std::lround(seconds * 1000); ms < end;)
    {
      ++ms;
      ArmSnapshot s = arm.snapshot();
      if (each)
        each(s);
    }
  }

  // Commands a servo target once per servo period, as the servo program
  // does: the setpoint of that time on `path` (seconds since the first
  // command), from 0 to `seconds` inclusive.
  void stream(double seconds, const std::function<Joints(double)>& path,
              const std::function<void(const ArmSnapshot&)>& each = nullptr)
  {
    const long periods = std::lround(seconds / kServoPeriod);
    for (long i = 0; i <= periods; ++i)
    {
      EXPECT_TRUE(arm.servo(path(static_cast<double>(i) * kServoPeriod), kServoPeriod));
      run(kServoPeriod, each);
    }
  }

  long ms = 0;
  Arm arm;
};

// Checks every state the arm passes through against the joint limits, and
// that positions change only as far as the velocities carry them.
class LimitWatch
{
public:
  void operator()(const ArmSnapshot& s)
  {
    for (int j = 0; j < 6; ++j)
    {
      EXPECT_LE(std::fabs(s.qd_actual[j]), kArmLimits.velocity[j] + 1e-9) << "joint " << j << " at " << t_;
      EXPECT_LE(std::fabs(s.qdd_target[j]), kArmLimits.acceleration[j] + 1e-6) << "joint " << j << " at " << t_;
      if (seen_)
      {
        EXPECT_LE(std::fabs(s.q_actual[j] - last_[j]), kArmLimits.velocity[j] * 0.001 + 1e-9)
            << "joint " << j << " jumped at " << t_;
      }
      peak_speed_ = std::max(peak_speed_, std::fabs(s.qd_actual[j]));
    }
    last_ = s.q_actual;
    seen_ = true;
    t_ += 0.001;
  }
  double peakSpeed() const
  {
    return peak_speed_;
  }

private:
  Joints last_{};
  bool seen_ = false;
  double t_ = 0.0;
  double peak_speed_ = 0.0;
};

struct ReachCase
{
  const char* name;
  Joints step;        // from the start
  bool every_period;  // the target commanded again every servo period, or only once
};

std::ostream& operator<<(std::ostream& out, const ReachCase& c)
{
  return out << c.name;
}

class ArmReach : public ::testing::TestWithParam<ReachCase>
{
};
}  // namespace

// A servo target of any reach: the arm gets there at its own pace, within
// its limits, without overshooting, and then stands exactly on it.
TEST_P(ArmReach, FarTargetIsReachedWithinTheJointLimits)
{
  const ReachCase& c = GetParam();
  ClockedArm a;
  const Joints goal = plus(kStart, c.step);
  LimitWatch watch;
  Joints farthest = kStart;  // per joint, the farthest the arm went towards the goal
  auto each = [&](const ArmSnapshot& s) {
    watch(s);
    for (int j = 0; j < 6; ++j)
      if (std::fabs(s.q_target[j] - kStart[j]) > std::fabs(farthest[j] - kStart[j]))
        farthest[j] = s.q_target[j];
  };
  if (c.every_period)
    a.stream(
        3.0, [&](double) { return goal; }, each);
  else
  {
    ASSERT_TRUE(a.arm.servo(goal, kServoPeriod));
    a.run(3.0, each);
  }
  for (int j = 0; j < 6; ++j)
    EXPECT_LE(std::fabs(farthest[j] - kStart[j]), std::fabs(c.step[j]) + 1e-9) << "joint " << j << " overshot";
  EXPECT_EQ(a.arm.target(), goal) << "standing on the goal";
  EXPECT_EQ(a.arm.velocity(), Joints{});
  EXPECT_TRUE(a.arm.atRest());
  // A far move runs into the speed limit; it is not made at the speed the
  // command alone would ask (1 rad in 8 ms is 125 rad/s).
  if (largestGap(goal, kStart) >= 1.0)
  {
    EXPECT_GT(watch.peakSpeed(), 0.9 * kArmLimits.velocity[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ArmReach,
    ::testing::Values(ReachCase{ "OneRadianCommandedOnce", { 1, 1, 1, 1, 1, 1 }, false },
                      ReachCase{ "OneRadianCommandedEveryPeriod", { 1, -1, 1, -1, 1, -1 }, true },
                      ReachCase{ "TwoTurnsOnTheWrists", { 0, 0, 0, 12.5, -12.5, 12.5 }, true },
                      ReachCase{ "MilliradiansOnSomeJoints", { 0.002, 0, -0.001, 0, 0, 0.003 }, true }),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

TEST(Arm, TracksASmoothStreamALittleBehindAndEndsOnItsLastSetpoint)
{
  ClockedArm a;
  const Joints delta = { 0.5, -0.4, 0.3, 0.6, -0.5, 0.4 };
  const double duration = 1.0;
  auto path = [&](double t) {
    const double u = std::min(1.0, t / duration), s = 3 * u * u - 2 * u * u * u;
    return plus(kStart, delta, s);
  };
  LimitWatch watch;
  double worst = 0.0, behind_at_mid = 0.0;
  double t = 0.0;
  a.stream(duration, path, [&](const ArmSnapshot& s) {
    watch(s);
    t += 0.001;
    worst = std::max(worst, largestGap(s.q_target, path(t)));
    if (std::fabs(t - duration / 2) < 5e-4)
      behind_at_mid = std::fabs(path(t)[3] - s.q_target[3]);
  });
  // At the mid-point the wrist moves at 0.9 rad/s: a servoing arm is a few
  // milliradians behind, an arm that jumps to each setpoint is not at all.
  EXPECT_GT(behind_at_mid, 1e-3);
  EXPECT_LT(worst, 0.02) << "the arm keeps close to the path";

  a.run(0.5);
  EXPECT_LT(largestGap(a.arm.target(), path(duration)), 1e-9);
  EXPECT_TRUE(a.arm.atRest());
}

TEST(Arm, BrakeStopsEveryJointTogetherAtTheAskedDeceleration)
{
  ClockedArm a;
  const Joints speed = { 0.5, -0.25, 0.4, 0.1, -0.3, 0.2 };  // rad/s
  a.stream(1.0, [&](double t) { return plus(kStart, speed, t); });
  const Joints v0 = a.arm.velocity();
  ASSERT_NEAR(v0[0], 0.5, 1e-6) << "moving steadily before the brake";
  const Joints from = a.arm.target();

  ASSERT_TRUE(a.arm.brake(1.0));
  double stopped_after = 0.0;
  LimitWatch watch;
  a.run(1.0, [&](const ArmSnapshot& s) {
    watch(s);
    if (s.qd_target != Joints{})
      stopped_after += 0.001;
  });
  EXPECT_NEAR(stopped_after, 0.5, 0.003) << "0.5 rad/s at 1 rad/s²";
  const Joints rest = a.arm.target();
  EXPECT_NEAR(rest[0] - from[0], 0.125, 0.002) << "0.5² / 2";
  for (int j = 1; j < 6; ++j)
    EXPECT_NEAR((rest[j] - from[j]) / (rest[0] - from[0]), speed[j] / speed[0], 1e-6) << "joint " << j;
  EXPECT_EQ(a.arm.velocity(), Joints{});
  EXPECT_TRUE(a.arm.atRest());

  // The end of a program brakes at the joints' own limits, in a fraction of
  // the time.
  a.stream(1.0, [&](double t) { return plus(rest, speed, t); });
  a.arm.hold();
  stopped_after = 0.0;
  LimitWatch hold_watch;
  a.run(1.0, [&](const ArmSnapshot& s) {
    hold_watch(s);
    if (s.qd_target != Joints{})
      stopped_after += 0.001;
  });
  EXPECT_NEAR(stopped_after, 0.5 / kArmLimits.acceleration[0], 0.003);
  EXPECT_TRUE(a.arm.atRest());
}

TEST(Arm, SpeedCommandIsScaledIntoTheJointLimitsKeepingItsDirection)
{
  const Joints asked = { 6, -3, 1.5, 6, 0, -6 };  // rad/s: twice what the base can do
  const double scale = kArmLimits.velocity[0] / 6;
  for (double a : { 0.0, 2.0 })
  {
    SCOPED_TRACE(a);
    ClockedArm arm;
    LimitWatch watch;
    ASSERT_TRUE(arm.arm.speed(asked, a));
    double accelerating = 0.0;
    arm.run(2.0, [&](const ArmSnapshot& s) {
      watch(s);
      if (s.qdd_target != Joints{})
        accelerating += 0.001;
    });
    const Joints v = arm.arm.velocity();
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(v[j], asked[j] * scale, 1e-9) << "joint " << j;
    // The base and the wrists change speed most, by π rad/s: at their own
    // limit or at the asked 2 rad/s².
    EXPECT_NEAR(accelerating, kArmLimits.velocity[0] / (a > 0 ? a : kArmLimits.acceleration[0]), 0.002);
    EXPECT_FALSE(arm.arm.atRest());
  }
}

// The lag knob: the same commands, carried out that much later.
TEST(Arm, LaggingArmMovesAsAPromptOneDoesOnlyLater)
{
  ClockedArm prompt, late;
  const double lag = 0.25;
  ASSERT_TRUE(late.arm.setLag(lag));
  const Joints delta = { 0.3, -0.2, 0.25, 0.1, -0.15, 0.2 };
  auto path = [&](double t) {
    const double u = std::min(1.0, t / 0.5);
    return plus(kStart, delta, 3 * u * u - 2 * u * u * u);
  };
  std::vector<Joints> prompt_course, late_course;
  prompt.stream(0.6, path, [&](const ArmSnapshot& s) { prompt_course.push_back(s.q_target); });
  late.stream(0.6, path, [&](const ArmSnapshot& s) { late_course.push_back(s.q_target); });
  ASSERT_TRUE(prompt.arm.brake(1.0));
  ASSERT_TRUE(late.arm.brake(1.0));
  for (double seconds : { 0.1, lag + 0.4 })
  {
    prompt.run(seconds, [&](const ArmSnapshot& s) { prompt_course.push_back(s.q_target); });
    late.run(seconds, [&](const ArmSnapshot& s) { late_course.push_back(s.q_target); });
    if (seconds < lag)
    {
      EXPECT_TRUE(prompt.arm.atRest());
      EXPECT_FALSE(late.arm.atRest()) << "its commands are still ahead of it";
    }
  }

  const size_t shift = static_cast<size_t>(std::lround(lag / 0.001));
  ASSERT_GT(late_course.size(), shift);
  for (size_t i = 0; i < shift; ++i)
    ASSERT_EQ(late_course[i], kStart) << "still at " << i << " ms";
  for (size_t i = shift; i < late_course.size(); ++i)
    ASSERT_LT(largestGap(late_course[i], prompt_course[i - shift]), 1e-9) << "at " << i << " ms";
  EXPECT_TRUE(late.arm.atRest());
  EXPECT_LT(largestGap(late.arm.target(), path(0.6)), 1e-6);
}

// The stall knob: the arm stops at once and stays while commands go on;
// released, it moves on to the newest one within its limits.
TEST(Arm, StalledArmStandsStillThenCatchesUpWithinItsLimits)
{
  ClockedArm a;
  const Joints delta = { 0.4, -0.3, 0.2, 0.5, -0.4, 0.3 };
  // A steady move over 1 s, commanded in three stretches.
  auto path = [&](double from) { return [&, from](double t) { return plus(kStart, delta, std::min(1.0, from + t)); }; };
  a.stream(0.3, path(0.0));
  ASSERT_NE(a.arm.velocity(), Joints{});
  a.arm.setStalled(true);
  const Joints held = a.arm.target();
  a.stream(0.4, path(0.3), [&](const ArmSnapshot& s) {
    EXPECT_EQ(s.q_target, held);
    EXPECT_EQ(s.qd_actual, Joints{});
  });
  EXPECT_EQ(a.arm.target(), held) << "commands taken, none carried out";

  a.arm.setStalled(false);
  LimitWatch watch;
  a.stream(0.3, path(0.7), std::ref(watch));
  a.run(1.0, std::ref(watch));
  EXPECT_LT(largestGap(a.arm.target(), plus(kStart, delta)), 1e-9);
  EXPECT_TRUE(a.arm.atRest());
}

// A safety stop halts the arm at once, drops what a lag kept waiting, and
// leaves it where it stopped; commands are refused until it is released.
TEST(Arm, SafetyStopHaltsAtOnceAndForgetsWaitingCommands)
{
  ClockedArm a;
  ASSERT_TRUE(a.arm.setLag(0.2));
  const Joints speed = { 0.5, -0.5, 0.5, 0.5, -0.5, 0.5 };
  a.stream(0.5, [&](double t) { return plus(kStart, speed, t); });
  ASSERT_NE(a.arm.velocity(), Joints{});
  a.arm.setProtectiveStop(true);
  const Joints stopped = a.arm.target();
  EXPECT_EQ(a.arm.velocity(), Joints{});
  EXPECT_FALSE(a.arm.servo(plus(kStart, speed), kServoPeriod));
  EXPECT_FALSE(a.arm.brake(1.0));
  a.run(0.5);
  EXPECT_EQ(a.arm.target(), stopped);
  a.arm.setProtectiveStop(false);
  a.run(0.5);
  EXPECT_EQ(a.arm.target(), stopped) << "the commands of before the stop are gone";
  EXPECT_TRUE(a.arm.atRest());
}

TEST(Arm, RefusesCommandsAndLagsItCannotCarryOut)
{
  ClockedArm a;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(a.arm.servo({ 0, nan, 0, 0, 0, 0 }, kServoPeriod));
  EXPECT_FALSE(a.arm.servo(kStart, inf));
  EXPECT_FALSE(a.arm.speed({ inf, 0, 0, 0, 0, 0 }, 1.0));
  EXPECT_FALSE(a.arm.brake(nan));
  a.run(0.1);
  EXPECT_EQ(a.arm.target(), kStart);
  for (double lag : { -0.001, nan, inf, Arm::kMaxLag + 1 })
    EXPECT_FALSE(a.arm.setLag(lag)) << lag;
  EXPECT_EQ(a.arm.lag(), 0.0);
  EXPECT_TRUE(a.arm.setLag(Arm::kMaxLag));
}
