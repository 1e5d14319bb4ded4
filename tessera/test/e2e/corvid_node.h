#pragma once

// The pieces a user puts together: the corvid executable, started as they
// start it, and the ROS command-line tools, run as their shell runs them.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <ros/ros.h>

#include "loopback.h"
#include "process.h"
#include "wait.h"

namespace tessera_e2e
{
using namespace std::chrono_literals;

// A ROS tool (rostopic, rosservice, roslaunch, python3 ...) in a shell set up
// as the README tells users: /usr/bin first on PATH and the workspace
// sourced, that is the devel space of this build, or the setup.sh that
// TESSERA_TEST_SETUP names (the install test runs the tools of an install
// space). `exec` keeps the PID, so the test stops the tool itself.
inline std::unique_ptr<tessera_test::Process> rosTool(const std::vector<std::string>& command)
{
  const char* setup = std::getenv("TESSERA_TEST_SETUP");
  std::vector<std::string> args = { "-c", "PATH=/usr/bin:$PATH; . \"$0\" && exec \"$@\"",
                                    setup != nullptr && *setup != '\0' ? setup : TESSERA_DEVEL_SETUP };
  args.insert(args.end(), command.begin(), command.end());
  return std::make_unique<tessera_test::Process>("/bin/sh", args);
}

// The node, started by its PID with private parameters given as
// `_name:=value` arguments, and a reverse port of its own. Ctrl-C on
// destruction, so each test leaves a clean graph behind.
class CorvidNode
{
public:
  // `master_params`: private parameters (names without "~") set on the
  // master before the node starts, for values a command line cannot carry,
  // such as lists.
  explicit CorvidNode(const std::string& robot, const std::vector<std::string>& params = {},
                      int reverse_port = tessera_test::freePort(),
                      const std::vector<std::pair<std::string, XmlRpc::XmlRpcValue>>& master_params = {})
    : reverse_port_(reverse_port)
  {
    // Arguments `_name:=value` stay on the master after the node is gone;
    // the previous test's settings must not leak into this one.
    ros::param::del("/corvid");
    for (const auto& p : master_params)
      ros::param::set("/corvid/" + p.first, p.second);
    // Goals get longer than the node's 1 s to come to rest at their last
    // point: on a loaded machine (and more so in a sanitizer build) the
    // setpoint stream stalls now and then, the robot program brakes at each
    // stall and the arm coasts before it follows again. A test that needs
    // the node's own goal time sets it in `params`, which come later and win.
    std::vector<std::string> args = { "__name:=corvid", "_robot_ip_address:=" + robot,
                                      "_reverse_port:=" + std::to_string(reverse_port),
                                      "_constraints/goal_time:=" + std::to_string(5 * tessera_test::kTimeScale) };
    args.insert(args.end(), params.begin(), params.end());
    process_ = std::make_unique<tessera_test::Process>(TESSERA_CORVID_BIN, args);
  }

  ~CorvidNode()
  {
    process_->stop(SIGINT, 15s);
  }

  CorvidNode(const CorvidNode&) = delete;
  CorvidNode& operator=(const CorvidNode&) = delete;

  tessera_test::Process& process()
  {
    return *process_;
  }
  int reversePort() const
  {
    return reverse_port_;
  }
  std::string output() const
  {
    return process_->output();
  }

  // Both pipelines run (the last step of start-up before the event loop in
  // either mode, bar the action server's start).
  ::testing::AssertionResult started()
  {
    return process_->waitForOutput("Starting pipeline StatePacket", 20s);
  }

  // Ctrl-C; the exit status.
  int interrupt()
  {
    process_->stop(SIGINT, 15s);
    return process_->exitCode();
  }

private:
  int reverse_port_;
  std::unique_ptr<tessera_test::Process> process_;
};
}  // namespace tessera_e2e
