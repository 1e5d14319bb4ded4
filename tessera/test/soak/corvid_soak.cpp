// Trajectories back to back through a real actionlib client against the
// corvid executable and the controller simulator, while random controller
// faults hit at random moments. Ends with counts of goals by outcome, of
// reconnections and faults, and the node's resources at start and end.
//
//   corvid_soak [--minutes 30] [--seed S] [--faults 1] [--only TEXT] [--goal-limit 90]
//               [--max-rss-growth-kb 8192] [--max-descriptor-growth 4] [--max-thread-growth 2]
//
// "--faults 0" sends the same goals without faults, for a baseline; "--only
// TEXT" injects just the faults whose names contain TEXT.
//
// Exit status 0 when the node rode it all out; 1 on a goal without a result
// within the limit, an end no goal of its kind may have, a node that ended,
// streams that did not resume, a last goal that failed on a healthy robot or
// resource growth beyond the limits; 2 when the soak could not be set up.
#include <actionlib/client/action_client.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <industrial_msgs/RobotStatus.h>
#include <sensor_msgs/JointState.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "node_resources.h"
#include "private_network.h"
#include "soak_faults.h"
#include "soak_goals.h"
#include "soak_rig.h"

using namespace std::chrono_literals;
using namespace tessera_soak;
using tessera_test::Simulator;

namespace
{
using Client = actionlib::ActionClient<control_msgs::FollowJointTrajectoryAction>;
using Handle = Client::GoalHandle;
using Clock = std::chrono::steady_clock;

// How long the streams may take to come back once the faults stop: the
// longest back-off pause (64 s) twice, and a little.
constexpr auto RESUME_LIMIT = 140s;
// Attempts of the last goal, on a robot without faults, before it counts as failed.
constexpr int LAST_GOAL_ATTEMPTS = 3;

struct Limits
{
  double goal_s;  // beyond the trajectory's own duration
  long rss_kb;
  long descriptors;
  long threads;
};

// A node log line counted at the start of the run and at its end.
struct LogLine
{
  std::string label;
  std::string text;
};

class TrajectorySoak
{
public:
  TrajectorySoak(SoakRig& rig, const SoakArgs& args, const Limits& limits, bool with_faults,
                 const std::string& only_faults)
    : rig_(rig)
    , minutes_(args.minutes())
    , seed_(args.seed())
    , limits_(limits)
    , with_faults_(with_faults)
    , only_faults_(only_faults)
    , rng_(args.seed())
    , client_("follow_joint_trajectory")
    , joints_("joint_states")
    , status_("corvid/robot_status")
  {
    const std::string at = "Connection established for " + rig.sim().address() + ":";
    log_lines_ = {
      { "realtime connections made again", at + std::to_string(Simulator::kRealtimePort) },
      { "state connections made again", at + std::to_string(Simulator::kSecondaryPort) },
      { "failed reads, reconnecting", "Failed to read from stream, reconnecting" },
      { "failed connects, reconnecting", "Failed to connect to " + rig.sim().address() },
      { "silent links dropped", "Nothing received from" },
      { "receive errors", "Receive from " + rig.sim().address() },
      { "oversized packets discarded", "is larger than buffer" },
      { "connections dropped on a length below 4", "bytes of its own length field" },
      { "connections dropped on a length above any packet", "bytes of any controller packet" },
      { "state messages of an unknown type", "Invalid state message type recieved" },
      { "foreign reverse peers refused", "Refused a reverse connection from" },
      { "program uploads failed", "Program upload failed!" },
      { "robot connections not accepted", "Failed to accept incoming robot connection" },
      { "trajectories failed", "Trajectory failed" },
      { "realtime packets dropped on a full queue", "Pipeline producer overflowed! <RTPacket>" },
      { "state packets dropped on a full queue", "Pipeline producer overflowed! <StatePacket>" },
      { "stopped pipelines", "Shutting down on stopped pipeline" },
    };
  }

