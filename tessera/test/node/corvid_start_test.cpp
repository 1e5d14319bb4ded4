// The node executable itself, against a private rosmaster, in a network
// namespace of the binary's own (so that a name to resolve asks no server).
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "private_network.h"
#include "process.h"
#include "wait.h"

using tessera_test::Process;

namespace
{
size_t lines(const std::string& out)
{
  return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
}
}  // namespace

TEST(Corvid, WithoutRobotAddressExitsOneWithTheSingleErrorLine)
{
  ros::param::del("/corvid");
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid" });
  ASSERT_TRUE(corvid.wait(std::chrono::seconds(20))) << corvid.output();
  EXPECT_EQ(corvid.exitCode(), 1);
  std::string out = corvid.output();
  EXPECT_EQ(corvid.countInOutput("robot_ip_address parameter must be set!"), 1u) << out;
  EXPECT_EQ(lines(out), 1u) << "nothing else is logged:\n" << out;
}

// Values the node cannot work with end it before it connects anywhere, with
// one error line that names the value and says what is wrong with it.
TEST(Corvid, RefusesAnAddressOrLinkTimeOutItCannotUse)
{
  struct Case
  {
    std::vector<std::string> params;
    std::string line;
  };
  const std::vector<Case> cases = {
    { { "_robot_ip_address:=999.1.1.1" }, "robot_ip_address '999.1.1.1' is not usable: not an IPv4 address" },
    { { "_robot_ip_address:=not an address" },
      "robot_ip_address 'not an address' is not usable: neither an IPv4 address" },
    { { "_robot_ip_address:=127.0.0.98:30001" },
      "robot_ip_address '127.0.0.98:30001' is not usable: an address with a port" },
    { { "_robot_ip_address:=::1" }, "robot_ip_address '::1' is not usable: an IPv6 address" },
    { { "_robot_ip_address:=127.0.0.98", "_connect_timeout:=0" }, "Parameter ~connect_timeout is 0; allowed: " },
    { { "_robot_ip_address:=127.0.0.98", "_receive_timeout:=-1.0" }, "Parameter ~receive_timeout is -1.0; allowed: " },
    { { "_robot_ip_address:=127.0.0.98", "_receive_timeout:=soon" },
      "Parameter ~receive_timeout is \"soon\" (a string); allowed: " },
    { { "_robot_ip_address:=127.0.0.98", "_connect_timeout:=1e6" }, "Parameter ~connect_timeout is 1e+06; allowed: " },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.params.back());
    // `_name:=value` arguments stay on the master after the node is gone.
    ros::param::del("/corvid");
    std::vector<std::string> args = { "__name:=corvid" };
    args.insert(args.end(), c.params.begin(), c.params.end());
    Process corvid(TESSERA_CORVID_BIN, args);
    ASSERT_TRUE(corvid.wait(std::chrono::seconds(20))) << corvid.output();
    EXPECT_EQ(corvid.exitCode(), 1);
    const std::string out = corvid.output();
    EXPECT_EQ(corvid.countInOutput(c.line), 1u) << out;
    EXPECT_EQ(lines(out), 1u) << "nothing else is logged:\n" << out;
  }
}

// A name that does not resolve may be one the network does not know yet: it
// is tried again with the back-off, each time saying why, and Ctrl-C ends
// the wait.
TEST(Corvid, TriesANameThatDoesNotResolveAgainUntilStopped)
{
  if (!tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "without a network namespace of its own the lookup would ask the machine's name server";
  ros::param::del("/corvid");
  Process corvid(TESSERA_CORVID_BIN, { "__name:=corvid", "_robot_ip_address:=robot.invalid" });
  ASSERT_TRUE(corvid.waitForOutput("Cannot resolve robot_ip_address 'robot.invalid' (", std::chrono::seconds(20)));
  ASSERT_TRUE(corvid.waitForOutput("), trying again in 2 seconds...", std::chrono::seconds(20))) << corvid.output();
  const auto asked = std::chrono::steady_clock::now();
  corvid.stop(SIGINT, std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5) * tessera_test::kTimeScale);
  EXPECT_EQ(corvid.exitCode(), 0) << corvid.output();
  EXPECT_FALSE(corvid.outputContains("Setting up connection")) << "nothing to connect to yet\n" << corvid.output();
}
