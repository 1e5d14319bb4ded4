// The assembled node against the simulated controller: start-up, the orderly
// shutdown in both notifier modes, and pipelines that stop on their own.
#include <signal.h>

#include <gtest/gtest.h>

#include "loopback.h"
#include "process.h"
#include "simulator.h"
#include "wait.h"

using tessera_test::Process;
using tessera_test::Simulator;

namespace
{
// Runs the node executable as a child process and judges it by its output and exit status.
// startCorvid gives each process a free reverse port and appends the case's own parameters. A test
// first waits for a log line, and for a connection where a simulator runs, so that the signal or
// bad packet meets the node in a known phase. A stop by signal must end with status 0, a node
// ended by its own stopped pipeline with status 1.
std::unique_ptr<Process> startCorvid(const std::string& robot, std::vector<std::string> params = {})
{
  std::vector<std::string> args = { "__name:=corvid", "_robot_ip_address:=" + robot,
                                    "_reverse_port:=" + std::to_string(tessera_test::freePort()) };
  args.insert(args.end(), params.begin(), params.end());
  return std::make_unique<Process>(TESSERA_CORVID_BIN, args);
}

struct Mode
{
  const char* name;
  bool shutdown_on_disconnect;
};
const Mode kModes[] = { { "shutdown on disconnect", true }, { "ignore disconnect", false } };

// Uses the ROS command-line form for a private parameter, _name:=value; the second mode gives
// "_shutdown_on_disconnect:=false".
std::string notifierParam(const Mode& mode)
{
  return std::string("_shutdown_on_disconnect:=") + (mode.shutdown_on_disconnect ? "true" : "false");
}
}  // namespace

TEST(CorvidLifecycle, InterruptRunsTheWholeShutdownAndExitsZeroInBothModes)
{
  for (const auto& mode : kModes)
  {
    for (int sig : { SIGINT, SIGTERM })
    {
      SCOPED_TRACE(std::string(mode.name) + ", signal " + std::to_string(sig));
      // Declared before the process, so it is destroyed after it: the node keeps its controller
      // even when a failed ASSERT leaves early.
      Simulator sim;
      auto corvid = startCorvid(sim.address(), { notifierParam(mode) });
      ASSERT_TRUE(corvid->waitForOutput("Trajectory thread started", std::chrono::seconds(20)));
      // The log line alone does not show that the state stream is up, and the count for
      // StatePacket below is about stopping a live stream.
      ASSERT_TRUE(tessera_test::waitFor([&] { return sim.clients(Simulator::kSecondaryPort) > 0; },
                                        "the state stream to connect"));

      corvid->stop(sig, std::chrono::seconds(15));
      EXPECT_EQ(corvid->exitCode(), 0) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("ROS stopping, shutting down pipelines"), 1u) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("Stopping pipeline RTPacket"), 1u) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("Stopping pipeline StatePacket"), 1u) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("Disconnecting from " + sim.address() + ":30003"), 1u) << corvid->output();
      // Zero here tells the two ways of stopping apart: a pipeline closed by the shutdown must not
      // be taken for one that stopped by itself.
      EXPECT_EQ(corvid->countInOutput("Shutting down on stopped pipeline"), 0u) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("Pipelines shutdown complete"), 1u) << corvid->output();
    }
  }
}

TEST(CorvidLifecycle, PipelineStoppedByABadPacket)
{
  struct Case
  {
    Mode mode;
    int port;
    std::string name;
  };
  // The port chooses both the stream to break and the malformed packet to send; the name is what
  // the log must then report.
  const std::vector<Case> cases = {
    { kModes[0], Simulator::kRealtimePort, "RTPacket" },
    { kModes[0], Simulator::kSecondaryPort, "StatePacket" },
    { kModes[1], Simulator::kRealtimePort, "RTPacket" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.mode.name) + ", " + c.name);
    Simulator sim;
    auto corvid = startCorvid(sim.address(), { notifierParam(c.mode) });
    ASSERT_TRUE(corvid->waitForOutput("Trajectory thread started", std::chrono::seconds(20)));
    ASSERT_TRUE(tessera_test::waitFor([&] { return sim.clients(c.port) > 0; }, "the stream to connect"));

    // A realtime packet shorter than its layout; a sub-package longer than its message.
    sim.sendMalformed(c.port, c.port == Simulator::kRealtimePort ? "truncated" : "long-subpackage");
    if (c.mode.shutdown_on_disconnect)
    {
      // No signal is sent in this mode: the node has to end by itself within the wait.
      ASSERT_TRUE(corvid->wait(std::chrono::seconds(15))) << corvid->output();
      EXPECT_EQ(corvid->exitCode(), 1) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("Shutting down on stopped pipeline " + c.name), 1u) << corvid->output();
      // Without the name this matches a report from either pipeline, so 1 here and 1 above mean
      // that the second pipeline did not report a shutdown of its own.
      EXPECT_EQ(corvid->countInOutput("Shutting down on stopped pipeline"), 1u) << "the process ends once";
      EXPECT_EQ(corvid->countInOutput("Pipelines shutdown complete"), 1u) << corvid->output();
    }
    else
    {
      // The process lives on in this mode, so the log line, not an exit, marks the point where the
      // bad packet has taken effect.
      ASSERT_TRUE(corvid->waitForOutput("Stopping pipeline " + c.name));
      EXPECT_TRUE(corvid->running()) << "the rest of the node runs on";
      corvid->stop(SIGINT, std::chrono::seconds(15));
      EXPECT_EQ(corvid->exitCode(), 0) << corvid->output();
      EXPECT_EQ(corvid->countInOutput("Pipelines shutdown complete"), 1u) << corvid->output();
    }
  }
}

TEST(CorvidLifecycle, InterruptWhileTheControllerIsUnreachableEndsStartUpPromptly)
{
  // Nothing listens on this address: address discovery fails, and the
  // version factory retries with back-off.
  auto corvid = startCorvid(tessera_test::freeLoopbackAddress());
  // Reaching the back-off first makes the signal interrupt a waiting start-up, not a process that
  // has barely begun.
  ASSERT_TRUE(corvid->waitForOutput(":30001, reconnecting in", std::chrono::seconds(20)));
  auto asked = std::chrono::steady_clock::now();
  corvid->stop(SIGINT, std::chrono::seconds(10));
  // Tighter than the 10 s that stop allows, so a node that sleeps out a long back-off fails here
  // even if it then exits with 0.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << corvid->output();
  EXPECT_EQ(corvid->exitCode(), 0) << corvid->output();
}
