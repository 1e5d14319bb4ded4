// The node executable itself, against a private rosmaster.
#include <gtest/gtest.h>

#include "process.h"

using tessera_test::Process;

TEST(Corvid, WithoutRobotAddressExitsOneWithTheSingleErrorLine)
{
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });
  ASSERT_TRUE(corvid.wait(std::chrono::seconds(20))) << corvid.output();
  EXPECT_EQ(corvid.exitCode(), 1);
  std::string out = corvid.output();
  EXPECT_EQ(corvid.countInOutput("robot_ip_address parameter must be set!"), 1u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "nothing else is logged:\n" << out;
}
