/*
 * Executes FollowJointTrajectory goals on the robot, one at a time. The actionlib callbacks only
 * queue requests; the trajectory thread takes them, checks the goals, keeps the newest valid one
 * in next_ and supervises the one that runs, while the follower thread makes the blocking calls to
 * start, execute and stop. Realtime packets feed a GoalMonitor, whose report tells the trajectory
 * thread how the motion goes. A goal ends when a reason is put into ending_ under mutex_; the
 * first reason stands, interrupt_traj_ stops the follower, and cv_ wakes whoever waits. start()
 * must be called before goals are served.
 */
#include "tessera/ros/action_server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <iomanip>
#include <sstream>

#include <actionlib_msgs/GoalStatus.h>

#include "goal_monitor.h"
#include "trajectory_path.h"

namespace
{
using actionlib_msgs::GoalStatus;
using Clock = std::chrono::steady_clock;
using Result = ActionServer::Result;
constexpr size_t JOINT_COUNT = 6;

const std::string ANOTHER_TRAJECTORY = "Received another trajectory";
const std::string CANCELLED = "Goal cancelled by client";
const std::string SHUTTING_DOWN = "The node is shutting down";
// How long the trajectory thread waits for the follower to let go of the
// robot after asking it to, and a state change for the goal it ends.
constexpr auto FOLLOWER_STOP_LIMIT = std::chrono::seconds(5);
// How often the trajectory thread looks at a running goal without news.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(10);

// Every name followed by ", ", in the container's order.
template <typename Names>
std::string listed(const Names& names)
{
  std::string out;
  for (const auto& n : names)
    out += n + ", ";
  return out;
}

// A number as a stream writes it by default (6 significant digits).
std::string num(double value)
{
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string fixed(double value, int decimals)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

// Not begun: waiting for its turn, or cancelled while it waited.
bool notBegun(ActionServer::Goal& gh)
{
  const auto status = gh.getGoalStatus().status;
  return status == GoalStatus::PENDING || status == GoalStatus::RECALLING;
}

Result result(int32_t code, const std::string& text)
{
  Result res;
  res.error_code = code;
  res.error_string = text;
  return res;
}

// The goal's tolerances over the node's: a goal's value above 0 replaces the
// node's, 0 keeps it, below 0 removes the check (joint_trajectory_controller's
// conventions). The names are checked already.
GoalTolerances tolerancesOf(const control_msgs::FollowJointTrajectoryGoal& goal, const TrajectoryLimits& limits,
                            const std::vector<std::string>& joint_names)
{
  GoalTolerances t;
  for (size_t j = 0; j < JOINT_COUNT; ++j)
  {
    // A path velocity tolerance of 0 means no check, so velocities along the way are compared only
    // when the goal asks for it. At the end the velocity must fall within the stopped limit.
    t.path[j] = { limits.path_position_tolerance[j], 0.0 };
    t.goal[j] = { limits.goal_position_tolerance[j], limits.stopped_velocity_tolerance };
  }
  // With 0.2 set for the node, a goal's 0.05 gives 0.05, its 0 leaves 0.2, and its -1 gives 0,
  // which stands for no check.
  auto apply = [](double given, double& tolerance) {
    if (given > 0.0)
      tolerance = given;
    else if (given < 0.0)
      tolerance = 0.0;
  };
  auto applyAll = [&](const std::vector<control_msgs::JointTolerance>& given, ToleranceTable& table) {
    for (const auto& g : given)
    {
      const size_t j = std::find(joint_names.begin(), joint_names.end(), g.name) - joint_names.begin();
      if (j >= JOINT_COUNT)
        continue;
      apply(g.position, table[j].position);
      apply(g.velocity, table[j].velocity);
    }
  };
  applyAll(goal.path_tolerance, t.path);
  applyAll(goal.goal_tolerance, t.goal);
  const double goal_time = goal.goal_time_tolerance.toSec() > 0.0 ? goal.goal_time_tolerance.toSec() :
                                                                    limits.goal_time_tolerance;
  t.goal_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(goal_time));
  return t;
}

std::string deviationText(const Deviation& d, const std::vector<std::string>& joint_names, const char* against)
{
  const std::string& joint = joint_names[d.joint];
  if (d.velocity)
    return "joint " + joint + " has a velocity error of " + fixed(d.error, 6) + " rad/s against " + against +
           " (tolerance " + fixed(d.tolerance, 6) + " rad/s)";
  return "joint " + joint + " has a position error of " + fixed(d.error, 6) + " rad against " + against +
         " (tolerance " + fixed(d.tolerance, 6) + " rad)";
}
}  // namespace

constexpr int32_t ActionServer::OTHER_FAILURE;
constexpr std::chrono::milliseconds ActionServer::STATE_STALE_AFTER;
constexpr std::chrono::milliseconds ActionServer::FEEDBACK_PERIOD;

std::chrono::microseconds convert(const ros::Duration& dur)
{
  // Widened to 64 bits first, since seconds times 1000000000 does not fit 32 bits. The result is
  // cut to whole microseconds: 1 s and 1999 ns become 1000001.
  const int64_t ns = static_cast<int64_t>(dur.sec) * 1000000000LL + dur.nsec;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ns));
}

