// The setpoint stream's schedule and the lateness it records, on made-up send
// times: no clock is read and nothing sleeps, so both are checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "setpoint_pacer.h"

namespace
{
using namespace std::chrono_literals;
using Clock = SetpointPacer::Clock;

const Clock::time_point START{ 1s };
constexpr Clock::duration PERIOD = 2ms;

struct Case
{
  const char* what;
  // When each send was made, from START; the first send is due at START.
  std::vector<Clock::duration> sends;
  // When the send after each was due, from START.
  std::vector<Clock::duration> due;
  // How late the worst send came: measured from when it was due, not from
  // the send before it.
  Clock::duration worst;
};

TEST(SetpointPacer, KeepsAbsoluteDeadlines)
{
  const Case cases[] = {
    { "sends on time", { 0us, 2000us, 4000us }, { 2000us, 4000us, 6000us }, 0us },
    { "each send takes its time: the time does not add up",
      { 300us, 2300us, 4300us },
      { 2000us, 4000us, 6000us },
      300us },
    { "a late wake-up is followed by the next send on schedule",
      { 0us, 3500us, 4000us, 6000us },
      { 2000us, 4000us, 6000us, 8000us },
      1500us },
    { "a stall of a whole period starts the schedule again from the late send",
      { 0us, 9000us, 11000us },
      { 2000us, 11000us, 13000us },
      7000us },
    { "exactly one period late counts as a stall", { 0us, 4000us }, { 2000us, 6000us }, 2000us },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    LatenessHistogram lateness;
    SetpointPacer pacer(PERIOD, START, &lateness);
    ASSERT_EQ(c.sends.size(), c.due.size());
    for (size_t i = 0; i < c.sends.size(); ++i)
    {
      const Clock::time_point now = START + c.sends[i];
      const Clock::time_point due = pacer.next(now);
      EXPECT_EQ(due - START, c.due[i]) << "after send " << i;
      EXPECT_GT(due, now) << "a setpoint is never due before the send just made";
    }
    const SetpointLateness summary = lateness.summary();
    EXPECT_EQ(summary.setpoints, c.sends.size());
    EXPECT_EQ(summary.worst, c.worst);
  }
}

struct Spread
{
  const char* what;
  std::vector<std::pair<int, Clock::duration>> latenesses;  // how many at each
  std::chrono::microseconds p99;
};

TEST(LatenessHistogram, NinetyNinthPercentileOfAGoal)
{
  const Spread spreads[] = {
    { "nothing recorded", {}, 0us },
    { "all alike: exactly that", { { 100, 50us } }, 50us },
    { "one late setpoint in a hundred is beyond the 99th", { { 99, 20us }, { 1, 5ms } }, 30us },
    { "two in a hundred are not", { { 98, 20us }, { 2, 5ms } }, 5ms },
    { "above a millisecond: two significant digits, rounded up", { { 990, 1234us }, { 10, 2s } }, 1300us },
    { "from a second on: the worst", { { 500, 2s }, { 500, 3s } }, 3s },
    { "early sends are on time", { { 100, -5us } }, 0us },
  };
  for (const auto& c : spreads)
  {
    SCOPED_TRACE(c.what);
    LatenessHistogram histogram;
    for (const auto& [count, lateness] : c.latenesses)
      for (int i = 0; i < count; ++i)
        histogram.record(lateness);
    EXPECT_EQ(histogram.summary().p99, c.p99);
  }
}

TEST(LatenessHistogram, NeverBelowTheTruePercentileNorFarAbove)
{
  LatenessHistogram histogram;
  for (int64_t us = 1; us < 1'000'000; us = us * 5 / 4 + 1)
  {
    histogram.clear();
    for (int i = 0; i < 99; ++i)
      histogram.record(std::chrono::microseconds(us));
    histogram.record(10s);
    const int64_t p99 = histogram.summary().p99.count();
    EXPECT_GE(p99, us);
    EXPECT_LE(p99, std::max<int64_t>(us + 10, us * 11 / 10)) << "for " << us << " us";
  }
}
}  // namespace
