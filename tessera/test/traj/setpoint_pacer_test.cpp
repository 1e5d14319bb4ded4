// The setpoint stream's schedule, on made-up send times: no clock is read and
// nothing sleeps, so the schedule is checked exactly.
#include <gtest/gtest.h>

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
};

TEST(SetpointPacer, KeepsAbsoluteDeadlines)
{
  const Case cases[] = {
    { "sends on time", { 0us, 2000us, 4000us }, { 2000us, 4000us, 6000us } },
    { "each send takes its time: the time does not add up", { 300us, 2300us, 4300us }, { 2000us, 4000us, 6000us } },
    { "a late wake-up is followed by the next send on schedule",
      { 0us, 3500us, 4000us, 6000us },
      { 2000us, 4000us, 6000us, 8000us } },
    { "a stall of a whole period starts the schedule again from the late send",
      { 0us, 9000us, 11000us },
      { 2000us, 11000us, 13000us } },
    { "exactly one period late counts as a stall", { 0us, 4000us }, { 2000us, 6000us } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    SetpointPacer pacer(PERIOD, START);
    ASSERT_EQ(c.sends.size(), c.due.size());
    for (size_t i = 0; i < c.sends.size(); ++i)
    {
      const Clock::time_point now = START + c.sends[i];
      const Clock::time_point due = pacer.next(now);
      EXPECT_EQ(due - START, c.due[i]) << "after send " << i;
      EXPECT_GT(due, now) << "a setpoint is never due before the send just made";
    }
  }
}
}  // namespace
