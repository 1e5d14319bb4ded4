#include "tessera/ros/action_server.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <actionlib_msgs/GoalStatus.h>

#include "follower_runner.h"
#include "goal_checks.h"
#include "goal_end.h"
#include "goal_monitor.h"
#include "goal_translation.h"
#include "tessera/ros/program_stop_debt.h"
#include "texts.h"
#include "trajectory_inbox.h"
#include "trajectory_topics.h"

namespace
{
using actionlib_msgs::GoalStatus;
using Clock = std::chrono::steady_clock;
constexpr size_t JOINT_COUNT = 6;

// How long the trajectory thread waits for the follower to let go of the
// robot after asking it to.
constexpr auto FOLLOWER_STOP_LIMIT = std::chrono::seconds(5);
// How often the trajectory thread looks at a running goal without news.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(10);
// A goal that replaces a running one begins this long after that one stopped.
constexpr auto TAKE_OVER_PAUSE = std::chrono::milliseconds(250);
// A robot program that ends on a safety stop closes its connection before
// the state stream, ten times a second, reports the stop: that long the end
// waits for the stop's flags before it counts as a lost connection.
constexpr auto STATE_PERIOD = std::chrono::milliseconds(100);

// A goal of more points than this leaves the heap holding tens of megabytes
// once it has ended (the goal message and its translation, each point a few
// small allocations), which the allocator keeps for itself unless asked.
constexpr size_t LARGE_GOAL_POINTS = 10000;
// actionlib keeps a finished goal, and with it the message, for its
// status_list_timeout (5 s by default) after the last handle is gone: the
// heap is trimmed every few seconds for a while after a large goal ended.
constexpr auto RELEASE_MEMORY_FOR = std::chrono::seconds(20);
constexpr auto RELEASE_MEMORY_EVERY = std::chrono::seconds(3);

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

// When a goal's trajectory begins, on the steady clock: at its stamp, or now
// for a stamp of zero (joint_trajectory_controller's convention).
Clock::time_point startOf(const control_msgs::FollowJointTrajectoryGoal& goal, Clock::time_point now)
{
  const ros::Time& stamp = goal.trajectory.header.stamp;
  if (stamp.isZero())
    return now;
  const ros::Duration ahead = stamp - ros::Time::now();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead.toSec()));
}

// How much of a trajectory that begins at `start` is over by `now`.
std::chrono::microseconds elapsedOf(Clock::time_point start, Clock::time_point now)
{
  return start < now ? std::chrono::duration_cast<std::chrono::microseconds>(now - start) :
                       std::chrono::microseconds(0);
}

// The refusal of a goal whose every point lies before now.
GoalEnd allPointsPast(const control_msgs::FollowJointTrajectoryGoal& goal, std::chrono::microseconds elapsed)
{
  return GoalEnd{ GoalEndReason::InvalidGoal, "Received a goal stamped " + fixedText(elapsed.count() / 1e6, 3) +
                                                  " s in the past, later than its last point (" +
                                                  fixedText(goal.trajectory.points.back().time_from_start.toSec(), 3) +
                                                  " s): every point is over; stamp it now (or 0) or later" };
}

// Not begun: waiting for its turn, or cancelled while it waited.
bool notBegun(ActionServer::Goal& gh)
{
  const auto status = gh.getGoalStatus().status;
  return status == GoalStatus::PENDING || status == GoalStatus::RECALLING;
}

// A goal status as actionlib names it, by its value.
const char* statusName(uint8_t status)
{
  static const char* const NAMES[] = { "PENDING",  "ACTIVE",     "PREEMPTED", "SUCCEEDED", "ABORTED",
                                       "REJECTED", "PREEMPTING", "RECALLING", "RECALLED",  "LOST" };
  return status < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[status] : "unknown";
}

std::string deviationText(const Deviation& d, const std::vector<std::string>& joint_names, const char* against)
{
  const std::string& joint = joint_names[d.joint];
  if (d.velocity)
    return "joint " + joint + " has a velocity error of " + fixedText(d.error, 6) + " rad/s against " + against +
           " (tolerance " + fixedText(d.tolerance, 6) + " rad/s)";
  return "joint " + joint + " has a position error of " + fixedText(d.error, 6) + " rad against " + against +
         " (tolerance " + fixedText(d.tolerance, 6) + " rad)";
}

