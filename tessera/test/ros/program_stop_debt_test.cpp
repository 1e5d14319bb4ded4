// The stop owed to a controller after a goal that ended without its robot
// program's own end: robot mode data in, stopj out over a real stream to a
// peer in the controller's place.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <ros/ros.h>

#include "log_capture.h"
#include "peer.h"
#include "tessera/ros/program_stop_debt.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/stream.h"

using namespace std::chrono_literals;
using tessera_test::LogCapture;
using tessera_test::Peer;
using Clock = ProgramStopDebt::Clock;

namespace
{
const std::string OWED = "a stopj is owed";
const std::string PAID = "The stop owed to the controller is paid";
const std::string VOID = "The stop owed to the controller is void";
const std::string STOPJ = "stopj(6.00000)\n";

struct Robot
{
  bool program_running = true;
  bool protective_stopped = false;
};

// Warnings that contain `fragment`.
size_t warnings(const LogCapture& log, const std::string& fragment)
{
  size_t n = 0;
  for (const auto& l : log.lines())
    n += l.level == ros::console::levels::Warn && l.text.find(fragment) != std::string::npos;
  return n;
}

std::shared_ptr<StatePacket> modeData(const Robot& r)
{
  auto p = std::make_shared<RobotModeData_V3_5>();
  p->robot_power_on = true;
  p->program_running = r.program_running;
  p->protective_stopped = r.protective_stopped;
  p->robot_mode = robot_mode_V3_X::RUNNING;
  return p;
}

class ProgramStopDebtTest : public ::testing::Test
{
protected:
  ProgramStopDebtTest() : controller("127.0.0.1"), stream("127.0.0.1", controller.port()), commander(stream)
  {
  }

  void SetUp() override
  {
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(controller.accept());
  }

  // The controller's robot mode data, as the state pipeline hands it on.
  void state(const Robot& r)
  {
    ASSERT_TRUE(debt.consume(modeData(r)));
  }

  Peer controller;
  URStream stream;
  URCommander_V3_3 commander;
  ProgramStopDebt debt{ commander, 6.0 };
  LogCapture log;
};
}  // namespace

// The partition: the goal ends while no robot mode data comes. Once the
// data is back, a stopj goes out every resend period while the program
// runs, and the debt is paid when the data shows it gone; each said once.
TEST_F(ProgramStopDebtTest, OwedWhileOutOfReachAndPaidOnceNoProgramRuns)
{
  const Clock::time_point end = Clock::now();
  debt.owe(false, end);
  EXPECT_TRUE(debt.owed());
  EXPECT_EQ(warnings(log, OWED), 1u);
  debt.settle(end + 10ms);
  EXPECT_EQ(controller.receiveAll(100ms), "") << "nothing to send while the controller cannot be reached";

  state(Robot{});
  debt.settle();
  EXPECT_EQ(controller.receiveAll(), STOPJ);
  debt.settle();
  EXPECT_EQ(controller.receiveAll(100ms), "") << "not again within the resend period";
  state(Robot{});
  debt.settle(Clock::now() + ProgramStopDebt::RESEND_PERIOD);
  EXPECT_EQ(controller.receiveAll(), STOPJ) << "the program ran on: once more";

  state(Robot{ false });
  debt.settle();
  EXPECT_FALSE(debt.owed());
  EXPECT_EQ(warnings(log, PAID), 1u);
  debt.settle(Clock::now() + ProgramStopDebt::RESEND_PERIOD);
  EXPECT_EQ(controller.receiveAll(100ms), "");
  EXPECT_EQ(warnings(log, OWED), 1u);
}

// With the controller in reach at the goal's end, the follower's own stop
// is awaited without a word; only data that came after the end counts, and
// a program still running once the confirm limit has passed is owed a stop.
TEST_F(ProgramStopDebtTest, StopInReachIsAwaitedSilentlyThenOwed)
{
  struct Case
  {
    const char* what;
    bool program_running_after_end;
    bool owed;
  };
  for (const Case& c : { Case{ "the program ended", false, false }, Case{ "the program runs on", true, true } })
  {
    SCOPED_TRACE(c.what);
    ProgramStopDebt fresh(commander, 6.0);
    ASSERT_TRUE(fresh.consume(modeData(Robot{ false })));
    const Clock::time_point end = Clock::now() + 1ms;
    fresh.owe(true, end);
    EXPECT_FALSE(fresh.owed());
    fresh.settle(end + 1ms);
    EXPECT_FALSE(fresh.owed()) << "data from before the end tells nothing";

    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fresh.consume(modeData(Robot{ c.program_running_after_end })));
    fresh.settle(end + ProgramStopDebt::CONFIRM_LIMIT - 1ms);
    EXPECT_FALSE(fresh.owed()) << "within the confirm limit";
    fresh.settle(end + ProgramStopDebt::CONFIRM_LIMIT);
    EXPECT_EQ(fresh.owed(), c.owed);
    EXPECT_EQ(warnings(log, OWED), c.owed ? 1u : 0u);
    EXPECT_EQ(warnings(log, PAID), 0u);
    EXPECT_EQ(controller.receiveAll(100ms), "") << "the owed stop waits for its next look at the data";
    log.clear();
  }
}

// An arm that cannot move (a protective stop) is not sent a stop, which
// the controller would refuse; a new goal's program replaces whatever runs
// and voids the debt.
TEST_F(ProgramStopDebtTest, NoStopjToAnArmThatCannotMoveAndNoneAfterANewProgram)
{
  debt.owe(true);
  ASSERT_TRUE(debt.owed()) << "no robot mode data has come";
  state(Robot{ true, true });
  debt.settle();
  EXPECT_EQ(controller.receiveAll(100ms), "");
  state(Robot{ true, false });
  debt.settle();
  EXPECT_EQ(controller.receiveAll(), STOPJ) << "once the stop is released";

  debt.programReplaced();
  EXPECT_FALSE(debt.owed());
  EXPECT_EQ(warnings(log, VOID), 1u);
  state(Robot{});
  debt.settle(Clock::now() + ProgramStopDebt::RESEND_PERIOD);
  EXPECT_EQ(controller.receiveAll(100ms), "") << "the new goal's program is left alone";
}