// Checks the count and that no name repeats. The order cannot be checked from names alone:
// position j must be the controller's joint j, as the measured arrays are indexed the same way.
bool ActionServer::checkJointNames(const std::vector<std::string>& joint_names, std::string& error)
{
  std::string found = "[" + listed(joint_names) + "]";
  if (joint_names.size() != JOINT_COUNT)
  {
    error = "expected " + std::to_string(JOINT_COUNT) + " joint names in the controller's order, found " +
            std::to_string(joint_names.size()) + ": " + found;
    return false;
  }
  std::set<std::string> seen;
  for (const auto& name : joint_names)
  {
    if (!seen.insert(name).second)
    {
      error = "expected " + std::to_string(JOINT_COUNT) + " distinct joint names, found '" + name +
              "' more than once: " + found;
      return false;
    }
  }
  return true;
}

// Runs as the argument of the delegating constructor, so a bad list ends the process before any
// member or thread exists. The wrapper type selects the second constructor, which does not test
// the names again.
ActionServer::CheckedJointNames ActionServer::checkedOrExit(const std::vector<std::string>& joint_names)
{
  std::string error;
  if (!checkJointNames(joint_names, error))
  {
    ROS_FATAL("Cannot serve trajectories with the configured joints: %s", error.c_str());
    std::exit(1);
  }
  return CheckedJointNames{ joint_names };
}

ActionServer::ActionServer(ActionTrajectoryFollowerInterface& follower, const std::vector<std::string>& joint_names,
                           const TrajectoryLimits& limits, const StreamFreshness& freshness)
  // The names are checked before anything else is built.
  : ActionServer(follower, checkedOrExit(joint_names), limits, freshness)
{
}

// The server is built with automatic start off, so no callback can come before start(). The state
// begins as Error, so goals are refused until the robot has been reported as running.
ActionServer::ActionServer(ActionTrajectoryFollowerInterface& follower, CheckedJointNames joint_names,
                           const TrajectoryLimits& limits, const StreamFreshness& freshness)
  : nh_()
  , as_(
        nh_, "follow_joint_trajectory",
        [this](Goal gh) {
          queue(Request{ false, gh });
        },
        [this](Goal gh) {
          queue(Request{ true, gh });
        },
        false)
  , joint_names_(joint_names.names)
  , joint_set_(joint_names.names.begin(), joint_names.names.end())
  , limits_(limits)
  , freshness_(freshness)
  , follower_(follower)
  , state_(RobotState::Error)
{
}

ActionServer::~ActionServer()
{
  shutdown();
}

// A second call does nothing, and neither does a call after shutdown(): the flags are tested and
// set under the lock. The server is started last, when both threads that serve its goals exist.
void ActionServer::start()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || shutting_down_)
      return;
    started_ = true;
  }
  ROS_INFO("Starting ActionServer");
  tj_thread_ = std::thread(&ActionServer::trajectoryThread, this);
  follower_thread_ = std::thread(&ActionServer::followerThread, this);
  as_.start();
}

void ActionServer::shutdown()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutting_down_)
      return;
    shutting_down_ = true;
    // Given here and not only by the trajectory thread, so that a follower
    // waiting for the robot's connection gives up at once.
    if (running_serial_ != 0 && ending_ == Ending::None)
      ending_ = Ending::ShuttingDown;
    if (running_serial_ != 0)
      interrupt_traj_ = true;
  }
  cv_.notify_all();
  // This order is needed: the trajectory thread sets follower_exit_ on its way out, and the
  // follower thread waits for that. Neither thread may call shutdown(), as it would join itself.
  // If start() never ran, nothing is joinable.
  if (tj_thread_.joinable())
    tj_thread_.join();
  if (follower_thread_.joinable())
    follower_thread_.join();
  // The results go out through roscpp's own threads; they need a moment
  // before the node takes ROS down.
  if (ended_at_shutdown_ > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void ActionServer::queue(Request request)
{
  bool refused = false;
  {
    // threads_done_ is set under this same lock before the last takeRequests, so a request is
    // either in the queue in time for that call or turned away below; none falls between the two.
    std::lock_guard<std::mutex> lock(mutex_);
    // The trajectory thread has ended (or is about to take its last look):
    // nobody else would ever answer this goal.
    refused = threads_done_;
    if (!refused)
      requests_.push_back(request);
  }
  if (!refused)
  {
    cv_.notify_all();
    return;
  }
  if (!request.cancel)
  {
    Result res = result(OTHER_FAILURE, SHUTTING_DOWN);
    request.gh.setRejected(res, res.error_string);
  }
}

bool ActionServer::consumeShared(RTShared& data)
{
  {
    std::lock_guard<std::mutex> lock(actual_mutex_);
    q_actual_ = data.q_actual;
    qd_actual_ = data.qd_actual;
  }
  // The pointer is copied so that the comparison runs without the lock; the copy keeps the monitor
  // alive if runNext drops its own at that moment.
  std::shared_ptr<GoalMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor = monitor_;
  }
  // The comparison only notes what it found; the trajectory thread acts.
  if (monitor && monitor->observe(data.q_actual, data.qd_actual, Clock::now()))
  {
    {
      // Set under the lock the waiters use: set outside it, the flag could change just between a
      // waiter's test and its sleep, and the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      news_ = true;
    }
    cv_.notify_all();
  }
  return true;
}