// A safety stop's end, naming what stopped the robot; by the states'
// values, Running has none.
GoalEnd safetyStop(RobotState state)
{
  static const char* const TEXTS[] = { "", "the robot left its running mode", "emergency stop", "protective stop" };
  const auto value = static_cast<size_t>(state);
  return GoalEnd{ GoalEndReason::SafetyStop,
                  value < sizeof(TEXTS) / sizeof(TEXTS[0]) ? TEXTS[value] : "robot state " + std::to_string(value) };
}
}  // namespace

constexpr int32_t ActionServer::OTHER_FAILURE;
constexpr std::chrono::milliseconds ActionServer::FEEDBACK_PERIOD;
constexpr const char* ActionServer::ACTION_NAME;

std::chrono::microseconds convert(const ros::Duration& dur)
{
  // Widened to 64 bits first, since seconds times 1000000000 does not fit 32 bits. The result is
  // cut to whole microseconds: 1 s and 1999 ns become 1000001.
  const int64_t ns = static_cast<int64_t>(dur.sec) * 1000000000LL + dur.nsec;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ns));
}

bool ActionServer::checkConfiguredJointNames(const std::vector<std::string>& joint_names, std::string& error)
{
  std::string found = "[" + listedText(joint_names) + "]";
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

ActionServer::CheckedJointNames ActionServer::checkedOrExit(const std::vector<std::string>& joint_names)
{
  std::string error;
  if (!checkConfiguredJointNames(joint_names, error))
  {
    ROS_FATAL("Cannot serve trajectories with the configured joints: %s", error.c_str());
    std::exit(1);
  }
  return CheckedJointNames{ joint_names };
}

ActionServer::ActionServer(ActionTrajectoryFollowerInterface& follower, const std::vector<std::string>& joint_names,
                           const TrajectoryLimits& limits, const StreamFreshness& freshness, const ControllerPace* pace)
  // The names are checked before anything else is built.
  : ActionServer(follower, checkedOrExit(joint_names), limits, freshness, pace)
{
}

ActionServer::ActionServer(ActionTrajectoryFollowerInterface& follower, CheckedJointNames joint_names,
                           const TrajectoryLimits& limits, const StreamFreshness& freshness, const ControllerPace* pace)
  : nh_()
  , inbox_(std::make_unique<TrajectoryInbox>())
  , ending_(std::make_unique<GoalEnding>())
  , as_(
        nh_, ACTION_NAME, [this](const Goal& gh) { queue(false, gh); }, [this](const Goal& gh) { queue(true, gh); },
        false)
  , topics_as_(
        nh_, std::string(TrajectoryTopics::NAMESPACE) + ACTION_NAME, [this](const Goal& gh) { queue(false, gh); },
        [this](const Goal& gh) { queue(true, gh); }, false)
  , joint_names_(std::move(joint_names.names))
  , limits_(limits)
  , freshness_(freshness)
  , pace_(pace)
  , follower_(follower)
  , runner_(std::make_unique<FollowerRunner>(follower, [this] { inbox_->ring(); }))
  , topics_(std::make_unique<TrajectoryTopics>([this](Clock::time_point when) { return tracking(when); }, joint_names_,
                                               limits.state_publish_rate, ACTION_NAME))
{
}

ActionServer::~ActionServer()
{
  shutdown();
}

void ActionServer::watchActivation(const ServiceStopper& watch)
{
  watch_ = &watch;
}

void ActionServer::watchProgramStops(ProgramStopDebt& debt)
{
  stop_debt_ = &debt;
}

void ActionServer::start()
{
  if (shutting_down_ || started_.exchange(true))
    return;
  ROS_INFO("Starting ActionServer");
  runner_->start();
  as_.start();
  topics_as_.start();
  topics_->start();
  // Last, so that its line says that every topic, service and action of the
  // node is registered: a goal that came meanwhile waits in the inbox.
  tj_thread_ = std::thread(&ActionServer::trajectoryThread, this);
}

void ActionServer::shutdown()
{
  if (shutting_down_.exchange(true))
    return;
  topics_->shutdown();
  // Given here and not only by the trajectory thread, so that a follower
  // waiting for the robot's connection gives up at once.
  ending_->request(GoalEnd{ GoalEndReason::ShuttingDown, "" });
  inbox_->ring();
  if (tj_thread_.joinable())
    tj_thread_.join();
  runner_->exit();
  // The results go out through roscpp's own threads; they need a moment
  // before the node takes ROS down.
  if (ended_at_shutdown_ > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void ActionServer::queue(bool cancel, Goal gh)
{
  if (!cancel)
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    ++status_.goals_received;
  }
  if (inbox_->push(TrajectoryInbox::Request{ cancel, gh }) || cancel)
    return;
  // The trajectory thread has taken its last look: nobody else would ever
  // answer this goal. actionlib holds its own lock here, which the goal
  // handle takes again (it is recursive).
  endGoal(gh, GoalEnd{ GoalEndReason::ShuttingDown, "" }, false);
}

bool ActionServer::consumeShared(RTShared& data)
{
  {
    std::lock_guard<std::mutex> lock(actual_mutex_);
    q_actual_ = data.q_actual;
    qd_actual_ = data.qd_actual;
  }
  std::shared_ptr<GoalMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor = monitor_;
  }
  // The comparison only notes what it found; the trajectory thread acts.
  GoalMonitor::Observed arm;
  arm.positions = data.q_actual;
  arm.velocities = data.qd_actual;
  arm.target_positions = data.q_target;
  arm.target_velocities = data.qd_target;
  if (monitor && monitor->observe(arm, Clock::now()))
    inbox_->ring();
  return true;
}

void ActionServer::onRobotStateChange(RobotState state)
{
  // Stored before the running goal is asked to end: the trajectory thread
  // notes a goal as running before it checks the state, so one of the two
  // sees the other.
  state_ = state;
  if (state == RobotState::Running)
    return;
  // A goal waiting for its turn meets the state when it begins.
  if (ending_->request(safetyStop(state)))
    inbox_->ring();
}

RobotReadiness ActionServer::robotReadiness() const
{
  RobotReadiness robot;
  robot.state = state_;
  robot.awaiting_enable = watch_ && watch_->awaitingEnable();
  robot.activation = watch_ ? watch_->activationMode() : ActivationMode::Never;
  return robot;
}

TrackingState ActionServer::tracking(Clock::time_point when)
{
  TrackingState t;
  {
    std::lock_guard<std::mutex> lock(actual_mutex_);
    t.actual_positions = q_actual_;
    t.actual_velocities = qd_actual_;
  }
  std::shared_ptr<GoalMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor = monitor_;
    t.desired_positions = has_held_ ? held_ : t.actual_positions;
  }
  if (monitor && monitor->begun())
  {
    monitor->desiredAt(Clock::now(), when, t.desired_positions, t.desired_velocities);
    // The path's velocities at the pace its clock runs.
    const double rate = monitor->clock().scaledRate() * monitor->clock().brake();
    for (double& v : t.desired_velocities)
      v *= rate;
  }
  return t;
}