  // The whole soak; the exit status.
  int run()
  {
    if (!setUp())
      return 2;
    std::vector<size_t> start_counts = countLogLines();
    ResourceSample start, peak, end;
    sampleResources(node().pid(), start);
    peak = start;
    joints_.resetGap();
    status_.resetGap();

    std::cout << "Running " << minutes_ << " min with seed " << seed_ << " against the simulator at "
              << rig_.sim().address() << " (node PID " << node().pid() << ")" << std::endl;
    const auto started = Clock::now();
    const auto until = started +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes_ * 60));
    {
      FaultInjector faults(rig_.sim(), rig_.node().reversePort(), seed_ + 1, only_faults_);
      if (with_faults_)
        faults.start();
      auto next_report = started + 60s;
      while (Clock::now() < until && !interrupted() && failures_.empty())
      {
        episode();
        rig_.sim().command("clear");  // keeps the simulator's records small over hours
        ResourceSample now;
        if (!sampleResources(node().pid(), now) || !node().running())
          failures_.push_back("the node ended during the run: status " + std::to_string(exitCode()));
        else
          keepPeak(peak, now);
        if (Clock::now() >= next_report)
        {
          next_report += 60s;
          std::cout << "  " << std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count()
                    << " min: " << tally_.total() << " goals, " << describe(now) << std::endl;
        }
      }
      faults.stop();
      fault_counts_ = faults.counts();
      for (const auto& f : faults.failures())
        failures_.push_back("simulator refused a fault: " + f);
    }
    const double ran_s = std::chrono::duration<double>(Clock::now() - started).count();
    const double joints_gap = joints_.longestGap(), status_gap = status_.longestGap();

    if (node().running())
      recover();
    pause(3s);
    const bool ended_sampled = sampleResources(node().pid(), end);
    if (ended_sampled)
      keepPeak(peak, end);
    std::vector<size_t> end_counts = countLogLines();
    const int status = node().running() ? rig_.node().interrupt() : exitCode();
    if (status != 0)
      failures_.push_back("the node's exit status was " + std::to_string(status) + ", not 0, after Ctrl-C");
    if (ended_sampled)
      checkGrowth(start, end);
    if (tally_.unexpected() > 0)
      failures_.push_back(std::to_string(tally_.unexpected()) +
                          " goals ended in ways no goal of their kind may end (UNEXPECTED above)");

    report(ran_s, start, end, peak, ended_sampled, start_counts, end_counts, joints_gap, status_gap);
    return failures_.empty() ? 0 : 1;
  }