// For any state but Running this holds the calling thread until the goal that was running has
// ended, at most FOLLOWER_STOP_LIMIT. With no goal running it returns at once.
void ActionServer::onRobotStateChange(RobotState state)
{
  // Stored before the running goal is looked at: the trajectory thread
  // notes a goal as running before it checks the state, so one of the two
  // sees the other.
  state_ = state;
  if (state == RobotState::Running)
    return;

  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t serial = running_serial_;
  if (serial == 0)
    return;  // a goal waiting for its turn meets the state when it begins
  // The first reason stays: a goal already ending for a cancel is reported as cancelled, though
  // the stop still interrupts it.
  if (ending_ == Ending::None)
    ending_ = Ending::SafetyStop;
  interrupt_traj_ = true;
  news_ = true;
  cv_.notify_all();
  // Serials only grow, so >= also holds if a later goal has ended by the time this thread wakes.
  // The wait releases the lock, without which the goal could not end.
  if (!cv_.wait_for(lock, FOLLOWER_STOP_LIMIT, [&] { return ended_serial_ >= serial || threads_done_; }))
    ROS_WARN("The running goal had not ended %.1f s after the robot stopped",
             std::chrono::duration<double>(FOLLOWER_STOP_LIMIT).count());
}

// ---------------------------------------------------------------------------
// The trajectory thread

void ActionServer::trajectoryThread()
{
  ROS_INFO("Trajectory thread started");
  while (true)
  {
    takeRequests();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutting_down_)
        break;
    }
    // A goal that takes over from one that was preempted begins 250 ms after
    // that one stopped; never while the follower still works for an earlier
    // goal (one that did not let go in time).
    bool follower_busy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      follower_busy = follower_busy_;
    }
    // runNext returns only when its goal has ended, so the loop then starts over with the
    // requests. If the goal is only too early, the sleep ends at not_before_; in the other cases
    // it lasts at most 100 ms.
    if (has_next_ && Clock::now() >= not_before_ && !follower_busy)
    {
      runNext();
      continue;
    }
    // The follower's end is news too.
    waitForNews(has_next_ && !follower_busy ? not_before_ : Clock::now() + std::chrono::milliseconds(100));
  }

  // Shutting down: whatever still waits is refused, nothing new is queued.
  {
    // threads_done_ also releases a caller waiting in onRobotStateChange. The takeRequests that
    // follows refuses the goals still queued, as shutting_down_ is set by now; next_ may hold one
    // more, which passed its checks earlier.
    std::lock_guard<std::mutex> lock(mutex_);
    threads_done_ = true;
    follower_exit_ = true;
  }
  cv_.notify_all();
  takeRequests();
  if (has_next_)
  {
    Result res = result(OTHER_FAILURE, SHUTTING_DOWN);
    refuse(next_, res);
    has_next_ = false;
    ++ended_at_shutdown_;
  }
}

// Used up by the one thread that waits here: news_ is cleared on return, so news that came before
// the call ends the wait at once and none is missed. The caller then looks at the state itself, as
// the return says nothing about the cause.
void ActionServer::waitForNews(Clock::time_point until)
{
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, until, [&] { return news_ || !requests_.empty() || shutting_down_; });
  news_ = false;
}

void ActionServer::takeRequests()
{
  while (true)
  {
    Request request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.empty())
        return;
      request = requests_.front();
      requests_.pop_front();
    }
    // Goal handles take actionlib's own lock, which actionlib holds while it
    // calls queue(): this thread's lock is never held around them, so the
    // two are never taken in both orders.
    if (request.cancel)
      takeCancel(request.gh);
    else
      takeGoal(request.gh);
  }
}

void ActionServer::takeGoal(Goal gh)
{
  ROS_INFO("Received new goal");
  // Cancelled before its turn: the cancel, queued behind it, ends it.
  if (gh.getGoalStatus().status != GoalStatus::PENDING)
    return;

  Result res = result(OTHER_FAILURE, "");
  bool shutting_down;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down = shutting_down_;
  }
  if (shutting_down)
  {
    res.error_string = SHUTTING_DOWN;
    refuse(gh, res);
    ++ended_at_shutdown_;
    return;
  }
  // Checked before anything is displaced: an invalid goal leaves both the waiting and the running
  // goal as they are.
  if (!validate(gh, res))
  {
    refuse(gh, res);
    return;
  }
  // The newest valid goal is the one to run: one that waited is superseded,
  // one that runs is asked to make way.
  if (has_next_)
  {
    Result superseded = result(Result::INVALID_GOAL, ANOTHER_TRAJECTORY);
    refuse(next_, superseded);
  }
  next_ = gh;
  has_next_ = true;
  endRunning(Ending::Preempted);
}

