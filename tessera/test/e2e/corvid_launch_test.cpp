// The launch files as users drive them: every parameter of the README's
// table reaches the node from either launch file; the arm's description,
// published by robot_state_publisher, puts tool0 where the controller reports
// its tool, wherever the arm goes; the diagnostic aggregator groups the
// node's statuses; two arms in two namespaces each move only their own robot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <tf/transform_listener.h>

#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "loopback.h"
#include "simulator.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::rosTool;
using tessera_test::Inbox;
using tessera_test::Simulator;
using tessera_test::TrajectoryClient;
using tessera_test::waitFor;

namespace
{
// One row of the README's parameter table.
struct Parameter
{
  std::string name;  // as the node reads it
  std::string type;
  std::string default_value;
};

std::vector<Parameter> readmeParameters()
{
  std::ifstream readme(TESSERA_README);
  std::string line;
  bool in_section = false;
  std::vector<Parameter> rows;
  const std::regex row("^\\| `([^`]+)` \\| ([^|]+) \\| ([^|]+) \\|");
  while (std::getline(readme, line))
  {
    if (line.rfind("## ", 0) == 0)
      in_section = line == "## Parameters";
    std::smatch m;
    if (in_section && std::regex_search(line, m, row))
      rows.push_back({ m[1], m[2], m[3] });
  }
  return rows;
}

std::string trimmed(const std::string& text)
{
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The launch argument of a node parameter.
std::string argumentOf(const std::string& parameter)
{
  if (parameter == "robot_ip_address")
    return "robot_ip";
  if (parameter == "hardware_interface/joints")
    return "joints";
  const std::string constraints = "constraints/";
  if (parameter.rfind(constraints, 0) == 0)
    return parameter.substr(constraints.size());
  return parameter;
}

// Parameters of one joint reach the node through a file of trajectory
// parameters rather than an argument each.
bool perJoint(const Parameter& p)
{
  return p.name.find("<joint>") != std::string::npos;
}

// A file of trajectory parameters for the joint `joint`, nested as
// rosparam loads it, with each per-joint parameter's test value; the
// parameter names it sets, as the node reads them.
std::map<std::string, std::string> writeTrajectoryConfig(const std::string& path, const std::string& joint,
                                                         const std::vector<Parameter>& parameters)
{
  std::map<std::string, std::string> set;
  std::map<std::string, std::map<std::string, std::string>> groups;  // constraints -> goal -> value
  for (size_t i = 0; i < parameters.size(); ++i)
  {
    if (!perJoint(parameters[i]))
      continue;
    std::string name = parameters[i].name;
    name.replace(name.find("<joint>"), 7, joint);
    const auto first = name.find('/'), last = name.rfind('/');
    const std::string value = std::to_string(0.5 + 0.125 * static_cast<double>(i));
    groups[name.substr(0, first)][name.substr(last + 1)] = value;
    set[name] = value;
  }
  std::ofstream file(path);
  for (const auto& group : groups)
  {
    file << group.first << ":\n  " << joint << ":\n";
    for (const auto& item : group.second)
      file << "    " << item.first << ": " << item.second << "\n";
  }
  return set;
}

// Where roslaunch puts the parameter of the node "corvid" in namespace `ns`.
std::string keyOf(const std::string& ns, const std::string& parameter)
{
  return parameter == "hardware_interface/joints" ? "/" + ns + "/" + parameter : "/" + ns + "/corvid/" + parameter;
}

// A value of the parameter's type that is no default, different for each
// parameter, as the launch argument gives it and as --dump-params prints it.
struct TestValue
{
  std::string argument;
  std::string dumped;  // a list: its items, one per line
};

TestValue testValueFor(const Parameter& p, size_t index)
{
  const std::string type = trimmed(p.type);
  if (type.find("list") != std::string::npos)
    return { "[j_a, j_b, j_c, j_d, j_e, j_f]", "j_a\nj_b\nj_c\nj_d\nj_e\nj_f" };
  if (type.rfind("string", 0) == 0)
    return { "v_" + argumentOf(p.name), "v_" + argumentOf(p.name) };
  if (type.rfind("int", 0) == 0)
    return { std::to_string(40001 + index), std::to_string(40001 + index) };
  if (type.rfind("bool", 0) == 0)
  {
    const std::string flipped = trimmed(p.default_value) == "true" ? "false" : "true";
    return { flipped, flipped };
  }
  // A double; quarters print exactly.
  std::ostringstream text;
  text << 1.5 + 0.25 * static_cast<double>(index);
  return { text.str(), text.str() };
}

// The parameters that `roslaunch --dump-params` prints, a list's items one per line.
std::map<std::string, std::string> dumpedParameters(const std::string& output)
{
  std::map<std::string, std::string> params;
  std::istringstream lines(output);
  std::string line, list_key;
  while (std::getline(lines, line))
  {
    if (!list_key.empty() && line.rfind("- ", 0) == 0)
    {
      std::string& items = params[list_key];
      items += (items.empty() ? "" : "\n") + line.substr(2);
      continue;
    }
    list_key.clear();
    const auto colon = line.find(": ");
    if (line.rfind("/", 0) == 0 && colon != std::string::npos)
      params[line.substr(0, colon)] = line.substr(colon + 2);
    else if (line.rfind("/", 0) == 0 && line.back() == ':')
      list_key = line.substr(0, line.size() - 1);
  }
  return params;
}

bool sameValue(const std::string& type, const std::string& expected, const std::string& dumped)
{
  if (trimmed(type).rfind("double", 0) == 0)
    return std::strtod(dumped.c_str(), nullptr) == std::strtod(expected.c_str(), nullptr);
  return dumped == expected;
}

// A command-line tool run to its end; its output.
::testing::AssertionResult ranToTheEnd(tessera_test::Process& tool, std::string& output)
{
  if (!tool.wait(60s))
    return ::testing::AssertionFailure() << "still running after 60 s:\n" << tool.output();
  output = tool.output();
  if (tool.exitCode() != 0)
    return ::testing::AssertionFailure() << "exit status " << tool.exitCode() << ":\n" << output;
  return ::testing::AssertionSuccess();
}

// The arguments a launch file declares with a default, in the order it
// declares them: name, default and doc as written.
struct DeclaredArgument
{
  std::string name, default_value, doc;
};
std::vector<DeclaredArgument> declaredArguments(const std::string& launch_file)
{
  std::ifstream in(std::string(TESSERA_LAUNCH_DIR) + "/" + launch_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex declared("<arg\\s+name=\"([^\"]+)\"\\s+default=\"([^\"]*)\"\\s+doc=\"([^\"]*)\"");
  std::vector<DeclaredArgument> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declared); it != std::sregex_iterator(); ++it)
    out.push_back({ (*it)[1], (*it)[2], (*it)[3] });
  return out;
}

// A package of that name in a folder of its own (the folder is returned),
// with a program of the same name that prints its arguments and then waits
// to be stopped: stands in for a package this machine may lack (rviz), as
// its package.xml and program are all that roslaunch looks for.
std::string stubPackage(const std::string& name)
{
  const std::string root = ::testing::TempDir() + "stub_packages_" + std::to_string(::getpid());
  const std::string dir = root + "/" + name;
  std::system(("mkdir -p '" + dir + "'").c_str());
  std::ofstream(dir + "/package.xml") << "<?xml version=\"1.0\"?>\n<package format=\"2\"><name>" << name
                                      << "</name><version>0.0.0</version><description>stand-in</description>"
                                         "<maintainer "
                                         "email=\"stub@example.com\">stub</maintainer><license>BSD</license>"
                                         "<buildtool_depend>catkin</buildtool_depend></package>\n";
  const std::string program = dir + "/" + name;
  std::ofstream(program) << "#!/bin/sh\necho \"" << name << " started with: $*\"\nexec sleep 3600\n";
  ::chmod(program.c_str(), 0755);
  return root;
}

struct LaunchFile
{
  std::string name;
  // Arguments the launch file needs besides the node's, and the robot
  // address the node is then given.
  std::vector<std::string> own_arguments;
  std::string robot_address;
};

const std::vector<LaunchFile> LAUNCH_FILES = {
  { "corvid.launch", {}, "" },
  { "corvid_sim.launch", { "sim_address:=127.0.0.199" }, "127.0.0.199" },
};
}  // namespace