private:
  tessera_test::Process& node()
  {
    return rig_.nodeProcess();
  }
  int exitCode()
  {
    node().running();  // reaps it
    return node().exitCode();
  }

  bool setUp()
  {
    if (!rig_.node().started() || !client_.waitForActionServerToStart(ros::Duration(30)) || !waitFresh(joints_, 20s))
    {
      std::cerr << "The node did not come up:\n" << node().output() << std::endl;
      return false;
    }
    sensor_msgs::JointState msg;
    if (!joints_.last(msg) || !controllerOrder(msg, home_))
    {
      std::cerr << "joint_states does not name the six joints" << std::endl;
      return false;
    }
    maker_ = std::make_unique<GoalMaker>(rng_, home_);
    // A first goal without faults: the node has run every path once before
    // its resources are taken as the start.
    GoalEnd first;
    if (!runMovement(first) || first.state != "SUCCEEDED")
    {
      std::cerr << "The first goal, without faults, ended " << first.state << " " << first.code << " \"" << first.text
                << "\"\n"
                << node().output() << std::endl;
      return false;
    }
    return true;
  }

  template <typename M>
  bool waitFresh(const TopicWatch<M>& watch, std::chrono::seconds limit)
  {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !interrupted())
    {
      if (watch.count() > 0 && watch.silentFor() < 0.5)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Where the arm is, as joint_states last told; home before it told anything usable.
  Joints current()
  {
    sensor_msgs::JointState msg;
    Joints q{};
    if (joints_.last(msg) && controllerOrder(msg, q))
      return q;
    return home_;
  }

  // Waits for the goal's end; false (and a recorded failure) past `limit`.
  bool awaitEnd(Handle& handle, double limit_s, GoalKind kind, GoalEnd& end)
  {
    const auto until = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
    while (handle.getCommState() != actionlib::CommState::DONE)
    {
      if (Clock::now() >= until)
      {
        std::ostringstream what;
        what << "a " << kindName(kind) << " goal had no result within " << limit_s << " s (client state "
             << handle.getCommState().toString() << ")";
        failures_.push_back(what.str());
        handle.cancel();
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    end.state = handle.getTerminalState().toString();
    auto result = handle.getResult();
    end.code = result ? result->error_code : INT_MIN;
    end.text = result ? result->error_string : "(no result)";
    tally_.add(kind, end);
    return true;
  }

  double limitFor(double duration_s) const
  {
    return duration_s + limits_.goal_s;
  }

  bool runMovement(GoalEnd& end)
  {
    double duration = 0.0;
    Handle handle = client_.sendGoal(maker_->movement(current(), duration));
    return awaitEnd(handle, limitFor(duration), GoalKind::Movement, end);
  }

  double uniform(double low, double high)
  {
    return std::uniform_real_distribution<double>(low, high)(rng_);
  }

  // One goal, or two where a goal replaces another.
  void episode()
  {
    const double pick = uniform(0, 1);
    GoalEnd end;
    if (pick < 0.75)
    {
      runMovement(end);
    }
    else if (pick < 0.83)
    {
      double duration = 0.0;
      Handle handle = client_.sendGoal(maker_->movement(current(), duration));
      pause(std::chrono::milliseconds(static_cast<long>(uniform(200, 200 + duration * 1000))));
      handle.cancel();
      awaitEnd(handle, limitFor(duration), GoalKind::Cancelled, end);
    }
    else if (pick < 0.91)
    {
      double first_s = 0.0, second_s = 0.0;
      Handle first = client_.sendGoal(maker_->movement(current(), first_s));
      pause(std::chrono::milliseconds(static_cast<long>(uniform(200, 200 + first_s * 1000))));
      Handle second = client_.sendGoal(maker_->movement(current(), second_s));
      GoalEnd first_end;
      if (awaitEnd(first, limitFor(first_s), GoalKind::Replaced, first_end))
        awaitEnd(second, limitFor(first_s + second_s), GoalKind::Movement, end);
    }
    else
    {
      const GoalKind kind = pick < 0.955 ? GoalKind::BadJointNames : GoalKind::NonFinite;
      Handle handle = client_.sendGoal(maker_->spoilt(kind, current()));
      awaitEnd(handle, limits_.goal_s, kind, end);
    }
    // A stopped robot, or a controller connection that is away, ends goals
    // at once; the next one need not hurry.
    if (end.code == -100 && end.state != "PREEMPTED")
      pause(300ms);
  }

  // Once the faults stop: the streams come back, and a goal succeeds.
  void recover()
  {
    if (!waitFresh(joints_, std::chrono::duration_cast<std::chrono::seconds>(RESUME_LIMIT)) || !waitFresh(status_, 10s))
    {
      failures_.push_back("joint_states or corvid/robot_status did not resume within " +
                          std::to_string(RESUME_LIMIT.count()) + " s after the last fault");
      return;
    }
    for (int attempt = 1; attempt <= LAST_GOAL_ATTEMPTS; ++attempt)
    {
      GoalEnd end;
      if (!runMovement(end))
        return;
      last_goal_ = end.state + " " + std::to_string(end.code) + " \"" + end.text + "\" (attempt " +
                   std::to_string(attempt) + ")";
      if (end.state == "SUCCEEDED")
        return;
      pause(2s);
    }
    failures_.push_back("no goal succeeded after the faults stopped: " + last_goal_);
  }

  void checkGrowth(const ResourceSample& start, const ResourceSample& end)
  {
    auto check = [this](const char* what, long from, long to, long limit) {
      if (to - from > limit)
        failures_.push_back(std::string(what) + " grew from " + std::to_string(from) + " to " + std::to_string(to) +
                            ", more than " + std::to_string(limit));
    };
    check("VmRSS (kB)", start.rss_kb, end.rss_kb, limits_.rss_kb);
    check("open descriptors", start.descriptors, end.descriptors, limits_.descriptors);
    check("threads", start.threads, end.threads, limits_.threads);
  }

  std::vector<size_t> countLogLines()
  {
    const std::string log = node().output();
    std::vector<size_t> counts;
    for (const auto& line : log_lines_)
    {
      size_t n = 0;
      for (size_t at = log.find(line.text); at != std::string::npos; at = log.find(line.text, at + 1))
        ++n;
      counts.push_back(n);
    }
    return counts;
  }

  void report(double ran_s, const ResourceSample& start, const ResourceSample& end, const ResourceSample& peak,
              bool ended_sampled, const std::vector<size_t>& start_counts, const std::vector<size_t>& end_counts,
              double joints_gap, double status_gap)
  {
    std::cout << "\nLogs: node " << node().logPath() << ", simulator " << rig_.sim().process().logPath() << "\n";
    std::cout << "== corvid soak: " << ran_s / 60 << " min, seed " << seed_ << ", simulator "
              << rig_.sim().options().version << " at " << rig_.sim().options().rt_hz << " Hz\n";
    std::cout << "Goals by outcome (" << tally_.total() << " goals, " << tally_.unexpected() << " unexpected):\n";
    tally_.print(std::cout);
    std::cout << "Last goal after the faults: " << (last_goal_.empty() ? "none" : last_goal_) << "\n";
    std::cout << "Faults injected:\n";
    for (const auto& f : fault_counts_)
      std::cout << "  " << f.first << ": " << f.second << "\n";
    std::cout << "Node log lines during the run:\n";
    for (size_t i = 0; i < log_lines_.size(); ++i)
      std::cout << "  " << log_lines_[i].label << ": " << end_counts[i] - start_counts[i] << "\n";
    std::cout << "Longest silence: joint_states " << joints_gap << " s, corvid/robot_status " << status_gap << " s\n";
    std::cout << "Node resources:\n  start: " << describe(start)
              << "\n  end:   " << (ended_sampled ? describe(end) : std::string("(node gone)"))
              << "\n  peak:  " << describe(peak) << "\n";
    if (ended_sampled)
      std::cout << "  growth: VmRSS " << end.rss_kb - start.rss_kb << " kB, descriptors "
                << end.descriptors - start.descriptors << ", threads " << end.threads - start.threads << ", CPU "
                << (end.cpu_s - start.cpu_s) / ran_s * 100 << " % of a core\n";
    if (failures_.empty())
      std::cout << "PASS" << std::endl;
    else
    {
      std::cout << "FAIL:\n";
      for (const auto& f : failures_)
        std::cout << "  " << f << "\n";
    }
  }

  SoakRig& rig_;
  const double minutes_;
  const unsigned seed_;
  const Limits limits_;
  const bool with_faults_;
  const std::string only_faults_;
  std::mt19937 rng_;
  Client client_;
  TopicWatch<sensor_msgs::JointState> joints_;
  TopicWatch<industrial_msgs::RobotStatus> status_;
  Joints home_{};
  std::unique_ptr<GoalMaker> maker_;
  OutcomeTally tally_;
  std::vector<LogLine> log_lines_;
  std::map<std::string, size_t> fault_counts_;
  std::vector<std::string> failures_;
  std::string last_goal_;
};
}  // namespace

int main(int argc, char** argv)
{
  // First, before any thread: the faults of the network (a link down,
  // packets dropped) act only in a network namespace of the soak's own.
  std::string no_network_faults;
  if (!tessera_test::enterPrivateNetwork(no_network_faults))
    std::cerr << "Not in a network namespace of its own (" << no_network_faults
              << "): the faults of the network are left out" << std::endl;
  SoakArgs args(argc, argv, 30.0);
  const Limits limits{ args.number("goal-limit", 90), static_cast<long>(args.number("max-rss-growth-kb", 8192)),
                       static_cast<long>(args.number("max-descriptor-growth", 4)),
                       static_cast<long>(args.number("max-thread-growth", 2)) };
  const bool with_faults = args.number("faults", 1) != 0;
  if (!args.error().empty())
  {
    std::cerr << args.error() << std::endl;
    return 2;
  }
  stopOnSignals();
  try
  {
    SoakRig rig("corvid_soak", tessera_test::SimulatorOptions());
    TrajectorySoak soak(rig, args, limits, with_faults, args.text("only"));
    return soak.run();
  }
  catch (const std::exception& e)
  {
    std::cerr << "The soak could not be set up: " << e.what() << std::endl;
    return 2;
  }
}
