// The corvid executable under the faults its controller, the network and its
// clients inflict, one row of the table below each, with a simulator and a
// node of its own. For every row:
// - the node stays up, or ends with the row's exit status and line;
// - a goal caught by the fault ends with the row's state, code and text;
// - the topics resume within two reconnection pauses after the fault ends,
//   the node opens one new connection to each port the fault took (and
//   none to the others), and the action works again;
// - repeating the fault does not grow the node's descriptors, threads or
//   memory: the first occurrence warms up (threads, buffers, ROS
//   connections), the counts after it are the baseline, and each further
//   occurrence would add at least one descriptor or thread if any leaked.
#include <gtest/gtest.h>

#include <actionlib/client/action_client.h>
#include <industrial_msgs/RobotStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <std_msgs/String.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "controller_faults.h"
#include "corvid_node.h"
#include "goals.h"
#include "inbox.h"
#include "node_resources.h"
#include "node_watch.h"
#include "private_network.h"
#include "robot_end.h"
#include "simulator.h"
#include "tessera/log_throttle.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_e2e::CorvidNode;
using tessera_e2e::flowing;
using tessera_soak::ResourceSample;
using tessera_test::ControllerFault;
using tessera_test::FaultTime;
using tessera_test::GoalEnd;
using tessera_test::Inbox;
using tessera_test::SimJoints;
using tessera_test::Simulator;
using tessera_test::TrajectoryClient;
using tessera_test::waitFor;
using GoalState = actionlib::SimpleClientGoalState;
using actionlib_msgs::GoalStatus;

namespace
{
using Clock = std::chrono::steady_clock;

// Growth beyond these is a leak: a descriptor lost per occurrence exceeds
// the first after three occurrences; the memory bound is well above what a
// busy node's heap drifts by, and well below a leaked buffer per packet or
// a thread stack per goal.
constexpr long kDescriptorTolerance = 2;
constexpr long kResidentToleranceKiB = 4096;
// A sanitizer build's resident size grows without a leak: ASan keeps freed
// memory in quarantine, TSan keeps shadow memory and access history. There
// LeakSanitizer judges leaks instead of the resident size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeShowsLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeShowsLeaks = false;
#else
constexpr bool kResidentSizeShowsLeaks = true;
#endif
#else
constexpr bool kResidentSizeShowsLeaks = true;
#endif

const std::vector<int> PORTS = { Simulator::kPrimaryPort, Simulator::kSecondaryPort, Simulator::kRealtimePort };
const std::string LOW_BANDWIDTH = "_use_lowbandwidth_trajectory_follower:=true";
const std::string SHORT_CONNECTION_WAIT = "_reverse_connection_timeout:=1.0";

// The client-side faults: what a misbehaving user of the node does.
enum class Client
{
  None,                // the row's controller fault
  CancelDuringUpload,  // cancel while the program is uploaded and not yet connected back
  GoalBurst,           // 200 goals in 10 s
  ScriptWhileEStopped,
  ScriptWhileProtectiveStopped,
  ForeignPeer,  // another host connects to the reverse port mid-goal
};

struct Row
{
  const char* name;
  const char* fault;  // a controllerFaults() name, or "" for a client-side fault
  Client client;
  std::vector<std::string> params;  // of the node
  int repeats;                      // occurrences after the warm-up one
};

void PrintTo(const Row& row, std::ostream* os)
{
  *os << row.name;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
  return info.param.name;
}

const char* stateName(int status)
{
  static const std::map<int, const char*> names = {
    { GoalStatus::PENDING, "PENDING" },     { GoalStatus::ACTIVE, "ACTIVE" },   { GoalStatus::PREEMPTED, "PREEMPTED" },
    { GoalStatus::SUCCEEDED, "SUCCEEDED" }, { GoalStatus::ABORTED, "ABORTED" }, { GoalStatus::REJECTED, "REJECTED" },
    { GoalStatus::RECALLED, "RECALLED" },   { GoalStatus::LOST, "LOST" }
  };
  auto at = names.find(status);
  return at == names.end() ? "?" : at->second;
}

int statusOf(const actionlib::TerminalState& state)
{
  switch (state.state_)
  {
    case actionlib::TerminalState::PREEMPTED:
      return GoalStatus::PREEMPTED;
    case actionlib::TerminalState::SUCCEEDED:
      return GoalStatus::SUCCEEDED;
    case actionlib::TerminalState::ABORTED:
      return GoalStatus::ABORTED;
    case actionlib::TerminalState::REJECTED:
      return GoalStatus::REJECTED;
    case actionlib::TerminalState::RECALLED:
      return GoalStatus::RECALLED;
    default:
      return GoalStatus::LOST;
  }
}

// The state enum of SimpleActionClient for a GoalStatus value.
GoalState::StateEnum simpleState(int status)
{
  switch (status)
  {
    case GoalStatus::PREEMPTED:
      return GoalState::PREEMPTED;
    case GoalStatus::SUCCEEDED:
      return GoalState::SUCCEEDED;
    case GoalStatus::ABORTED:
      return GoalState::ABORTED;
    case GoalStatus::REJECTED:
      return GoalState::REJECTED;
    default:
      return GoalState::LOST;
  }
}

// The arm's joints moved by `reach` rad * (joint index + 1): one point,
// reached after `seconds`, so the node starts the goal where the arm is.
control_msgs::FollowJointTrajectoryGoal reach(const SimJoints& from, double reach, double seconds)
{
  tessera_test::GoalPoint point{ {}, std::vector<double>(6, 0.0), seconds };
  for (size_t j = 0; j < 6; ++j)
    point.positions.push_back(from[j] + reach * static_cast<double>(j + 1));
  return tessera_test::goalOf(tessera_test::defaultJointNames(), { point });
}

class Faults : public ::testing::TestWithParam<Row>
{
protected:
  Faults()
  {
    const Row& row = GetParam();
    if (*row.fault)
      fault_ = &tessera_test::controllerFault(row.fault);
    for (const auto& p : row.params)
      low_bandwidth_ = low_bandwidth_ || p == LOW_BANDWIDTH;
  }