// Three cases: the running goal is asked to end and answered later by finish; a goal that has
// already ended is left alone; one that has not begun is answered here.
void ActionServer::takeCancel(Goal gh)
{
  if (running_gh_ != Goal() && gh == running_gh_)
  {
    endRunning(Ending::Cancelled);
    return;
  }
  // Refused or ended before the cancel came: it keeps its end.
  if (!notBegun(gh))
    return;
  if (has_next_ && gh == next_)
    has_next_ = false;
  Result res = result(OTHER_FAILURE, CANCELLED);
  gh.setCanceled(res);
}

void ActionServer::refuse(Goal& gh, Result& res)
{
  ROS_WARN("Goal error: %s", res.error_string.c_str());
  gh.setRejected(res, res.error_string);
}

// Only records the reason and interrupts the follower; watch sees ending_ on its next pass and
// finishes the goal. The first reason recorded is the one reported, so later ones are ignored.
void ActionServer::endRunning(Ending why, const std::string& text)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_serial_ == 0 || ending_ != Ending::None)
      return;
    ending_ = why;
    ending_text_ = text;
    interrupt_traj_ = true;
    news_ = true;
  }
  cv_.notify_all();
}

// Takes next_ through its last checks and then stays with it until it has ended. Each way out
// records ended_serial_, either through notRunning or in finish, because onRobotStateChange may be
// waiting for that number.
void ActionServer::runNext()
{
  Goal gh = next_;
  has_next_ = false;

  // Noted as running before the state is checked (see onRobotStateChange).
  const uint64_t serial = ++serials_;
  {
    // The reason and the interrupt flag of the goal before are cleared in the same step that makes
    // this one the running goal. A flag left set would stop its follower at once, and one cleared
    // later could wipe out a stop meant for this goal.
    std::lock_guard<std::mutex> lock(mutex_);
    running_serial_ = serial;
    ending_ = Ending::None;
    ending_text_.clear();
    interrupt_traj_ = false;
  }
  auto notRunning = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_serial_ = 0;
      ended_serial_ = serial;
    }
    cv_.notify_all();
  };

  // What it was checked against may have changed while it waited.
  Result res = result(OTHER_FAILURE, "");
  if (!validateState(res) || !validateFreshness(res))
  {
    refuse(gh, res);
    notRunning();
    return;
  }

  const auto goal = gh.getGoal();
  const std::vector<size_t> mapping = reorderMap(goal->trajectory.joint_names);
  ROS_INFO("Translating trajectory");
  std::array<double, 6> arm;
  std::vector<TrajectoryPoint> trajectory = translate(gh, mapping, arm);
  res.error_code = Result::INVALID_GOAL;
  if (!validateStart(gh, trajectory, arm, res))
  {
    refuse(gh, res);
    notRunning();
    return;
  }

  ROS_INFO("Trajectory received and accepted");
  running_gh_ = gh;
  gh.setAccepted();
  // Stands before the trajectory is moved into the monitor, after which back() could not be read.
  // The count includes a start point that translate inserted.
  ROS_INFO("Executing trajectory with %zu points and duration of %4.3fs", trajectory.size(),
           trajectory.back().time_from_start.count() / 1e6);
  ROS_INFO("Attempting to start follower %p", static_cast<void*>(&follower_));

  auto monitor = std::make_shared<GoalMonitor>(std::move(trajectory), tolerancesOf(*goal, limits_, joint_names_),
                                               follower_.timeScale());
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor_ = monitor;
  }
  watch(gh, monitor, mapping);
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor_.reset();
  }
  running_gh_ = Goal();
}