TEST(LaunchFiles, EveryParameterOfTheReadmeReachesTheNode)
{
  const auto parameters = readmeParameters();
  ASSERT_GE(parameters.size(), 20u) << "the README's parameter table was not found in " << TESSERA_README;

  for (const auto& launch : LAUNCH_FILES)
  {
    SCOPED_TRACE(launch.name);
    const std::string config = ::testing::TempDir() + "corvid_launch_trajectory.yaml";
    const auto per_joint = writeTrajectoryConfig(config, "j_c", parameters);
    ASSERT_FALSE(per_joint.empty()) << "no per-joint parameter in the README's table";
    std::vector<std::string> command = { "roslaunch", "--dump-params", "tessera",
                                         launch.name, "ns:=cell/left", "trajectory_config:=" + config };
    command.insert(command.end(), launch.own_arguments.begin(), launch.own_arguments.end());
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < parameters.size(); ++i)
    {
      if (perJoint(parameters[i]))
        continue;
      const auto value = testValueFor(parameters[i], i);
      const bool robot_address = parameters[i].name == "robot_ip_address";
      if (!robot_address || launch.robot_address.empty())
        command.push_back(argumentOf(parameters[i].name) + ":=" + value.argument);
      expected[parameters[i].name] = robot_address && !launch.robot_address.empty() ? launch.robot_address :
                                                                                      value.dumped;
    }

    auto tool = rosTool(command);
    std::string output;
    ASSERT_TRUE(ranToTheEnd(*tool, output));
    const auto dumped = dumpedParameters(output);
    for (const auto& item : per_joint)
    {
      const auto at = dumped.find(keyOf("cell/left", item.first));
      if (at == dumped.end())
        ADD_FAILURE() << item.first << " (from trajectory_config) does not reach the node:\n" << output;
      else
        EXPECT_EQ(std::strtod(at->second.c_str(), nullptr), std::strtod(item.second.c_str(), nullptr)) << item.first;
    }
    for (const auto& p : parameters)
    {
      if (perJoint(p))
        continue;
      const auto at = dumped.find(keyOf("cell/left", p.name));
      if (at == dumped.end())
        ADD_FAILURE() << p.name << " (argument " << argumentOf(p.name) << ") does not reach the node:\n" << output;
      else
        EXPECT_TRUE(sameValue(p.type, expected[p.name], at->second))
            << p.name << ": given " << expected[p.name] << ", the node gets " << at->second;
    }
  }
}