TrajectoryStatus ActionServer::status() const
{
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

// ---------------------------------------------------------------------------
// The trajectory thread

void ActionServer::trajectoryThread()
{
  ROS_INFO("Trajectory thread started");
  while (true)
  {
    takeRequests();
    if (shutting_down_)
      break;
    const Clock::time_point now = Clock::now();
    // A goal that takes over from one that was preempted begins 250 ms after
    // that one stopped; never while the follower still works for an earlier
    // goal (one that did not let go in time): its end rings the inbox.
    const bool follower_busy = runner_->busy();
    if (has_next_ && now >= not_before_ && !follower_busy)
    {
      runNext();
      continue;
    }
    releaseMemory(now);
    if (stop_debt_)
      stop_debt_->settle(now);
    inbox_->waitUntil(has_next_ && !follower_busy ? not_before_ : now + std::chrono::milliseconds(100));
  }

  // Shutting down: whatever still waits is refused, nothing new is queued.
  inbox_->close();
  takeRequests();
  if (has_next_)
  {
    end(next_, GoalEnd{ GoalEndReason::ShuttingDown, "" }, false);
    has_next_ = false;
  }
}

void ActionServer::takeRequests()
{
  // Goal handles take actionlib's own lock, which actionlib holds while it
  // calls queue(): no lock of this server is held around them, so the two
  // are never taken in both orders.
  TrajectoryInbox::Request request;
  while (inbox_->take(request))
  {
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

  if (shutting_down_)
  {
    end(gh, GoalEnd{ GoalEndReason::ShuttingDown, "" }, false);
    return;
  }
  const auto goal = gh.getGoal();
  // An empty trajectory stops the arm where it is: the running goal makes
  // way (stopped along its path), and the empty one succeeds once the
  // follower has let go.
  if (goal->trajectory.points.empty())
  {
    if (has_next_)
      end(next_, GoalEnd{ GoalEndReason::Replaced, "" }, false);
    next_ = gh;
    has_next_ = true;
    ending_->request(GoalEnd{ GoalEndReason::Replaced, "" });
    return;
  }
  GoalCheck refusal = checkRobotState(robotReadiness());
  if (!refusal)
    refusal = checkJointNames(*goal, joint_names_);
  if (!refusal)
    refusal = checkPoints(*goal, joint_names_.size(), limits_);
  if (!refusal)
    refusal = checkTimesAndRanges(*goal, joint_names_, limits_);
  if (!refusal)
    refusal = checkTolerances(*goal, joint_names_, limits_);
  if (!refusal)
    refusal = checkFreshness(freshness_, limits_, Clock::now());
  if (refusal)
  {
    end(gh, *refusal, false);
    return;
  }
  // One that runs is replaced on the fly where the follower can; a start
  // far from where the running trajectory puts the arm is refused then.
  if (!has_next_ && trySplice(gh))
    return;
  // The newest valid goal is the one to run: one that waited is superseded,
  // one that runs is asked to make way.
  if (has_next_)
    end(next_, GoalEnd{ GoalEndReason::Replaced, "" }, false);
  next_ = gh;
  has_next_ = true;
  ending_->request(GoalEnd{ GoalEndReason::Replaced, "" });
}

void ActionServer::markRunning(const Goal& gh, const control_msgs::FollowJointTrajectoryGoal& goal)
{
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_.running = true;
  status_.running_id = gh.getGoalID().id;
  status_.running_duration_s = goal.trajectory.points.back().time_from_start.toSec();
  status_.running_since = Clock::now();
  status_.last_aborted = false;
}

bool ActionServer::trySplice(Goal& gh)
{
  std::shared_ptr<GoalMonitor> running;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    running = monitor_;
  }
  if (running_gh_ == Goal() || !running || !running->begun() || !follower_.splices() || ending_->reason())
    return false;

  const auto goal = gh.getGoal();
  const Clock::time_point now = Clock::now();
  const Clock::time_point start = startOf(*goal, now);
  const Clock::time_point at = std::max(now, start);
  const std::chrono::microseconds elapsed = elapsedOf(start, now);
  // The new trajectory begins where the running one puts the arm at its
  // start, and its first point is checked against that, not the arm.
  Joints q, qd;
  running->desiredAt(now, at, q, qd);
  std::vector<size_t> mapping = reorderMap(joint_names_, goal->trajectory.joint_names);
  TranslatedGoal translated = translate(*goal, mapping, q, qd, elapsed);
  GoalCheck refusal = translated.points.empty() ?
                          GoalCheck(allPointsPast(*goal, elapsed)) :
                          checkStart(translated, joint_names_, limits_, follower_.timeScale(), true);
  if (refusal)
  {
    end(gh, *refusal, false);
    return true;
  }
  const size_t point_count = translated.points.size();
  const double duration_s = translated.points.back().time_from_start.count() / 1e6;
  auto monitor = std::make_shared<GoalMonitor>(std::move(translated.points),
                                               tolerancesFor(*goal, limits_, joint_names_), pace_,
                                               follower_.timeScale());
  // The run ended meanwhile: the goal takes its turn as any other.
  if (!runner_->splice(monitor, at))
    return false;

  gh.setAccepted();
  Goal replaced = running_gh_;
  end(replaced, GoalEnd{ GoalEndReason::Replaced, "" }, true);
  running_gh_ = gh;
  running_mapping_ = std::move(mapping);
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor_ = monitor;
  }
  markRunning(gh, *goal);
  ROS_INFO("Replacing the running trajectory in %4.3fs with %zu points and duration of %4.3fs",
           std::chrono::duration<double>(at - now).count(), point_count, duration_s);
  return true;
}