// Supervises one accepted goal to its end. Each pass takes new requests, notes whether the
// follower is done, picks a reason to end if there is one, and either waits for the follower to
// let go or publishes feedback. The result is sent at the end by finish.
void ActionServer::watch(Goal& gh, const std::shared_ptr<GoalMonitor>& monitor, const std::vector<size_t>& mapping)
{
  const auto goal = gh.getGoal();
  const GoalTolerances& tolerances = monitor->tolerances();

  // The follower is handed the goal only while nothing has asked it to end
  // (a stop may have come while the goal was checked): a robot program is
  // never uploaded for a goal that is over.
  bool handed = false;
  {
    // Test and hand-over share one lock, so a stop comes either before, and the follower never
    // sees the goal, or after, and reaches it through interrupt_traj_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_ == Ending::None)
    {
      follower_job_ = true;
      follower_busy_ = true;
      follower_monitor_ = monitor;
      handed = true;
    }
  }
  cv_.notify_all();

  // The feedback message, reused: only publishing it allocates.
  control_msgs::FollowJointTrajectoryFeedback feedback;
  feedback.joint_names = goal->trajectory.joint_names;
  for (auto* point : { &feedback.desired, &feedback.actual, &feedback.error })
  {
    point->positions.resize(JOINT_COUNT);
    point->velocities.resize(JOINT_COUNT);
  }
  uint64_t fed = 0;
  Clock::time_point next_feedback = Clock::now();

  // A goal that was not handed over has no follower to wait for, so the loop ends on its first
  // pass.
  bool follower_done = !handed;
  bool started = false, executed = false;
  Ending ending;
  std::string ending_text;
  Clock::time_point asked_to_end{};
  while (true)
  {
    takeRequests();
    const Clock::time_point now = Clock::now();
    bool shutting_down;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handed && !follower_done && !follower_busy_)
      {
        follower_done = true;
        started = follower_started_;
        executed = follower_executed_;
      }
      shutting_down = shutting_down_;
      ending = ending_;
    }

    const GoalMonitor::Report report = monitor->report();
    // The order is a ranking: the first reason that applies is recorded. A stale stream comes
    // before the tolerances because without fresh packets the report tells nothing about the
    // present.
    if (ending == Ending::None)
    {
      std::string stale;
      if (shutting_down)
        endRunning(Ending::ShuttingDown);
      else if (!fresh(stale))
        endRunning(Ending::Stale, stale);
      else if (follower_done && !started)
        endRunning(Ending::NotStarted);
      else if (follower_done && !executed)
        endRunning(Ending::ConnectionLost);
      else if (report.path_violated)
        endRunning(Ending::PathTolerance, "Path tolerance violated at " + fixed(report.latest.time.count() / 1e9, 3) +
                                              " s: " + deviationText(report.path, joint_names_, "the trajectory"));
      else if (monitor->begun() && now >= monitor->endsAt())
      {
        // Success rests on the measured joints, not on the follower having returned. With an end
        // at 10.0 s and a goal time of 0.5 s, an arrival counts from 10.0 s on; without one, the
        // goal fails once 10.5 s has passed.
        if (report.arrived)
          endRunning(Ending::Succeeded);
        else if (now > monitor->endsAt() + tolerances.goal_time)
          endRunning(Ending::GoalTolerance,
                     "Goal tolerance violated " + fixed(seconds(now - monitor->endsAt()), 3) +
                         " s after the trajectory's end (goal_time_tolerance " +
                         fixed(std::chrono::duration<double>(tolerances.goal_time).count(), 3) + " s): " +
                         (report.goal_checked ? deviationText(report.goal, joint_names_, "the last point") :
                                                std::string("no realtime packet came after the trajectory's end")));
      }
      // Read again because endRunning may have set it just now, or another thread may have been
      // first with a different reason; what was recorded is what counts.
      std::lock_guard<std::mutex> lock(mutex_);
      ending = ending_;
      ending_text = ending_text_;
    }
    else
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_text = ending_text_;
    }

    if (ending != Ending::None)
    {
      if (asked_to_end == Clock::time_point{})
        asked_to_end = now;
      // The robot connection goes first, then the goal's end is reported:
      // a client that sees the end may rely on the robot being released.
      if (follower_done)
        break;
      // After this break follower_busy_ is still set, which keeps trajectoryThread from starting
      // another goal until the follower returns.
      if (now - asked_to_end > FOLLOWER_STOP_LIMIT)
      {
        ROS_ERROR("The trajectory follower did not let go of the robot within %.1f s; ending the goal all the same",
                  std::chrono::duration<double>(FOLLOWER_STOP_LIMIT).count());
        break;
      }
    }
    else if (report.samples != fed && now >= next_feedback)
    {
      const GoalMonitor::Sample& s = report.latest;
      feedback.header.stamp = ros::Time::now();
      const ros::Duration t(std::chrono::duration<double>(s.time).count());
      feedback.desired.time_from_start = feedback.actual.time_from_start = feedback.error.time_from_start = t;
      for (size_t k = 0; k < JOINT_COUNT; ++k)
      {
        // `k` counts the controller's joints, `g` the places in the goal. If a goal names
        // elbow_joint first, that joint has k = 2 in the default order and g = 0, so its values go
        // into element 0.
        const size_t g = mapping[k];
        feedback.desired.positions[g] = s.desired_positions[k];
        feedback.desired.velocities[g] = s.desired_velocities[k];
        feedback.actual.positions[g] = s.actual_positions[k];
        feedback.actual.velocities[g] = s.actual_velocities[k];
        feedback.error.positions[g] = s.desired_positions[k] - s.actual_positions[k];
        feedback.error.velocities[g] = s.desired_velocities[k] - s.actual_velocities[k];
      }
      gh.publishFeedback(feedback);
      fed = report.samples;
      next_feedback = now + FEEDBACK_PERIOD;
    }
    // Woken early by news; at the latest when feedback is due, or a while
    // after it is due without a new packet to report.
    waitForNews(next_feedback > now ? std::min(now + WATCH_PERIOD, next_feedback) : now + WATCH_PERIOD);
  }
  finish(gh, ending, ending_text);
}

