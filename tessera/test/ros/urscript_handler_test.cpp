// The URScript topic through a real publisher; what reaches the controller is
// read back on the far end of a real loopback stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ros/ros.h>
#include <std_msgs/String.h>

#include "log_capture.h"
#include "peer.h"
#include "tessera/ros/urscript_handler.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/stream.h"
#include "wait.h"

using tessera_test::LogCapture;
using tessera_test::Peer;
using tessera_test::waitFor;

namespace
{
// Publishes scripts on the URScript topic, sets the handler's robot state directly, and checks
// both the log and the bytes that arrive at the peer. A script goes from the publisher through the
// handler and commander into the stream, and the peer reads it back. SetUp() must finish the
// connection and the subscription before anything is published.
class URScriptHandlerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(stream.connect());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(waitFor([&] { return script_pub.getNumSubscribers() > 0; }, "the handler's subscription"));
  }

  void publish(const std::string& text)
  {
    std_msgs::String msg;
    msg.data = text;
    script_pub.publish(msg);
  }

  ::testing::AssertionResult logged(ros::console::Level level, const std::string& text)
  {
    return waitFor([&] { return log.count(level, text) > 0; }, "the log line '" + text + "'");
  }

  // The next `expected.size()` bytes the controller receives.
  std::string received(const std::string& expected)
  {
    // A failed read returns a text that equals none of the expected scripts, so the comparison in
    // the caller fails and shows it.
    std::vector<uint8_t> bytes;
    if (!peer.receive(bytes, expected.size()))
      return "<nothing>";
    return std::string(bytes.begin(), bytes.end());
  }

  // Nothing was sent for the earlier messages: the next bytes on the stream
  // are those of a script published now, while running.
  void expectNothingSentBefore()
  {
    // A stream keeps its order, so a script sent by mistake would be read before the marker:
    // "refused()" would fill just the nine bytes expected here. The handler is left in Running
    // afterwards.
    handler.onRobotStateChange(RobotState::Running);
    publish("marker()");
    EXPECT_EQ(received("marker()\n"), "marker()\n") << "nothing came before the marker";
  }

  LogCapture log;
  // Each member from here to the handler is built on the one before it: the stream needs the
  // peer's port, the commander the stream, the handler the commander. They must stay in this
  // order.
  Peer peer{ "127.0.0.1" };
  URStream stream{ "127.0.0.1", peer.port() };
  URCommander_V3_3 commander{ stream };
  URScriptHandler handler{ commander };
  ros::NodeHandle nh;
  ros::Publisher script_pub = nh.advertise<std_msgs::String>("corvid/URScript", 10);
};
}  // namespace

TEST_F(URScriptHandlerTest, RunningForwardsTheTextEndingInOneNewline)
{
  struct Case
  {
    std::string text;
    std::string sent;
  };
  std::vector<Case> cases = {
    { "textmsg(\"hi\")", "textmsg(\"hi\")\n" },
    { "textmsg(\"hi\")\n", "textmsg(\"hi\")\n" },
    { "def prog():\n  movej([0,0,0,0,0,0])\nend", "def prog():\n  movej([0,0,0,0,0,0])\nend\n" },
    { "  spaced  \n\n", "  spaced  \n\n" },
    { "\n", "\n" },
  };
  handler.onRobotStateChange(RobotState::Running);
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.text);
    publish(tc.text);
    EXPECT_EQ(received(tc.sent), tc.sent);
    EXPECT_TRUE(logged(ros::console::levels::Debug, "Sending program [" + tc.sent + "]"));
  }
  // Messages that come faster than one a second are one info line, with the
  // count of the others when the next second's first line goes out.
  EXPECT_EQ(log.count(ros::console::levels::Info, "Message received"), 1u);
  EXPECT_LE(log.countContaining("Message received"), 2u);
}

TEST_F(URScriptHandlerTest, RefusedUnlessRunning)
{
  // Before any notification the handler is in Error.
  publish("early()");
  EXPECT_TRUE(logged(ros::console::levels::Error, "Robot is not ready, check robot_mode"));
  expectNothingSentBefore();

  // Each reason is a cause of its own: the first refusal of each is logged
  // at once, whatever was logged just before.
  struct Case
  {
    RobotState state;
    std::string error;
  };
  std::vector<Case> cases = {
    { RobotState::EmergencyStopped, "Robot is emergency stopped" },
    { RobotState::ProtectiveStopped, "Robot is protective stopped" },
    { static_cast<RobotState>(7), "Robot is in undefined state" },
  };
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.error);
    log.clear();
    handler.onRobotStateChange(tc.state);
    publish("refused()");
    EXPECT_TRUE(logged(ros::console::levels::Error, tc.error));
    expectNothingSentBefore();
  }
}

TEST_F(URScriptHandlerTest, EmptyMessageIsDropped)
{
  // In Running only the emptiness of the text can be the reason for dropping it.
  handler.onRobotStateChange(RobotState::Running);
  publish("");
  EXPECT_TRUE(logged(ros::console::levels::Warn, "Empty URScript message dropped"));
  expectNothingSentBefore();
}

TEST_F(URScriptHandlerTest, UploadFailureIsLoggedWhileDisconnected)
{
  handler.onRobotStateChange(RobotState::Running);
  // The handler is not told of the disconnection and is still in Running, so the script passes the
  // state check and fails only at the upload.
  stream.disconnect();
  publish("lost()");
  EXPECT_TRUE(logged(ros::console::levels::Error, "Program upload failed!"));
}