void ActionServer::takeCancel(Goal gh)
{
  if (running_gh_ != Goal() && gh == running_gh_)
  {
    ending_->request(GoalEnd{ GoalEndReason::Cancelled, "" });
    return;
  }
  // Refused or ended before the cancel came: it keeps its end.
  if (!notBegun(gh))
    return;
  if (has_next_ && gh == next_)
  {
    has_next_ = false;
    next_ = Goal();
  }
  end(gh, GoalEnd{ GoalEndReason::Cancelled, "" }, false);
}

void ActionServer::end(Goal& gh, const GoalEnd& how, bool running)
{
  const GoalOutcome outcome = endGoal(gh, how, running);
  const uint8_t status = gh.getGoalStatus().status;
  if (!running && how.reason == GoalEndReason::Replaced && !superseded_told_)
  {
    superseded_told_ = true;
    ROS_WARN("Goal error: %s (a newer goal came while it waited for its turn); later goals superseded so are not "
             "logged",
             resultOf(how).error_string.c_str());
  }
  if (how.reason == GoalEndReason::ShuttingDown)
    ++ended_at_shutdown_;
  // Refused, replaced while it waited, or run: a large goal's memory is
  // given back once nothing holds it any more.
  const auto goal = gh.getGoal();
  if (goal && goal->trajectory.points.size() > LARGE_GOAL_POINTS)
  {
    const Clock::time_point now = Clock::now();
    release_memory_until_ = now + RELEASE_MEMORY_FOR;
    if (release_memory_next_ <= now)
      release_memory_next_ = now + RELEASE_MEMORY_EVERY;
  }
  const Result res = resultOf(how);
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (running)
    status_.running = false;
  status_.has_result = true;
  status_.last_id = gh.getGoalID().id;
  status_.last_state = statusName(status);
  status_.last_code = res.error_code;
  status_.last_text = res.error_string;
  status_.last_aborted = outcome == GoalOutcome::Aborted;
}