void ActionServer::finish(Goal& gh, Ending why, const std::string& text)
{
  Result res = result(OTHER_FAILURE, "");
  switch (why)
  {
    case Ending::Succeeded:
      ROS_INFO("Trajectory executed successfully");
      res.error_code = Result::SUCCESSFUL;
      gh.setSucceeded(res);
      break;
    case Ending::Cancelled:
      ROS_INFO("Trajectory interrupted");
      res.error_string = CANCELLED;
      gh.setCanceled(res);
      break;
    case Ending::Preempted:
    case Ending::SafetyStop:
    case Ending::ShuttingDown:
      ROS_INFO("Trajectory interrupted");
      if (why == Ending::Preempted)
        res = result(Result::INVALID_GOAL, ANOTHER_TRAJECTORY);
      else
        res.error_string = why == Ending::SafetyStop ? "Robot safety stop" : SHUTTING_DOWN;
      gh.setAborted(res, res.error_string);
      break;
    case Ending::NotStarted:
      ROS_ERROR("Failed to start trajectory follower!");
      res.error_string = "Robot connection could not be established";
      gh.setAborted(res, res.error_string);
      break;
    case Ending::ConnectionLost:
      ROS_INFO("Trajectory failed");
      res.error_string = "Connection to robot was lost";
      gh.setAborted(res, res.error_string);
      break;
    case Ending::Stale:
    case Ending::PathTolerance:
    case Ending::GoalTolerance:
    // None does not arrive here, as watch leaves its loop only with a reason set; it shares the
    // branch that reports the recorded text.
    case Ending::None:
      res.error_code = why == Ending::PathTolerance ? Result::PATH_TOLERANCE_VIOLATED :
                       why == Ending::GoalTolerance ? Result::GOAL_TOLERANCE_VIOLATED :
                                                      OTHER_FAILURE;
      res.error_string = text;
      ROS_WARN("Goal aborted: %s", text.c_str());
      gh.setAborted(res, res.error_string);
      break;
  }
  if (why == Ending::Preempted)
    not_before_ = Clock::now() + std::chrono::milliseconds(250);
  if (why == Ending::ShuttingDown)
    ++ended_at_shutdown_;
  {
    // Last, after the result has been sent: onRobotStateChange, waiting for this number, then
    // returns with the goal already answered.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_serial_ = running_serial_;
    running_serial_ = 0;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// The follower thread

void ActionServer::followerThread()
{
  while (true)
  {
    std::shared_ptr<GoalMonitor> monitor;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return follower_job_ || follower_exit_; });
      // A job is taken even if the exit was asked for too, so that follower_busy_ is cleared again
      // after each hand-over.
      if (!follower_job_)
        return;
      follower_job_ = false;
      monitor = follower_monitor_;
    }
    // Called without the lock, since start and execute can take as long as the motion. Both get
    // the flag itself, so that setting it elsewhere reaches them while they run.
    const bool started = follower_.start(interrupt_traj_);
    bool executed = false;
    if (started)
    {
      // The goal's clock starts once the follower is ready, so the time spent in start is not
      // counted against the trajectory.
      monitor->begin(Clock::now());
      executed = follower_.execute(monitor->trajectory(), interrupt_traj_);
      // Comes before follower_busy_ is cleared, so a goal's end is normally reported only after
      // the follower has stopped. It is skipped when start failed.
      follower_.stop();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      follower_busy_ = false;
      follower_started_ = started;
      follower_executed_ = executed;
      follower_monitor_.reset();
      news_ = true;
    }
    cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Goal checks

bool ActionServer::validate(Goal& gh, Result& res)
{
  // The order carries preconditions: the joint names are proved first, then the sizes of the
  // points, and only then are ranges looked up by name and values by index. The first check that
  // fails stops the chain, and its code and text go to the client.
  return validateState(res) && validateJoints(gh, res) && validateTrajectory(gh, res) &&
         validateTimesAndRanges(gh, res) && validateTolerances(gh, res) && validateFreshness(res);
}

bool ActionServer::validateState(Result& res)
{
  res.error_code = OTHER_FAILURE;
  switch (state_.load())
  {
    case RobotState::Running:
      return true;
    case RobotState::Error:
      res.error_string = "Robot is not ready, check robot_mode";
      return false;
    case RobotState::EmergencyStopped:
      res.error_string = "Robot is emergency stopped";
      return false;
    case RobotState::ProtectiveStopped:
      res.error_string = "Robot is protective stopped";
      return false;
    default:
      res.error_string = "Undefined state";
      return false;
  }
}

bool ActionServer::validateJoints(Goal& gh, Result& res)
{
  const auto& goal_joints = gh.getGoal()->trajectory.joint_names;
  std::set<std::string> goal_set(goal_joints.begin(), goal_joints.end());

  if (goal_set == joint_set_ && goal_joints.size() == joint_names_.size())
    return true;

  res.error_code = Result::INVALID_JOINTS;
  res.error_string = "Invalid joint names for goal\nExpected: " + listed(joint_set_) + "\nFound: ";
  // Same names, but some of them more than once: the values of a point
  // could not be told apart.
  if (goal_set == joint_set_)
    res.error_string += listed(goal_joints) + "\nEvery joint must be named exactly once";
  else
    res.error_string += listed(goal_set);
  return false;
}

bool ActionServer::validateTrajectory(Goal& gh, Result& res)
{
  res.error_code = Result::INVALID_GOAL;
  const auto& points = gh.getGoal()->trajectory.points;
  if (points.empty())
    return false;

  for (const auto& point : points)
  {
    // translate indexes both lists with the joint mapping, so a shorter one would be read past its
    // end.
    if (point.velocities.size() != joint_names_.size())
    {
      res.error_string = "Received a goal with an invalid number of velocities";
      return false;
    }
    if (point.positions.size() != joint_names_.size())
    {
      res.error_string = "Received a goal with an invalid number of positions";
      return false;
    }
    for (double velocity : point.velocities)
    {
      // Tested before the limit, because NaN compared with > is false and would pass it.
      if (!std::isfinite(velocity))
      {
        res.error_string = "Received a goal with infinities or NaNs in velocity";
        return false;
      }
      if (std::fabs(velocity) > limits_.max_velocity)
      {
        res.error_string = "Received a goal with velocities that are higher than max_velocity_ " +
                           fixed(limits_.max_velocity, 6);
        return false;
      }
    }
    for (double position : point.positions)
    {
      if (!std::isfinite(position))
      {
        res.error_string = "Received a goal with infinities or NaNs in positions";
        return false;
      }
    }
  }
  return true;
}

bool ActionServer::validateTimesAndRanges(Goal& gh, Result& res)
{
  res.error_code = Result::INVALID_GOAL;
  const auto goal = gh.getGoal();
  const auto& names = goal->trajectory.joint_names;
  const auto& points = goal->trajectory.points;
  std::chrono::microseconds previous{ 0 };
  for (size_t i = 0; i < points.size(); ++i)
  {
    const auto& point = points[i];
    const std::string at = "point " + std::to_string(i);
    // Accelerations may be missing or of any number, as translate does not pass them on; the index
    // is compared with names.size() because the list may be longer than the names.
    for (size_t g = 0; g < point.accelerations.size(); ++g)
    {
      if (!std::isfinite(point.accelerations[g]))
      {
        res.error_string = "Received a goal with infinities or NaNs in accelerations: " + at + ", " +
                           (g < names.size() ? "joint " + names[g] : "value " + std::to_string(g)) + " is " +
                           num(point.accelerations[g]);
        return false;
      }
    }
    // Cut to microseconds by convert, so 1.0000001 s and 1.0000009 s are the same time and the
    // second is refused. The first point may lie at 0.
    const std::chrono::microseconds t = convert(point.time_from_start);
    if (t.count() < 0)
    {
      res.error_string = "Received a goal with a negative time_from_start: " + at + " at " +
                         fixed(point.time_from_start.toSec(), 6) + " s";
      return false;
    }
    // Compared as the followers use them, in whole microseconds.
    if (i > 0 && t <= previous)
    {
      res.error_string = "Received a goal whose times do not increase: " + at + " at " + fixed(t.count() / 1e6, 6) +
                         " s is not after point " + std::to_string(i - 1) + " at " + fixed(previous.count() / 1e6, 6) +
                         " s";
      return false;
    }
    previous = t;
    for (size_t g = 0; g < names.size() && g < point.positions.size(); ++g)
    {
      const size_t j = std::find(joint_names_.begin(), joint_names_.end(), names[g]) - joint_names_.begin();
      const JointRange& range = limits_.ranges[j];
      const double q = point.positions[g];
      if (q < range.min || q > range.max)
      {
        res.error_string = "Received a goal with a position outside the range of joint " + names[g] + ": " + at +
                           " at " + num(q) + " rad, allowed [" + fixed(range.min, 6) + ", " + fixed(range.max, 6) +
                           "] rad";
        return false;
      }
    }
  }
  return true;
}

bool ActionServer::validateTolerances(Goal& gh, Result& res)
{
  res.error_code = Result::INVALID_GOAL;
  const auto goal = gh.getGoal();
  auto check = [&](const std::vector<control_msgs::JointTolerance>& tolerances, const char* kind) {
    for (const auto& t : tolerances)
    {
      const std::string which = std::string(kind) + " for joint '" + t.name + "'";
      if (joint_set_.count(t.name) == 0)
      {
        res.error_string = "Received a goal with a " + which + ", which is not one of the configured joints";
        return false;
      }
      for (double value : { t.position, t.velocity, t.acceleration })
      {
        if (!std::isfinite(value))
        {
          res.error_string = "Received a goal with infinities or NaNs in its " + which + ": " + num(value);
          return false;
        }
      }
      // The realtime stream carries no actual accelerations.
      if (t.acceleration > 0.0)
      {
        res.error_string = "Received a goal with an acceleration tolerance in its " + which + " (" +
                           num(t.acceleration) + "), which cannot be checked: use 0 or -1";
        return false;
      }
    }
    return true;
  };
  if (!check(goal->path_tolerance, "path_tolerance") || !check(goal->goal_tolerance, "goal_tolerance"))
    return false;
  // Here a negative value is refused, while for a joint it switches the check off: the wait after
  // the end cannot be made unlimited.
  if (goal->goal_time_tolerance.toSec() < 0.0)
  {
    res.error_string = "Received a goal with a negative goal_time_tolerance: " +
                       fixed(goal->goal_time_tolerance.toSec(), 6) + " s; allowed: 0 (the node's " +
                       fixed(limits_.goal_time_tolerance, 3) + " s) or more";
    return false;
  }
  return true;
}

// Used before a goal is accepted and again during its run. The first stream that is silent or too
// old is named in `text`.
bool ActionServer::fresh(std::string& text)
{
  struct Check
  {
    StreamFreshness::Stream stream;
    Clock::duration limit;
    const char* what;
  };
  const Check checks[] = {
    { StreamFreshness::Stream::Realtime,
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.realtime_max_age)),
      "realtime packet" },
    { StreamFreshness::Stream::State, STATE_STALE_AFTER, "robot mode data of the state stream" },
  };
  for (const Check& c : checks)
  {
    Clock::duration age;
    if (!freshness_.age(c.stream, age))
    {
      text = std::string("Robot state is stale: no ") + c.what + " has arrived yet";
      return false;
    }
    if (age > c.limit)
    {
      text = std::string("Robot state is stale: the latest ") + c.what + " is " + fixed(seconds(age), 3) +
             " s old (limit " + fixed(seconds(c.limit), 3) + " s)";
      return false;
    }
  }
  return true;
}