// The trajectory_config file's values win over the launch file's own
// arguments for the same parameters, zeros (joint_trajectory_controller's
// "not checked", "no limit") included.
TEST(LaunchFiles, TrajectoryConfigWinsOverTheArguments)
{
  const std::string config = ::testing::TempDir() + "corvid_launch_constraints_" + std::to_string(::getpid()) + ".yaml";
  {
    std::ofstream out(config);
    out << "constraints:\n  goal_time: 0.0\n  stopped_velocity_tolerance: 0.2\n  elbow_joint: {goal: 0.0}\n";
  }
  for (const auto& launch : LAUNCH_FILES)
  {
    SCOPED_TRACE(launch.name);
    std::vector<std::string> command = { "roslaunch",
                                         "--dump-params",
                                         "tessera",
                                         launch.name,
                                         "robot_ip:=127.0.0.1",
                                         "goal_time:=3.0",
                                         "stopped_velocity_tolerance:=0.1",
                                         "trajectory_config:=" + config };
    command.insert(command.end(), launch.own_arguments.begin(), launch.own_arguments.end());
    auto tool = rosTool(command);
    std::string output;
    ASSERT_TRUE(ranToTheEnd(*tool, output));
    const auto dumped = dumpedParameters(output);
    const std::pair<const char*, double> expected[] = { { "constraints/goal_time", 0.0 },
                                                        { "constraints/stopped_velocity_tolerance", 0.2 },
                                                        { "constraints/elbow_joint/goal", 0.0 } };
    for (const auto& [name, value] : expected)
    {
      const auto at = dumped.find(std::string("/corvid/") + name);
      if (at == dumped.end())
        ADD_FAILURE() << name << " does not reach the node:\n" << output;
      else
        EXPECT_EQ(std::strtod(at->second.c_str(), nullptr), value) << name;
    }
  }
  std::remove(config.c_str());
}