void ActionServer::runNext()
{
  Goal gh = next_;
  next_ = Goal();
  has_next_ = false;

  // An empty trajectory: the arm was stopped where it was before its turn.
  if (gh.getGoal()->trajectory.points.empty())
  {
    gh.setAccepted();
    end(gh, GoalEnd{ GoalEndReason::Succeeded, "" }, true);
    return;
  }

  // Noted as running before the state is checked (see onRobotStateChange).
  ending_->begin();
  // What it was checked against may have changed while it waited.
  GoalCheck refusal = checkRobotState(robotReadiness());
  if (!refusal)
    refusal = checkFreshness(freshness_, limits_, Clock::now());
  const auto goal = gh.getGoal();
  const std::vector<size_t> mapping = reorderMap(joint_names_, goal->trajectory.joint_names);
  TranslatedGoal translated;
  Clock::time_point start{};
  if (!refusal)
  {
    ROS_INFO("Translating trajectory");
    Joints q, qd;
    {
      std::lock_guard<std::mutex> lock(actual_mutex_);
      q = q_actual_;
      qd = qd_actual_;
    }
    const Clock::time_point now = Clock::now();
    start = startOf(*goal, now);
    const std::chrono::microseconds elapsed = elapsedOf(start, now);
    translated = translate(*goal, mapping, q, qd, elapsed);
    refusal = translated.points.empty() ? GoalCheck(allPointsPast(*goal, elapsed)) :
                                          checkStart(translated, joint_names_, limits_, follower_.timeScale());
  }
  if (refusal)
  {
    end(gh, *refusal, false);
    ending_->finished();
    return;
  }

  ROS_INFO("Trajectory received and accepted");
  running_gh_ = gh;
  gh.setAccepted();
  markRunning(gh, *goal);
  ROS_INFO("Executing trajectory with %zu points and duration of %4.3fs", translated.points.size(),
           translated.points.back().time_from_start.count() / 1e6);
  ROS_INFO("Attempting to start follower %p", static_cast<void*>(&follower_));

  lost_seen_ = Clock::time_point{};
  auto monitor = std::make_shared<GoalMonitor>(std::move(translated.points),
                                               tolerancesFor(*goal, limits_, joint_names_), pace_,
                                               follower_.timeScale());
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor_ = monitor;
  }
  running_mapping_ = mapping;
  watch(gh, monitor, start);
  {
    // Between goals the arm is held where the last one left it.
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_ && monitor_->begun())
    {
      Joints velocities;
      const Clock::time_point now = Clock::now();
      monitor_->desiredAt(now, now, held_, velocities);
      has_held_ = true;
    }
    monitor_.reset();
  }
  running_gh_ = Goal();
  ending_->finished();
}

