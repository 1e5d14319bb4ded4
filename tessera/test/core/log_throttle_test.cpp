// The throttle that keeps repeated log lines down: the first of a cause at
// once, then one a period with the count of those held back; causes apart.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tessera/log_throttle.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::waitFor;

TEST(LogThrottle, FirstOfEachCauseAtOnceThenOnePerPeriodWithTheCountHeldBack)
{
  LogThrottle throttle(100ms);
  EXPECT_EQ(throttle.admit("estop"), std::string()) << "the first line goes out as it is";
  EXPECT_EQ(throttle.admit("pstop"), std::string()) << "another cause is not held back by the first";
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(throttle.admit("estop")) << "repeat " << i << " within the period";

  std::string note;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto admitted = throttle.admit("estop");
        if (admitted)
          note = *admitted;
        return admitted.has_value();
      },
      "the period to pass"));
  EXPECT_EQ(note.rfind(" (", 0), 0u) << note;
  EXPECT_NE(note.find(" more held back in the last "), std::string::npos) << note;
  EXPECT_GE(std::stoul(note.substr(2)), 5u) << "every repeat held back is counted: " << note;
  EXPECT_FALSE(throttle.admit("estop")) << "and a new period begins";

  throttle.reset();
  EXPECT_EQ(throttle.admit("estop"), std::string()) << "after a reset the next line goes out at once, with no count";
}