TEST(LaunchFiles, ArgumentsAreDocumentedAndOnlyTheRobotAddressIsRequired)
{
  const auto parameters = readmeParameters();
  ASSERT_FALSE(parameters.empty());
  struct Case
  {
    std::string launch_file;
    std::string required;  // what --ros-args lists as required, one "  name:" per line
  };
  const std::vector<Case> cases = {
    { "corvid.launch", "  robot_ip:" },
    { "corvid_sim.launch", "" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.launch_file);
    auto tool = rosTool({ "roslaunch", "--ros-args", "tessera", c.launch_file });
    std::string output;
    ASSERT_TRUE(ranToTheEnd(*tool, output));
    const auto optional = output.find("Optional Arguments:");
    ASSERT_NE(optional, std::string::npos) << output;
    const auto required = output.find("Required Arguments:");
    std::string required_part = required == std::string::npos ? "" : output.substr(required, optional - required);
    std::string names;
    std::istringstream lines(required_part);
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("  ", 0) == 0)
        names += (names.empty() ? "" : "\n") + line.substr(0, line.find(':') + 1);
    EXPECT_EQ(names, c.required) << output;
    EXPECT_EQ(output.find("undocumented"), std::string::npos) << output;
  }

  // The simulator launch takes the node's arguments through the controller launch.
  auto tool = rosTool({ "roslaunch", "--ros-args", "tessera", "corvid.launch" });
  std::string output;
  ASSERT_TRUE(ranToTheEnd(*tool, output));
  for (const auto& p : parameters)
  {
    if (perJoint(p))
      continue;
    EXPECT_NE(output.find("  " + argumentOf(p.name) + (p.name == "robot_ip_address" ? ":" : " (default")),
              std::string::npos)
        << argumentOf(p.name) << " is not an argument of corvid.launch:\n"
        << output;
  }
}

// The simulator launch lists every argument of the controller launch it
// passes on (roslaunch --ros-args shows only what a file declares), with the
// same default and meaning, and passes each on by name (so that one which
// the controller launch drops is an error, not ignored).
TEST(LaunchFiles, TheSimulatorLaunchDeclaresAndPassesOnEveryArgumentOfTheControllerLaunch)
{
  const auto controller = declaredArguments("corvid.launch");
  const auto simulator = declaredArguments("corvid_sim.launch");
  ASSERT_GE(controller.size(), 30u);
  std::ifstream in(std::string(TESSERA_LAUNCH_DIR) + "/corvid_sim.launch");
  const std::string sim_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& arg : controller)
  {
    if (arg.name == "robot_ip")
      continue;
    SCOPED_TRACE(arg.name);
    const auto same = std::find_if(simulator.begin(), simulator.end(),
                                   [&](const DeclaredArgument& a) { return a.name == arg.name; });
    ASSERT_NE(same, simulator.end()) << "corvid_sim.launch does not declare it";
    EXPECT_EQ(same->doc, arg.doc);
    // The simulated arm is described by default: there is nothing else to look at.
    EXPECT_EQ(same->default_value, arg.name == "description" ? "true" : arg.default_value);
    EXPECT_NE(sim_text.find("<arg name=\"" + arg.name + "\" value=\"$(arg " + arg.name + ")\" />"), std::string::npos)
        << "not passed on to corvid.launch";
  }
}