std::optional<GoalEnd> ActionServer::judge(GoalMonitor& monitor, bool follower_done, bool started, bool executed,
                                           const std::string& failure, const std::string& loss, Clock::time_point now)
{
  if (shutting_down_)
    return GoalEnd{ GoalEndReason::ShuttingDown, "" };
  if (GoalCheck stale = checkFreshness(freshness_, limits_, now))
    return stale;
  if (follower_done && !started)
    return GoalEnd{ GoalEndReason::NotStarted, "" };
  if (follower_done && !executed)
  {
    // The program's connection closed: the realtime stream shows a safety
    // stop that ended it at once, the state stream within a period.
    const ControllerPace::Stop stop = pace_ ? pace_->safetyStop() : ControllerPace::Stop::Unknown;
    if (stop == ControllerPace::Stop::Protective)
      return safetyStop(RobotState::ProtectiveStopped);
    if (stop == ControllerPace::Stop::Emergency)
      return safetyStop(RobotState::EmergencyStopped);
    if (stop == ControllerPace::Stop::NotRunning)
      return safetyStop(RobotState::Error);
    // The program said why it ended before it closed.
    if (!failure.empty())
      return GoalEnd{ GoalEndReason::ProgramEnded, failure };
    if (lost_seen_ == Clock::time_point{})
      lost_seen_ = now;
    if (now - lost_seen_ < STATE_PERIOD)
      return std::nullopt;
    return GoalEnd{ GoalEndReason::ConnectionLost, loss };
  }
  const GoalMonitor::Report report = monitor.report();
  if (report.path_violated)
    return GoalEnd{ GoalEndReason::PathTolerance,
                    "Path tolerance violated at " + fixedText(report.latest.time.count() / 1e9, 3) +
                        " s: " + deviationText(report.path, joint_names_, "the trajectory") };
  // On the trajectory's own clock, which runs at the controller's speed
  // scaling: a slowed arm is given its goal time in trajectory time too.
  const auto past_end = monitor.begun() ? monitor.pastEnd(now) : std::chrono::nanoseconds(-1);
  if (past_end < std::chrono::nanoseconds(0))
    return std::nullopt;
  if (report.arrived)
    return GoalEnd{ GoalEndReason::Succeeded, "" };
  const auto goal_time = monitor.tolerances().goal_time;
  if (past_end <= goal_time)
    return std::nullopt;
  return GoalEnd{ GoalEndReason::GoalTolerance,
                  "Goal tolerance violated " + fixedText(seconds(past_end), 3) +
                      " s after the trajectory's end (goal_time_tolerance " + fixedText(seconds(goal_time), 3) +
                      " s): " +
                      (report.goal_checked ? deviationText(report.goal, joint_names_, "the last point") :
                                             std::string("no realtime packet came after the trajectory's end")) };
}