  bool exits() const
  {
    return fault_ && fault_->node_exit >= 0;
  }

  void startNode()
  {
    node_ = std::make_unique<CorvidNode>(sim_.address(), GetParam().params);
  }

  // The node serves: topics flow, the action server answers, URScript is subscribed.
  void expectServingClients()
  {
    ASSERT_TRUE(node_->started()) << node_->output();
    ASSERT_TRUE(flowing(joints_, 20, "joint_states")) << node_->output();
    ASSERT_TRUE(flowing(status_, 2, "corvid/robot_status")) << node_->output();
    ASSERT_TRUE(goals_.waitForServer(ros::Duration(20))) << node_->output();
    ASSERT_TRUE(waitFor([&] { return urscript_.getNumSubscribers() > 0; }, "the corvid/URScript subscription"));
  }

  // One occurrence of the row's fault, with every check that goes with it.
  void occur(int k)
  {
    std::map<int, size_t> connections;
    for (int port : PORTS)
      connections[port] = sim_.received(port).size();
    ASSERT_NO_FATAL_FAILURE(occurOnly(k));
    if (!node_->process().running())
      return;
    for (int port : PORTS)
    {
      const std::vector<int> none;
      const auto& reconnects = fault_ ? fault_->reconnects : none;
      const size_t opened = std::count(reconnects.begin(), reconnects.end(), port);
      EXPECT_EQ(sim_.received(port).size(), connections[port] + opened)
          << "connections the node opened to port " << port << "\n"
          << node_->output();
    }
  }

  void occurOnly(int k)
  {
    sign_ = k % 2 == 0 ? 1.0 : -1.0;
    switch (GetParam().client)
    {
      case Client::None:
        if (fault_->during == FaultTime::Streaming)
          streamFault();
        else if (fault_->during == FaultTime::BeforeGoal)
          goalFault(false);
        else
          goalFault(true);
        break;
      case Client::CancelDuringUpload:
        cancelDuringUpload();
        break;
      case Client::GoalBurst:
        // A smaller burst warms up; the measured one is the full 200 in 10 s.
        goalBurst(k == 0 ? 20 : 200, k == 0 ? 1s : 10s);
        break;
      case Client::ScriptWhileEStopped:
        scriptWhileStopped(&Simulator::setEmergencyStop, "Robot is emergency stopped");
        break;
      case Client::ScriptWhileProtectiveStopped:
        scriptWhileStopped(&Simulator::setProtectiveStop, "Robot is protective stopped");
        break;
      case Client::ForeignPeer:
        foreignPeer();
        break;
    }
  }