// rviz follows the arm's namespace and prefix: its fixed frame is the arm's
// base (or the cell's world frame), and rviz:=true brings the description
// it shows. rviz itself is stood in for, so this holds on any machine.
TEST(LaunchFiles, RvizFollowsTheArmAndBringsItsDescription)
{
  const std::string stubs = stubPackage("rviz");
  struct Case
  {
    std::vector<std::string> arguments;
    std::string node;
    std::string fixed_frame;
  };
  const std::vector<Case> cases = {
    { {}, "/rviz", "base_link" },
    { { "ns:=left", "prefix:=left_" }, "/left/rviz", "left_base_link" },
    { { "ns:=left", "prefix:=left_", "world_frame:=world" }, "/left/rviz", "world" },
  };
  for (const auto& c : cases)
  {
    std::string arguments = "robot_ip:=127.0.0.199 rviz:=true";
    for (const auto& a : c.arguments)
      arguments += " " + a;
    SCOPED_TRACE(arguments);
    const std::string in_stubs = "ROS_PACKAGE_PATH='" + stubs + "':$ROS_PACKAGE_PATH exec roslaunch ";
    auto args = rosTool({ "/bin/sh", "-c", in_stubs + "--args " + c.node + " tessera corvid.launch " + arguments });
    std::string output;
    ASSERT_TRUE(ranToTheEnd(*args, output));
    EXPECT_NE(output.find(" -f " + c.fixed_frame), std::string::npos) << output;
    EXPECT_NE(output.find("/config/corvid.rviz"), std::string::npos) << output;
  }
  auto nodes = rosTool({ "/bin/sh", "-c",
                         "ROS_PACKAGE_PATH='" + stubs +
                             "':$ROS_PACKAGE_PATH exec roslaunch --nodes tessera corvid.launch robot_ip:=127.0.0.199 "
                             "rviz:=true ns:=left" });
  std::string output;
  ASSERT_TRUE(ranToTheEnd(*nodes, output));
  EXPECT_NE(output.find("/left/robot_state_publisher"), std::string::npos) << "no description for rviz:\n" << output;
}

