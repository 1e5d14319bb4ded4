// The log lines of the robot's stops: each stop and its end once, however
// many state messages repeat them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "tessera/ros/robot_stop_log.h"

using tessera_test::LogCapture;

namespace
{
RobotModeData_V3_2 modeData(bool emergency, bool protective)
{
  RobotModeData_V3_2 d;
  d.robot_mode = robot_mode_V3_X::RUNNING;
  d.emergency_stopped = emergency;
  d.protective_stopped = protective;
  return d;
}
}  // namespace

TEST(RobotStopLog, EachStopAndItsEndOnceAtErrorThenWarn)
{
  LogCapture log;
  RobotStopLog stops;
  struct Step
  {
    bool emergency, protective;
    int repeats;
  };
  // Running, a protective stop, an emergency stop on top of it, both
  // released one after the other; each state for many messages.
  const std::vector<Step> steps = { { false, false, 5 },
                                    { false, true, 30 },
                                    { true, true, 30 },
                                    { true, false, 30 },
                                    { false, false, 30 } };
  for (const auto& step : steps)
    for (int i = 0; i < step.repeats; ++i)
    {
      auto data = modeData(step.emergency, step.protective);
      ASSERT_TRUE(stops.consume(data));
    }

  std::vector<std::string> lines;
  for (const auto& l : log.lines())
    lines.push_back(std::to_string(static_cast<int>(l.level)) + " " + l.text.substr(0, l.text.find(':')));
  const std::string error = std::to_string(static_cast<int>(ros::console::levels::Error));
  const std::string warn = std::to_string(static_cast<int>(ros::console::levels::Warn));
  EXPECT_EQ(lines, (std::vector<std::string>{ error + " Robot protective stopped", error + " Robot emergency stopped",
                                              warn + " Robot protective stop cleared",
                                              warn + " Robot emergency stop released" }));
}

TEST(RobotStopLog, ARobotStoppedWhenTheNodeFirstHearsOfItIsAStop)
{
  LogCapture log;
  RobotStopLog stops;
  auto data = modeData(true, false);
  ASSERT_TRUE(stops.consume(data));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.countContaining("Robot emergency stopped: the arm does not move"), 1u);
}
