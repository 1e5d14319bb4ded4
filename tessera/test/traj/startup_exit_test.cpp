// Start-up conditions under which the trajectory components end the process,
// seen from outside, as the node's parent sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback.h"
#include "peer.h"
#include "process.h"

using tessera_test::Process;

namespace
{
struct ProbeRun
{
  int exit_code;
  std::string output;
};

// Runs the probe to its end and hands back its exit code and output. A run that outlasts 20 s
// fails the test but does not stop it, so the caller's own checks still follow.
ProbeRun probe(const std::vector<std::string>& args)
{
  Process p(TESSERA_TRAJ_PROBE_BIN, args);
  EXPECT_TRUE(p.wait(std::chrono::seconds(20))) << p.output();
  return { p.exitCode(), p.output() };
}
}  // namespace

TEST(StartupExit, FollowersEndTheProcessWhenTheReversePortIsTaken)
{
  for (const std::string kind : { "servo", "lowbandwidth" })
  {
    SCOPED_TRACE(kind);
    // Must outlive the probe run below: the port has to stay taken while the follower tries to
    // bind it.
    tessera_test::Peer holder("0.0.0.0", tessera_test::freePort());
    // The "1" sets version_3, without which the low-bandwidth follower would end on its version
    // check before it tried the port.
    ProbeRun run = probe({ kind, std::to_string(holder.port()), "1" });
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_NE(run.output.find("Failed to bind server, the port " + std::to_string(holder.port()) +
                              " is likely already in use"),
              std::string::npos)
        << run.output;
  }
}

TEST(StartupExit, LowBandwidthFollowerNeedsAVersion3Controller)
{
  ProbeRun run = probe({ "lowbandwidth", std::to_string(tessera_test::freePort()), "0" });
  EXPECT_EQ(run.exit_code, 255);
  EXPECT_NE(run.output.find("Low Bandwidth Trajectory Follower only works for interface version > 3"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Setting up connection"), std::string::npos) << "nothing is bound first";

  ProbeRun servo = probe({ "servo", std::to_string(tessera_test::freePort()), "0" });
  EXPECT_EQ(servo.exit_code, 0) << "the servo follower serves every version\n" << servo.output;
}

TEST(StartupExit, ActionServerNeedsSixDistinctJoints)
{
  struct Case
  {
    std::vector<std::string> names;
    // Only the part after the fixed prefix that the check below puts in front.
    std::string error;  // empty: accepted
  };
  // The list in the message puts ", " after each name, the last included, hence "e, ]" but "[]"
  // for none. The repeated 'b' comes among six names, so the count is right and only distinctness
  // can fail.
  const std::vector<Case> cases = {
    { { "a", "b", "c", "d", "e", "f" }, "" },
    { { "a", "b", "c", "d", "e" }, "expected 6 joint names in the controller's order, found 5: [a, b, c, d, e, ]" },
    { { "a", "b", "c", "d", "e", "f", "g" },
      "expected 6 joint names in the controller's order, found 7: [a, b, c, d, e, f, g, ]" },
    { {}, "expected 6 joint names in the controller's order, found 0: []" },
    { { "a", "b", "c", "b", "e", "f" },
      "expected 6 distinct joint names, found 'b' more than once: [a, b, c, b, e, f, ]" },
  };
  for (const auto& c : cases)
  {
    // With no names the probe gets "joints" alone: argc is 2, and its range from argv + 2 to argv
    // + argc is empty.
    std::vector<std::string> args = { "joints" };
    args.insert(args.end(), c.names.begin(), c.names.end());
    ProbeRun run = probe(args);
    if (c.error.empty())
    {
      EXPECT_EQ(run.exit_code, 0) << run.output;
      continue;
    }
    // Not 2, which the probe itself returns for arguments it does not understand.
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("Cannot serve trajectories with the configured joints: " + c.error), std::string::npos)
        << run.output;
  }
}