namespace
{
// One launch of a launch file, stopped with Ctrl-C as a user stops it.
class Launch
{
public:
  explicit Launch(const std::vector<std::string>& arguments)
  {
    std::vector<std::string> command = { "roslaunch", "tessera" };
    command.insert(command.end(), arguments.begin(), arguments.end());
    // As the node the other end-to-end tests start: goals come to rest on a
    // loaded machine, and data counts as stale as late as a sanitizer
    // build's threads may be held back.
    command.push_back("goal_time:=" + std::to_string(5 * tessera_test::kTimeScale));
    command.push_back("realtime_max_age:=" + std::to_string(0.1 * tessera_test::kTimeScale));
    tool_ = rosTool(command);
  }
  ~Launch()
  {
    tool_->stop(SIGINT, 30s);
  }
  std::string output() const
  {
    return tool_->output();
  }

private:
  std::unique_ptr<tessera_test::Process> tool_;
};

// tool0 of the description and the controller's tool0_controller are one
// frame: within 1 mm and 0.01 rad. The arm may still settle after a goal, so
// the frames get a while to meet; a description that differs never does.
::testing::AssertionResult toolFramesAgree(tf::TransformListener& tf, const std::string& prefix)
{
  const std::string reported = prefix + "tool0_controller", described = prefix + "tool0";
  double distance = NAN, angle = NAN;
  std::string error;
  auto agree = [&] {
    try
    {
      tf::StampedTransform between;
      tf.lookupTransform(reported, described, ros::Time(0), between);
      error.clear();
      distance = between.getOrigin().length();
      angle = 2 * std::acos(std::min(1.0, std::fabs(between.getRotation().getW())));
      return distance < 1e-3 && angle < 0.01;
    }
    catch (const tf::TransformException& e)
    {
      error = e.what();
      return false;
    }
  };
  if (waitFor(agree, "tool frames", 15s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << described << " is " << distance * 1000 << " mm and " << angle << " rad from "
                                       << reported << (error.empty() ? "" : ": " + error);
}

std::vector<std::string> prefixed(const std::string& prefix)
{
  std::vector<std::string> names;
  for (const auto& n : tessera_test::defaultJointNames())
    names.push_back(prefix + n);
  return names;
}

// Moves the arm to `target` in 2 s; true when the goal succeeded.
::testing::AssertionResult moveTo(TrajectoryClient& client, const std::string& prefix,
                                  const std::vector<double>& target)
{
  client.sendGoal(tessera_test::goalOf(prefixed(prefix), { { target, std::vector<double>(6, 0.0), 2.0 } }));
  if (!client.waitForResult(ros::Duration(30.0 * tessera_test::kTimeScale)))
    return ::testing::AssertionFailure() << "no result within 30 s";
  if (client.getState() != actionlib::SimpleClientGoalState::SUCCEEDED)
    return ::testing::AssertionFailure() << "goal " << client.getState().toString() << ": "
                                         << client.getResult()->error_string;
  return ::testing::AssertionSuccess();
}

// The aggregator started by the launch files groups each node's statuses
// under its heading, at OK once the node streams.
::testing::AssertionResult aggregatedOk(const Inbox<diagnostic_msgs::DiagnosticArray>& aggregated,
                                        const std::vector<std::string>& names)
{
  std::string seen;
  auto all_ok = [&] {
    if (aggregated.size() == 0)
      return false;
    const auto last = aggregated.last();
    seen.clear();
    size_t ok = 0;
    for (const auto& s : last.status)
    {
      seen += "\n  " + s.name + ": " + std::to_string(s.level) + " " + s.message;
      if (s.level == 0 && std::find(names.begin(), names.end(), s.name) != names.end())
        ++ok;
    }
    return ok == names.size();
  };
  if (waitFor(all_ok, "aggregated statuses", 20s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not all OK on /diagnostics_agg:" << seen;
}

std::vector<std::string> aggregatedNames(const std::string& node)
{
  std::vector<std::string> names = { "/Corvid" };
  for (const char* concern : { "Realtime stream", "State stream", "Robot", "Trajectory execution", "Node" })
    names.push_back("/Corvid/" + node + ": " + concern);
  return names;
}

const std::vector<std::vector<double>> POSES = {
  { 0.3, -1.2, 1.4, -1.0, -1.5, 0.5 },
  { -0.8, -2.0, 2.2, 0.4, 1.2, -1.0 },
  { 1.5, -0.5, -1.0, 2.0, 0.3, 2.5 },
};
}  // namespace

TEST(Description, ToolFrameFromTheJointStatesIsWhereTheControllerReportsTheTool)
{
  Launch launch({ "corvid_sim.launch", "sim_address:=" + tessera_test::freeLoopbackAddress(),
                  "reverse_port:=" + std::to_string(tessera_test::freePort()) });
  Inbox<diagnostic_msgs::DiagnosticArray> aggregated("/diagnostics_agg");
  tf::TransformListener tf;
  TrajectoryClient client("follow_joint_trajectory", true);
  ASSERT_TRUE(client.waitForServer(ros::Duration(30.0 * tessera_test::kTimeScale))) << launch.output();

  EXPECT_TRUE(toolFramesAgree(tf, "")) << "where the arm starts";
  for (size_t i = 0; i < POSES.size(); ++i)
  {
    ASSERT_TRUE(moveTo(client, "", POSES[i])) << "pose " << i << "\n" << launch.output();
    EXPECT_TRUE(toolFramesAgree(tf, "")) << "pose " << i;
  }
  EXPECT_TRUE(aggregatedOk(aggregated, aggregatedNames("corvid")));
}

TEST(TwoArms, EachLaunchInItsNamespaceMovesOnlyItsOwnSimulatorAndTheirTfIsOneTree)
{
  Simulator left_sim, right_sim;
  // The cell: the left arm 0.5 m to the left of the world's origin, the
  // right arm 0.5 m to the right, turned to face it.
  auto arm = [](const std::string& side, Simulator& sim, bool aggregator) {
    return std::make_unique<Launch>(std::vector<std::string>{
        "corvid.launch", "ns:=" + side, "prefix:=" + side + "_", "robot_ip:=" + sim.address(),
        "reverse_port:=" + std::to_string(tessera_test::freePort()), "description:=true",
        std::string("aggregator:=") + (aggregator ? "true" : "false"), "world_frame:=world",
        side == "left" ? "base_y:=0.5" : "base_y:=-0.5", side == "left" ? "base_yaw:=0" : "base_yaw:=3.14159265" });
  };
  Inbox<diagnostic_msgs::DiagnosticArray> aggregated("/diagnostics_agg");
  tf::TransformListener tf;
  TrajectoryClient left_client("left/follow_joint_trajectory", true);
  TrajectoryClient right_client("right/follow_joint_trajectory", true);
  // One after the other, as from two terminals: two roslaunch processes that
  // start at the same moment race for the master's run_id, and one gives up.
  auto left = arm("left", left_sim, true);
  ASSERT_TRUE(left_client.waitForServer(ros::Duration(30.0 * tessera_test::kTimeScale))) << left->output();
  auto right = arm("right", right_sim, false);
  ASSERT_TRUE(right_client.waitForServer(ros::Duration(30.0 * tessera_test::kTimeScale))) << right->output();

  struct Move
  {
    TrajectoryClient& client;
    std::string prefix;
    Simulator& moved;
    Simulator& still;
    std::vector<double> target;
  };
  const std::vector<Move> moves = {
    { left_client, "left_", left_sim, right_sim, POSES[0] },
    { right_client, "right_", right_sim, left_sim, POSES[1] },
  };
  for (const auto& m : moves)
  {
    SCOPED_TRACE(m.prefix);
    m.moved.clear();
    m.still.clear();
    const auto moved_before = m.moved.targetPositions();
    ASSERT_TRUE(moveTo(m.client, m.prefix, m.target)) << left->output() << right->output();
    // The goal's program ran on this arm's simulator only, and its arm moved.
    // (Where it ends is the follower's business: a busy machine may hold a
    // setpoint back long enough for the program to brake.)
    EXPECT_FALSE(m.moved.setpoints().empty()) << "no setpoint at the arm the goal was for";
    const auto still_events = m.still.events();
    EXPECT_TRUE(std::none_of(still_events.begin(), still_events.end(), [](const tessera_test::SimEvent& e) {
      return e.what == "started";
    })) << "a program started on the other arm";
    EXPECT_TRUE(m.still.scripts().empty()) << "URScript reached the other arm";
    const auto moved_after = m.moved.targetPositions();
    double moved_most = 0;
    for (size_t j = 0; j < 6; ++j)
      moved_most = std::max(moved_most, std::fabs(moved_after[j] - moved_before[j]));
    EXPECT_GT(moved_most, 0.1) << "the arm the goal was for did not move";
    EXPECT_TRUE(toolFramesAgree(tf, m.prefix));
  }
  // The example client drives a namespaced arm by its namespace alone: the
  // joint names and their prefix come from that arm's node.
  auto example = rosTool(
      { "/usr/bin/python3", TESSERA_SEND_TRAJECTORY, "--ns", "right", "--duration", "0.5", "--no-return" });
  std::string said;
  ASSERT_TRUE(ranToTheEnd(*example, said)) << right->output();
  EXPECT_NE(said.find("state: SUCCEEDED, error_code: 0"), std::string::npos) << said;

  // One tf tree: from one arm's base to the other's through the world frame,
  // and from one arm's tool to the other's.
  tf::StampedTransform between;
  std::string error;
  ASSERT_TRUE(waitFor(
      [&] {
        try
        {
          tf.lookupTransform("left_base_link", "right_base_link", ros::Time(0), between);
          tf::StampedTransform tools;
          tf.lookupTransform("left_tool0", "right_tool0", ros::Time(0), tools);
          return true;
        }
        catch (const tf::TransformException& e)
        {
          error = e.what();
          return false;
        }
      },
      "the two arms in one tf tree", 15s))
      << error;
  EXPECT_NEAR(between.getOrigin().x(), 0.0, 1e-6);
  EXPECT_NEAR(between.getOrigin().y(), -1.0, 1e-6);
  EXPECT_NEAR(between.getOrigin().z(), 0.0, 1e-6);
  EXPECT_NEAR(std::fabs(tf::getYaw(between.getRotation())), M_PI, 1e-6) << "the right arm faces the left one";

  // One aggregator, both arms' statuses under its heading; it shows the
  // slash of a namespace as a blank.
  auto names = aggregatedNames("left corvid");
  const auto right_names = aggregatedNames("right corvid");
  names.insert(names.end(), right_names.begin() + 1, right_names.end());
  EXPECT_TRUE(aggregatedOk(aggregated, names));
}