  // Topics carry new messages within `within` from now.
  void expectTopicsWithin(std::chrono::milliseconds within, const std::string& why)
  {
    const auto until = Clock::now() + within;
    auto left = [&] {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 1ms);
    };
    EXPECT_TRUE(flowing(joints_, 20, "joint_states", left())) << why << "\n" << node_->output();
    EXPECT_TRUE(flowing(status_, 2, "corvid/robot_status", left())) << why << "\n" << node_->output();
  }

  ::testing::AssertionResult logged(const std::string& line, size_t before, std::chrono::milliseconds within = 20s)
  {
    if (waitFor([&] { return node_->process().countInOutput(line) > before; }, "the line '" + line + "'", within))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the node did not log '" << line << "'\n" << node_->output();
  }

  // The fault's line within its limit from `injected`: its logged_within,
  // or `lasts` and a margin.
  ::testing::AssertionResult loggedInTime(size_t before, Clock::time_point injected)
  {
    const bool limited = fault_->logged_within > 0;
    const auto limit = std::chrono::milliseconds(
        static_cast<long>((limited ? fault_->logged_within * tessera_test::kTimeScale : fault_->lasts + 10.0) * 1000));
    // (waitFor scales its limit once more; the time is judged here.)
    auto seen = logged(fault_->line, before, limit + 10s);
    if (!seen)
      return seen;
    const auto took = Clock::now() - injected;
    if (limited)
      std::cout << fault_->name << ": '" << fault_->line << "' "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the fault"
                << std::endl;
    if (limited && took > limit)
      return ::testing::AssertionFailure()
             << "'" << fault_->line << "' came " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
             << " ms after the fault, over " << limit.count() << " ms\n"
             << node_->output();
    return ::testing::AssertionSuccess();
  }

  // Clears a fault that has one once it has lasted its `lasts`.
  void clearAfterItsTime(Clock::time_point injected)
  {
    if (!fault_->clear)
      return;
    std::this_thread::sleep_until(injected + std::chrono::milliseconds(static_cast<long>(fault_->lasts * 1000)));
    fault_->clear(sim_);
  }

  // The node holds back a line of the same cause that comes within a
  // second of the last (LogThrottle) and tells its count with the next one:
  // an occurrence whose line is such comes that long after the one before,
  // so that each shows its own line.
  void paceAfterTheLastLine()
  {
    std::this_thread::sleep_until(last_line_ + LogThrottle::DEFAULT_PERIOD + 100ms);
  }

  void streamFault()
  {
    paceAfterTheLastLine();
    const size_t lines = node_->process().countInOutput(fault_->line);
    const auto injected = Clock::now();
    fault_->inject(sim_);
    joints_.clear();
    status_.clear();
    ASSERT_TRUE(loggedInTime(lines, injected));
    last_line_ = Clock::now();
    clearAfterItsTime(injected);
    if (exits())
      return;
    const auto cleared = injected + std::chrono::milliseconds(static_cast<long>(fault_->lasts * 1000));
    const auto resume = std::chrono::milliseconds(static_cast<long>(2 * fault_->pause_at_clear * 1000)) + 1s;
    expectTopicsWithin(std::chrono::duration_cast<std::chrono::milliseconds>(cleared + resume - Clock::now()),
                       "the streams resume within two reconnection pauses");
  }

  void goalFault(bool mid_goal)
  {
    const size_t lines = node_->process().countInOutput(fault_->line);
    ASSERT_TRUE(freshRecords());
    if (!mid_goal)
      fault_->inject(sim_);
    goals_.sendGoal(reach(sim_.targetPositions(), sign_ * 0.05, mid_goal ? 10.0 : 0.5));
    auto injected = Clock::now();
    if (mid_goal)
    {
      ASSERT_TRUE(following());
      injected = Clock::now();
      fault_->inject(sim_);
    }
    // A fault of the network cuts the test off from the node's action
    // server as well: the node's log tells when the goal ended, and the
    // result arrives once the network is back.
    if (fault_->private_network)
    {
      EXPECT_TRUE(loggedInTime(lines, injected));
      clearAfterItsTime(injected);
    }
    expectEnd(fault_->goal);
    if (!fault_->private_network)
    {
      EXPECT_TRUE(loggedInTime(lines, injected));
      if (fault_->clear)
        fault_->clear(sim_);
    }
    ASSERT_TRUE(robotRunsAgain());
    // The next goal needs the realtime stream too. A fault that took both
    // streams may leave the state stream back first, and a goal sent before
    // the node has made the realtime one anew cannot start.
    ASSERT_TRUE(flowing(joints_, 20, "joint_states")) << node_->output();
    expectGoalSucceeds();
  }

