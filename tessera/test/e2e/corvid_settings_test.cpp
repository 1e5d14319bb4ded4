// The node's settings as a user meets them: every parameter of the node's
// table is read once, at start-up, and a value set on the parameter server
// afterwards, also while the node still waits for its controller, changes
// nothing (the corvid executable talks to the master through a proxy that
// counts its parameter reads); the launch file's arguments start from the
// table's defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <ros/ros.h>

#include "corvid_node.h"
#include "goals.h"
#include "master_proxy.h"
#include "simulator.h"
#include "tessera/node_parameters.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_test::MasterProxy;
using tessera_test::Simulator;
using tessera_test::SimulatorOptions;
using tessera_test::waitFor;

namespace
{
// The names the node reads, as it resolves them: every parameter of its
// table, the per-joint ones for each of its joints.
std::vector<std::string> parameterNames()
{
  std::vector<std::string> names;
  for (const ParameterDoc& doc : parameterDocs())
  {
    const std::string resolved = doc.name.rfind("hardware_interface/", 0) == 0 ? "/" + doc.name : "/corvid/" + doc.name;
    const auto at = resolved.find("<joint>");
    if (at == std::string::npos)
    {
      names.push_back(resolved);
      continue;
    }
    for (const std::string& joint : tessera_test::defaultJointNames())
      names.push_back(std::string(resolved).replace(at, 7, joint));
  }
  return names;
}

std::string trimmed(std::string text)
{
  text.erase(0, text.find_first_not_of(" \""));
  text.erase(text.find_last_not_of(" \"") + 1);
  return text;
}

// The same default: the same number, or the same text without quotes.
bool sameDefault(const std::string& table, const std::string& launch)
{
  std::string a = trimmed(table), b = trimmed(launch);
  a.erase(std::remove(a.begin(), a.end(), '"'), a.end());
  b.erase(std::remove(b.begin(), b.end(), '"'), b.end());
  char* a_end = nullptr;
  char* b_end = nullptr;
  const double x = std::strtod(a.c_str(), &a_end), y = std::strtod(b.c_str(), &b_end);
  if (!a.empty() && !b.empty() && *a_end == '\0' && *b_end == '\0')
    return x == y;
  return a == b;
}
}  // namespace

TEST(Settings, EachIsReadOnceAtStartUpAndALaterValueChangesNothing)
{
  MasterProxy proxy;
  SimulatorOptions options;
  const std::vector<std::string> names = parameterNames();

  // Started while no controller answers at its address.
  CorvidNode corvid(options.address, { "__master:=" + proxy.uri(), "_servoj_time:=0.004" });
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& name : names)
          if (proxy.readsOf(name) == 0)
            return false;
        return true;
      },
      "every parameter to be read", 20s))
      << corvid.output();

  // Set while it waits: one out of range, one in.
  ros::param::set("/corvid/servoj_time", 5.0);
  ros::param::set("/corvid/servoj_gain", 1000.0);
  ros::param::set("/corvid/require_activation", std::string("Always"));

  Simulator sim(options);
  tessera_test::TrajectoryClient client("follow_joint_trajectory", false);
  ASSERT_TRUE(client.waitForServer(ros::Duration(30.0 * tessera_test::kTimeScale))) << corvid.output();
  std::vector<double> target;
  for (double q : sim.targetPositions())
    target.push_back(q + 0.1);
  client.sendGoal(
      tessera_test::goalOf(tessera_test::defaultJointNames(), { { target, std::vector<double>(6, 0.0), 1.0 } }));
  ASSERT_TRUE(client.waitForResult(ros::Duration(30.0 * tessera_test::kTimeScale))) << corvid.output();
  EXPECT_EQ(client.getState(), actionlib::SimpleClientGoalState::SUCCEEDED)
      << "no robot_enable asked for: " << client.getResult()->error_string;

  EXPECT_TRUE(sim.receivedScriptContaining(Simulator::kRealtimePort,
                                           "servoj(q, t=0.0040, lookahead_time=0.0300, gain=300.0000)"))
      << "the program carries the values of start-up";
  EXPECT_FALSE(corvid.process().outputContains("Parameter ~servoj_time")) << corvid.output();

  // The libraries' own settings (roscpp's, actionlib's, diagnostic_updater's)
  // are theirs to read.
  std::string all;
  for (const auto& read : proxy.reads())
    all += read.method + " " + read.name + "\n";
  for (const auto& name : names)
    EXPECT_EQ(proxy.readsOf(name), 1u) << name << " is read once; the node read:\n" << all;
  for (const auto& read : proxy.reads())
  {
    if (std::find(names.begin(), names.end(), read.name) != names.end())
    {
      EXPECT_EQ(read.method, "getParam") << read.name << ": nothing is read twice to learn whether it is set";
    }
  }
}

// A launch argument of each parameter starts from the node's own default (the
// frames with the prefix blank); only the robot's address is required.
TEST(Settings, TheLaunchFilesArgumentsStartFromTheTablesDefaults)
{
  auto tool = tessera_e2e::rosTool({ "roslaunch", "--ros-args", "tessera", "corvid.launch" });
  ASSERT_TRUE(tool->wait(60s)) << tool->output();
  const std::string output = tool->output();
  for (const ParameterDoc& doc : parameterDocs())
  {
    if (doc.name == "robot_ip_address" || doc.name.find("<joint>") != std::string::npos)
      continue;
    // The launch file names the arguments without their namespace.
    const std::string argument = doc.name == "hardware_interface/joints" ? "joints" :
                                                                           doc.name.substr(doc.name.rfind('/') + 1);
    const std::string key = "  " + argument + " (default \"";
    const auto at = output.find(key);
    if (at == std::string::npos)
    {
      ADD_FAILURE() << argument << " is not an argument of corvid.launch with a default:\n" << output;
      continue;
    }
    const auto begin = at + key.size();
    const std::string launch_default = output.substr(begin, output.find("\"):", begin) - begin);
    EXPECT_TRUE(sameDefault(doc.fallback, launch_default))
        << argument << ": corvid.launch starts from " << launch_default << ", the node from " << doc.fallback;
  }
}