void ActionServer::watch(Goal gh, std::shared_ptr<GoalMonitor> monitor, Clock::time_point start)
{
  auto goal = gh.getGoal();

  // The follower is handed the goal only while nothing has asked it to end
  // (a stop may have come while the goal was checked): a robot program is
  // never uploaded for a goal that is over.
  const bool may_hand = !ending_->reason();
  // The program uploaded next replaces whatever an earlier goal left running.
  if (may_hand && stop_debt_)
    stop_debt_->programReplaced();
  const bool handed = may_hand && runner_->run(monitor, ending_->interrupt(), start);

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

  FollowerRunner::Outcome outcome;
  Clock::time_point asked_to_end{};
  std::optional<GoalEnd> reason;
  while (true)
  {
    takeRequests();
    // A goal that took over on the fly is watched from here on, in the same
    // run of the follower.
    if (running_gh_ != gh)
    {
      gh = running_gh_;
      goal = gh.getGoal();
      {
        std::lock_guard<std::mutex> lock(monitor_mutex_);
        monitor = monitor_;
      }
      feedback.joint_names = goal->trajectory.joint_names;
      fed = 0;
    }
    const std::vector<size_t>& mapping = running_mapping_;
    const Clock::time_point now = Clock::now();
    const bool follower_done = !handed || !runner_->busy(outcome);

    reason = ending_->reason();
    if (!reason)
    {
      if (std::optional<GoalEnd> judged = judge(*monitor, follower_done, outcome.started, outcome.executed,
                                                outcome.failure, outcome.loss, now))
        ending_->request(*judged);
      reason = ending_->reason();
    }

    if (reason)
    {
      if (asked_to_end == Clock::time_point{})
        asked_to_end = now;
      // The robot connection goes first, then the goal's end is reported:
      // a client that sees the end may rely on the robot being released.
      if (follower_done)
        break;
      if (now - asked_to_end > FOLLOWER_STOP_LIMIT)
      {
        ROS_ERROR("The trajectory follower did not let go of the robot within %.1f s; ending the goal all the same",
                  seconds(FOLLOWER_STOP_LIMIT));
        break;
      }
    }
    else
    {
      const GoalMonitor::Report report = monitor->report();
      if (report.samples != fed && now >= next_feedback)
      {
        const GoalMonitor::Sample& s = report.latest;
        feedback.header.stamp = ros::Time::now();
        const ros::Duration t(std::chrono::duration<double>(s.time).count());
        feedback.desired.time_from_start = feedback.actual.time_from_start = feedback.error.time_from_start = t;
        for (size_t k = 0; k < JOINT_COUNT; ++k)
        {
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
    }
    // Woken early by news; at the latest when feedback is due, or a while
    // after it is due without a new packet to report.
    inbox_->waitUntil(next_feedback > now ? std::min(now + WATCH_PERIOD, next_feedback) : now + WATCH_PERIOD);
  }

  StreamTrouble trouble;
  trouble.target_stalled = monitor->report().target_stalled;
  trouble.link_known = follower_.linkHealth(trouble.link);
  end(gh, withStreamTrouble(*reason, trouble), true);
  // Only a program that finished its trajectory is known to have ended; any
  // other end leaves it to its own end or to the stop the follower sent,
  // which a controller out of reach never got.
  if (stop_debt_ && reason->reason != GoalEndReason::Succeeded)
    stop_debt_->owe(!checkFreshness(freshness_, limits_, Clock::now()));
  if (reason->reason == GoalEndReason::Replaced)
    not_before_ = Clock::now() + TAKE_OVER_PAUSE;
}

void ActionServer::releaseMemory(Clock::time_point now)
{
  if (now >= release_memory_until_ || now < release_memory_next_)
    return;
  release_memory_next_ = now + RELEASE_MEMORY_EVERY;
  malloc_trim(0);
}