  void cancelDuringUpload()
  {
    sim_.setConnectDelay(1.0);
    ASSERT_TRUE(freshRecords());
    const SimJoints before = sim_.targetPositions();
    goals_.sendGoal(reach(before, sign_ * 0.05, 1.0));
    const std::string program = low_bandwidth_ ? "def driveRobotLowBandwidthTrajectory():" : "def driverProg():";
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& text : sim_.scriptTexts(Simulator::kRealtimePort))
            if (text.find(program) != std::string::npos)
              return true;
          return false;
        },
        "the program upload"));
    // A cancel sent before the client has seen its goal in a status message
    // can meet an older status without the goal, and actionlib's client then
    // calls the goal lost.
    ASSERT_TRUE(waitFor([&] { return goals_.getState() == actionlib::SimpleClientGoalState::ACTIVE; },
                        "the client to see its goal active"));
    goals_.cancelGoal();
    expectEnd({ GoalStatus::PREEMPTED, -100, "Goal cancelled by client" });
    EXPECT_TRUE(waitFor([&] { return !sim_.programRunning(); }, "the robot program to end", 5s));
    EXPECT_TRUE(sim_.setpoints().empty()) << "a cancelled goal sends no setpoint";
    EXPECT_TRUE(sim_.waypointAnswers().empty()) << "a cancelled goal serves no waypoint";
    const SimJoints after = sim_.targetPositions();
    for (size_t j = 0; j < 6; ++j)
      // (An arm at rest may settle onto its encoders' reading, 1e-5 rad away.)
      EXPECT_NEAR(after[j], before[j], 1e-3) << "joint " << j << " stays where it was";
    sim_.setConnectDelay(0.0);
    expectGoalSucceeds();
  }

  void goalBurst(int count, std::chrono::milliseconds over)
  {
    actionlib::ActionClient<control_msgs::FollowJointTrajectoryAction> client("follow_joint_trajectory");
    ASSERT_TRUE(client.waitForActionServerToStart(ros::Duration(10)));
    const SimJoints home = sim_.targetPositions();
    std::vector<actionlib::ClientGoalHandle<control_msgs::FollowJointTrajectoryAction>> handles;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
    {
      // Paced sending, not a wait for something to happen.
      std::this_thread::sleep_until(start + over * i / count);
      handles.push_back(client.sendGoal(reach(home, (i % 2 == 0 ? 0.01 : -0.01), 0.3)));
    }
    ASSERT_TRUE(waitFor(
        [&] {
          return std::all_of(handles.begin(), handles.end(),
                             [](auto& h) { return h.getCommState() == actionlib::CommState::DONE; });
        },
        "every goal of the burst to end", 180s))
        << unfinished(handles) << node_->output();

    // A goal ended by one thread while another takes it up shows as an
    // actionlib complaint about a transition from an ended state.
    EXPECT_FALSE(node_->process().outputContains("To transition to")) << node_->output();
    std::map<std::string, int> outcomes;
    for (size_t i = 0; i < handles.size(); ++i)
    {
      auto& h = handles[i];
      const int status = statusOf(h.getTerminalState());
      auto result = h.getResult();
      ASSERT_TRUE(result) << "goal " << i << " ended without a result";
      outcomes[std::string(stateName(status)) + " " + std::to_string(result->error_code) + " '" + result->error_string +
               "'"]++;
      const bool last = i + 1 == handles.size();
      const bool succeeded = status == GoalStatus::SUCCEEDED && result->error_code == 0 && result->error_string.empty();
      // A goal that ran to its end before the next one came is as good as one
      // that made way for it; nothing else is.
      const bool made_way = (status == GoalStatus::PREEMPTED || status == GoalStatus::REJECTED) &&
                            result->error_code == -1 && result->error_string == "Received another trajectory";
      if (last)
        EXPECT_TRUE(succeeded) << "the last goal of the burst: " << stateName(status) << " " << result->error_code
                               << " " << result->error_string;
      else
        EXPECT_TRUE(succeeded || made_way)
            << "goal " << i << ": " << stateName(status) << " " << result->error_code << " " << result->error_string;
    }
    std::string summary;
    for (const auto& o : outcomes)
      summary += "\n  " + std::to_string(o.second) + " x " + o.first;
    std::cout << count << " goals in " << over.count() << " ms ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms:" << summary << std::endl;
  }

  template <typename Handles>
  static std::string unfinished(Handles& handles)
  {
    std::string out;
    for (size_t i = 0; i < handles.size(); ++i)
      if (handles[i].getCommState() != actionlib::CommState::DONE)
        out += "goal " + std::to_string(i) + " is " + handles[i].getCommState().toString() + "\n";
    return out;
  }

  void scriptWhileStopped(void (Simulator::*set)(bool), const std::string& refusal)
  {
    (sim_.*set)(true);
    ASSERT_TRUE(robotStatusSettles(true));
    const int n = ++scripts_;
    const std::string refused = "textmsg(\"sent while stopped " + std::to_string(n) + "\")";
    const size_t lines = node_->process().countInOutput(refusal);
    paceAfterTheLastLine();
    publishScript(refused);
    EXPECT_TRUE(logged(refusal, lines));
    last_line_ = Clock::now();
    (sim_.*set)(false);
    ASSERT_TRUE(robotRunsAgain());
    const std::string accepted = "textmsg(\"sent after the stop " + std::to_string(n) + "\")";
    publishScript(accepted);
    EXPECT_TRUE(waitFor([&] { return received(accepted); }, "the script after the stop to reach the controller"));
    EXPECT_FALSE(received(refused)) << "a script sent while stopped never reaches the controller";
  }

  void foreignPeer()
  {
    std::string stranger_address = tessera_test::freeLoopbackAddress();
    while (stranger_address == sim_.address())
      stranger_address = tessera_test::freeLoopbackAddress();
    ASSERT_TRUE(freshRecords());
    goals_.sendGoal(reach(sim_.targetPositions(), sign_ * 0.05, 1.5));
    ASSERT_TRUE(following());
    tessera_test::RobotEnd stranger(node_->reversePort(), stranger_address);
    ASSERT_TRUE(stranger.connected());
    const std::string refusal = "Refused a reverse connection from " + stranger_address + ":" +
                                std::to_string(stranger.localPort()) + ": it is not the robot at '" + sim_.address() +
                                "'";
    expectEnd({ GoalStatus::SUCCEEDED, 0, "" });
    // The next goal's wait for the robot meets the stranger first.
    expectGoalSucceeds();
    EXPECT_TRUE(stranger.closedByServer());
    EXPECT_EQ(node_->process().countInOutput(refusal), 1u) << node_->output();
  }

  // The robot program of the last goal has ended, and with it the records
  // it may still add (a last setpoint); then the records start afresh.
  ::testing::AssertionResult freshRecords()
  {
    auto ended = waitFor([&] { return sim_.programLetGo(); }, "the last goal's robot program to let it go");
    sim_.clear();
    return ended;
  }

  ::testing::AssertionResult following()
  {
    if (low_bandwidth_)
      return waitFor([&] { return sim_.waypointAnswers().size() >= 2; }, "waypoints to be served");
    return waitFor([&] { return sim_.setpoints().size() > 5; }, "setpoints to arrive");
  }

  void expectEnd(const GoalEnd& end)
  {
    ASSERT_TRUE(goals_.waitForResult(ros::Duration(20))) << "the goal never ended\n" << node_->output();
    EXPECT_EQ(goals_.getState().state_, simpleState(end.status))
        << goals_.getState().toString() << ": " << goals_.getState().getText();
    ASSERT_TRUE(goals_.getResult());
    EXPECT_EQ(goals_.getResult()->error_code, end.code);
    if (end.text_is_prefix)
      EXPECT_EQ(goals_.getResult()->error_string.rfind(end.text, 0), 0u) << goals_.getResult()->error_string;
    else
      EXPECT_EQ(goals_.getResult()->error_string, end.text);
  }

  void expectGoalSucceeds()
  {
    goals_.sendGoal(reach(sim_.targetPositions(), -sign_ * 0.02, 0.3));
    expectEnd({ GoalStatus::SUCCEEDED, 0, "" });
  }

  // The robot status on the topic shows the stop (or its end), and the next
  // status too: by then the node's state watch, which gets each state packet
  // after the publisher, has acted on it.
  ::testing::AssertionResult robotStatusSettles(bool stopped)
  {
    auto shows = [&] {
      if (status_.size() == 0)
        return false;
      auto s = status_.last();
      return ((s.e_stopped.val == 1 || s.in_error.val == 1) == stopped);
    };
    if (!waitFor(shows, stopped ? "the stop on corvid/robot_status" : "the end of the stop on corvid/robot_status"))
      return ::testing::AssertionFailure() << "no robot status showed it";
    return flowing(status_, 1, "corvid/robot_status");
  }

  ::testing::AssertionResult robotRunsAgain()
  {
    return robotStatusSettles(false);
  }

  void publishScript(const std::string& text)
  {
    std_msgs::String msg;
    msg.data = text;
    urscript_.publish(msg);
  }

  bool received(const std::string& script)
  {
    for (const auto& s : sim_.scriptTexts(Simulator::kRealtimePort))
      if (s == script + "\n")
        return true;
    return false;
  }

  Simulator sim_;
  std::unique_ptr<CorvidNode> node_;
  const ControllerFault* fault_ = nullptr;
  bool low_bandwidth_ = false;
  double sign_ = 1.0;  // goals of alternate occurrences go back and forth
  int scripts_ = 0;
  Clock::time_point last_line_{};  // when the line of the last occurrence was seen
  Inbox<sensor_msgs::JointState> joints_{ "joint_states", 1000 };
  Inbox<industrial_msgs::RobotStatus> status_{ "corvid/robot_status" };
  TrajectoryClient goals_{ "follow_joint_trajectory", false };
  ros::NodeHandle nh_;
  ros::Publisher urscript_ = nh_.advertise<std_msgs::String>("corvid/URScript", 1);
};
}  // namespace