bool ActionServer::validateFreshness(Result& res)
{
  res.error_code = OTHER_FAILURE;
  return fresh(res.error_string);
}

bool ActionServer::validateStart(Goal& gh, const std::vector<TrajectoryPoint>& trajectory,
                                 const std::array<double, 6>& arm, Result& res)
{
  res.error_code = Result::INVALID_GOAL;
  // The same test as in translate, so it tells whether trajectory[0] is the inserted start point.
  // That point was taken from `arm` itself and needs no comparison.
  const bool inserted = convert(gh.getGoal()->trajectory.points.front().time_from_start).count() > 0;
  if (!inserted)
  {
    // A point at time 0 is commanded at once.
    for (size_t j = 0; j < JOINT_COUNT; ++j)
    {
      const double off = trajectory.front().positions[j] - arm[j];
      // Written as a negated <= so that NaN is refused as well.
      if (!(std::fabs(off) <= limits_.start_tolerance))
      {
        res.error_string = "Received a goal whose first point, at time 0, is " + num(off) + " rad from joint " +
                           joint_names_[j] + "'s current position (start tolerance " + num(limits_.start_tolerance) +
                           " rad): give the first point a later time";
        return false;
      }
    }
  }
  // What the follower will command, not only what the points declare.
  const double scale = follower_.timeScale();
  // Each pair of neighbours is checked, as the arm can be faster between two points than at
  // either: 1 rad in 0.5 s from rest to rest averages 2 rad/s although both points declare 0.
  for (size_t i = 1; i < trajectory.size(); ++i)
  {
    const TrajectoryPoint& p0 = trajectory[i - 1];
    const TrajectoryPoint& p1 = trajectory[i];
    const double T = (p1.time_from_start - p0.time_from_start).count() / 1e6;
    for (size_t j = 0; j < JOINT_COUNT; ++j)
    {
      const double peak = trajectory_path::peakSpeed(T, p0.positions[j], p1.positions[j], p0.velocities[j],
                                                     p1.velocities[j]) *
                          scale;
      if (!(peak <= limits_.max_velocity))
      {
        // An inserted start shifts the numbers by one. For i = 3 the message names points 1 and 2
        // if there is one, points 2 and 3 if not; for i = 1 an inserted start is called the
        // current position.
        const std::string from = inserted ?
                                     (i == 1 ? std::string("the current position") : "point " + std::to_string(i - 2)) :
                                     "point " + std::to_string(i - 1);
        const std::string to = "point " + std::to_string(inserted ? i - 1 : i);
        res.error_string = "Received a goal whose path moves joint " + joint_names_[j] + " at up to " + num(peak) +
                           " rad/s between " + from + " and " + to + ", faster than max_velocity_ " +
                           fixed(limits_.max_velocity, 6);
        return false;
      }
    }
  }
  return true;
}

