// The version factory in a running ROS process: its exits, and Ctrl-C while
// the controller is away or silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "loopback.h"
#include "peer.h"
#include "process.h"
#include "version_packet.h"
#include "wait.h"

using tessera_test::Peer;
using tessera_test::Process;

namespace
{
const std::string fatal = "No version message received, init failed!";
}

TEST(FactoryProcessTest, LearnsTheVersionAndGoesOn)
{
  const auto address = tessera_test::freeLoopbackAddress();
  Peer controller(address, 30001);
  Process probe(FACTORY_PROBE_BIN, { address });
  ASSERT_TRUE(controller.accept(std::chrono::seconds(20)));
  ASSERT_TRUE(controller.send(fixture::versionPacket("URControl", 3, 3, 1, "today")));
  ASSERT_TRUE(probe.wait(std::chrono::seconds(20)));
  EXPECT_EQ(probe.exitCode(), 0) << probe.output();
  EXPECT_TRUE(probe.outputContains("Version known, major 3: yes"));
}

TEST(FactoryProcessTest, EndsWithStatusOneWhenTheFirstPacketIsNoVersion)
{
  const auto address = tessera_test::freeLoopbackAddress();
  Peer controller(address, 30001);
  Process probe(FACTORY_PROBE_BIN, { address });
  ASSERT_TRUE(controller.accept(std::chrono::seconds(20)));
  ASSERT_TRUE(controller.send(fixture::versionPacket("a text message", 3, 3, 1, "", 0)));
  ASSERT_TRUE(probe.wait(std::chrono::seconds(20))) << probe.output();
  EXPECT_EQ(probe.exitCode(), 1) << probe.output();
  EXPECT_EQ(probe.countInOutput(fatal), 1u) << probe.output();
}

// Ctrl-C must end the process promptly, without the fatal line, whether the
// factory is pausing between attempts or blocked reading from a controller
// that accepted the connection and sends nothing.
TEST(FactoryProcessTest, ACtrlCEndsTheWaitForTheVersion)
{
  for (bool silent_controller : { false, true })
  {
    SCOPED_TRACE(silent_controller ? "controller connected but silent" : "controller unreachable");
    const auto address = tessera_test::freeLoopbackAddress();
    std::unique_ptr<Peer> controller;
    if (silent_controller)
      controller = std::make_unique<Peer>(address, 30001);
    Process probe(FACTORY_PROBE_BIN, { address });
    if (silent_controller)
      ASSERT_TRUE(controller->accept(std::chrono::seconds(20)));
    else
      ASSERT_TRUE(probe.waitForOutput("Failed to connect to " + address + ":30001, reconnecting in 1 seconds...",
                                      std::chrono::seconds(20)));
    ASSERT_TRUE(probe.running());

    // Escalates to SIGKILL (exit code 137) only if the process hangs.
    probe.stop(SIGINT, std::chrono::seconds(10));
    EXPECT_EQ(probe.exitCode(), 0) << probe.output();
    EXPECT_FALSE(probe.outputContains(fatal)) << probe.output();
  }
}