TEST_P(Faults, NodeRidesItOutOrEndsAsItsRowSays)
{
  const Row& row = GetParam();
  if (fault_ && fault_->private_network && !tessera_test::inPrivateNetwork())
    GTEST_SKIP() << "faults of the network need a network namespace of the test's own (run as root)";
  const bool at_start = fault_ && fault_->during == FaultTime::BeforeStart;
  const auto injected = Clock::now();
  if (at_start)
    fault_->inject(sim_);
  startNode();
  if (at_start && fault_->clear)
  {
    // Held until the node has met it, and said so.
    ASSERT_TRUE(loggedInTime(0, injected));
    clearAfterItsTime(injected);
  }

  if (at_start && exits())
  {
    ASSERT_TRUE(node_->process().wait(20s)) << node_->output();
    EXPECT_EQ(node_->process().exitCode(), fault_->node_exit) << node_->output();
    EXPECT_EQ(node_->process().countInOutput(fault_->line), 1u) << node_->output();
    return;
  }
  ASSERT_NO_FATAL_FAILURE(expectServingClients());
  if (at_start)
  {
    // The fault met the node at start-up; it started all the same.
    EXPECT_EQ(node_->process().countInOutput(fault_->line), 1u) << node_->output();
    return;
  }

  ASSERT_NO_FATAL_FAILURE(occur(0));
  if (exits())
  {
    ASSERT_TRUE(node_->process().wait(20s)) << node_->output();
    EXPECT_EQ(node_->process().exitCode(), fault_->node_exit) << node_->output();
    return;
  }

  ResourceSample baseline, after;
  ASSERT_TRUE(tessera_soak::sampleResources(node_->process().pid(), baseline));
  for (int k = 1; k <= row.repeats; ++k)
  {
    SCOPED_TRACE("occurrence " + std::to_string(k + 1));
    ASSERT_NO_FATAL_FAILURE(occur(k));
  }
  // Whatever the fault did to the topics, they flow again.
  expectTopicsWithin(10s, "the topics flow after the fault");
  ASSERT_TRUE(tessera_soak::sampleResources(node_->process().pid(), after));
  std::cout << row.name << ": " << tessera_soak::describe(baseline) << " after the first occurrence, "
            << tessera_soak::describe(after) << " after " << row.repeats << " more" << std::endl;
  EXPECT_LE(after.descriptors, baseline.descriptors + kDescriptorTolerance) << "descriptors leak";
  EXPECT_LE(after.threads, baseline.threads) << "threads are left behind";
  if (kResidentSizeShowsLeaks)
  {
    EXPECT_LE(after.rss_kb, baseline.rss_kb + kResidentToleranceKiB) << "memory grows";
  }

  EXPECT_TRUE(node_->process().running()) << node_->output();
  EXPECT_FALSE(node_->process().outputContains("Shutting down on stopped pipeline")) << node_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        // The controller's connections.
        Row{ "PrimaryCutMidVersion", "PrimaryCutMidVersion", Client::None, {}, 0 },
        Row{ "StateCutMidPacket", "StateCutMidPacket", Client::None, {}, 3 },
        Row{ "RealtimeCutMidPacket", "RealtimeCutMidPacket", Client::None, {}, 3 },
        Row{ "AllPortsRefusedFor10s", "AllPortsRefusedFor10s", Client::None, {}, 1 },
        Row{ "RealtimeOversized", "RealtimeOversized", Client::None, {}, 3 },
        Row{ "StateOversized", "StateOversized", Client::None, {}, 3 },
        Row{ "RealtimeNoise", "RealtimeNoise", Client::None, {}, 3 },
        Row{ "StateNoise", "StateNoise", Client::None, {}, 3 },
        Row{ "RealtimeLengthBelow4", "RealtimeLengthBelow4", Client::None, {}, 3 },
        Row{ "StateLengthBelow4", "StateLengthBelow4", Client::None, {}, 3 },
        Row{ "StateFramedNoise", "StateFramedNoise", Client::None, {}, 3 },
        Row{ "RealtimeFramedNoise", "RealtimeFramedNoise", Client::None, {}, 0 },
        Row{ "TextBeforeVersion", "TextBeforeVersion", Client::None, {}, 0 },
        // The robot program and the safety system.
        Row{ "ProgramNeverConnects", "ProgramNeverConnects", Client::None, { SHORT_CONNECTION_WAIT }, 3 },
        Row{ "ReverseConnectionDropped", "ReverseConnectionDropped", Client::None, {}, 3 },
        Row{ "ReverseConnectionDroppedLowBandwidth", "ReverseConnectionDropped", Client::None, { LOW_BANDWIDTH }, 3 },
        Row{ "EmergencyStop", "EmergencyStop", Client::None, {}, 3 },
        Row{ "ProtectiveStop", "ProtectiveStop", Client::None, {}, 3 },
        Row{ "RobotIdle", "RobotIdle", Client::None, {}, 2 },
        Row{ "ProgramHalted", "ProgramHalted", Client::None, {}, 2 },
        Row{ "ReverseConnectionDroppedAfter20Setpoints",
             "ReverseConnectionDroppedAfter20Setpoints",
             Client::None,
             {},
             2 },
        // A controller that goes quiet, and a network that fails.
        Row{ "RealtimeStalled", "RealtimeStalled", Client::None, {}, 2 },
        Row{ "StateStalled", "StateStalled", Client::None, {}, 2 },
        Row{ "PrimaryStalledAtStart", "PrimaryStalledAtStart", Client::None, {}, 0 },
        Row{ "LinkDown", "LinkDown", Client::None, {}, 1 },
        Row{ "LinkDownMidGoal", "LinkDownMidGoal", Client::None, {}, 1 },
        Row{ "PacketsDroppedAtStart", "PacketsDroppedAtStart", Client::None, {}, 0 },
        Row{ "PacketsDroppedMidGoal", "PacketsDroppedMidGoal", Client::None, {}, 1 },
        Row{ "EmergencyStopLowBandwidth", "EmergencyStop", Client::None, { LOW_BANDWIDTH }, 3 },
        // The node's clients.
        Row{ "CancelDuringUpload", "", Client::CancelDuringUpload, {}, 3 },
        Row{ "CancelDuringUploadLowBandwidth", "", Client::CancelDuringUpload, { LOW_BANDWIDTH }, 3 },
        Row{ "GoalBurst", "", Client::GoalBurst, {}, 1 },
        Row{ "ScriptWhileEmergencyStopped", "", Client::ScriptWhileEStopped, {}, 3 },
        Row{ "ScriptWhileProtectiveStopped", "", Client::ScriptWhileProtectiveStopped, {}, 3 },
        Row{ "ForeignPeerOnTheReversePort", "", Client::ForeignPeer, {}, 3 }),
    rowName);