// Entry k is the place of the controller's joint k in the goal: for joints a, b and a goal naming
// b, a it is 1, 0. A missing name would give the length of the list, an invalid index, so
// validateJoints must have passed.
std::vector<size_t> ActionServer::reorderMap(std::vector<std::string> goal_joints)
{
  std::vector<size_t> indices;
  for (const auto& name : joint_names_)
  {
    size_t j = 0;
    while (j < goal_joints.size() && goal_joints[j] != name)
      ++j;
    indices.push_back(j);
  }
  return indices;
}

std::vector<TrajectoryPoint> ActionServer::translate(Goal& gh, const std::vector<size_t>& mapping,
                                                     std::array<double, 6>& arm)
{
  const auto goal = gh.getGoal();
  const auto& points = goal->trajectory.points;
  std::vector<TrajectoryPoint> trajectory;
  trajectory.reserve(points.size() + 1);

  std::array<double, 6> arm_velocities;
  {
    std::lock_guard<std::mutex> lock(actual_mutex_);
    arm = q_actual_;
    arm_velocities = qd_actual_;
  }
  // With a first point at 2 s, a goal of 3 points becomes 4, beginning at time 0 with the measured
  // position and velocity.
  if (convert(points.front().time_from_start) > std::chrono::microseconds(0))
  {
    ROS_INFO("Trajectory without t0 recieved, inserting t0 at currrent position");
    trajectory.emplace_back(arm, arm_velocities, std::chrono::microseconds(0));
  }

  for (const auto& point : points)
  {
    std::array<double, 6> pos, vel;
    for (size_t k = 0; k < JOINT_COUNT; ++k)
    {
      pos[k] = point.positions[mapping[k]];
      vel[k] = point.velocities[mapping[k]];
    }
    trajectory.emplace_back(pos, vel, convert(point.time_from_start));
  }
  return trajectory;
}
