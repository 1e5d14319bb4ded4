#include "tessera/ros/action_server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include <actionlib_msgs/GoalStatus.h>

namespace
{
using actionlib_msgs::GoalStatus;
constexpr size_t JOINT_COUNT = 6;

// Every name followed by ", ", in the container's order.
template <typename Names>
std::string listed(const Names& names)
{
  std::string out;
  for (const auto& n : names)
    out += n + ", ";
  return out;
}

bool isRunningGoal(ActionServer::Goal& gh)
{
  if (gh == ActionServer::Goal())
    return false;
  auto status = gh.getGoalStatus().status;
  return status == GoalStatus::ACTIVE || status == GoalStatus::PREEMPTING;
}

bool isPendingOrRunning(ActionServer::Goal& gh)
{
  auto status = gh.getGoalStatus().status;
  return status == GoalStatus::PENDING || status == GoalStatus::ACTIVE || status == GoalStatus::RECALLING ||
         status == GoalStatus::PREEMPTING;
}

// Ends a goal that has not ended yet: aborted when it runs, rejected when it
// has not begun. A goal that has ended keeps its result.
void endGoal(ActionServer::Goal& gh, ActionServer::Result& res)
{
  if (gh == ActionServer::Goal())
    return;
  auto status = gh.getGoalStatus().status;
  if (status == GoalStatus::ACTIVE || status == GoalStatus::PREEMPTING)
    gh.setAborted(res, res.error_string);
  else if (status == GoalStatus::PENDING || status == GoalStatus::RECALLING)
    gh.setRejected(res, res.error_string);
}
}  // namespace

std::chrono::microseconds convert(const ros::Duration& dur)
{
  const int64_t ns = static_cast<int64_t>(dur.sec) * 1000000000LL + dur.nsec;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ns));
}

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
                           double max_velocity)
  // The names are checked before anything else is built.
  : ActionServer(follower, checkedOrExit(joint_names), max_velocity)
{
}

ActionServer::ActionServer(ActionTrajectoryFollowerInterface& follower, CheckedJointNames joint_names,
                           double max_velocity)
  : nh_()
  , as_(nh_, "follow_joint_trajectory", [this](Goal gh) { queue(Request{ false, gh }); },
        [this](Goal gh) { queue(Request{ true, gh }); }, false)
  , joint_names_(joint_names.names)
  , joint_set_(joint_names.names.begin(), joint_names.names.end())
  , max_velocity_(max_velocity)
  , interrupt_traj_(false)
  , has_goal_(false)
  , running_(false)
  , follower_(follower)
  , state_(RobotState::Error)
{
}

ActionServer::~ActionServer()
{
  {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    serving_ = false;
  }
  requests_cv_.notify_all();
  running_ = false;
  interrupt_traj_ = true;
  tj_cv_.notify_all();
  // The request thread may wait for the running goal's end, which the
  // trajectory thread brings about; it goes first.
  if (request_thread_.joinable())
    request_thread_.join();
  if (tj_thread_.joinable())
    tj_thread_.join();
}

void ActionServer::start()
{
  if (running_)
    return;
  ROS_INFO("Starting ActionServer");
  running_ = true;
  tj_thread_ = std::thread(&ActionServer::trajectoryThread, this);
  request_thread_ = std::thread(&ActionServer::requestThread, this);
  as_.start();
}

void ActionServer::queue(Request request)
{
  {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    requests_.push_back(std::move(request));
  }
  requests_cv_.notify_one();
}

void ActionServer::requestThread()
{
  while (true)
  {
    Request next;
    std::vector<Goal> later_goals;
    {
      std::unique_lock<std::mutex> lock(requests_mutex_);
      requests_cv_.wait(lock, [this] { return !serving_ || !requests_.empty(); });
      if (!serving_)
        return;
      next = requests_.front();
      requests_.pop_front();
      if (!next.cancel)
        for (const Request& r : requests_)
          if (!r.cancel)
            later_goals.push_back(r.gh);
    }
    // Goal handles take actionlib's own lock: the queue's lock is never held
    // around them, so the two are never taken in both orders.
    if (next.cancel)
      onCancel(next.gh);
    else
      onGoal(next.gh, std::any_of(later_goals.begin(), later_goals.end(), [this](Goal& g) { return wouldRun(g); }));
  }
}

bool ActionServer::wouldRun(Goal& gh)
{
  // The robot's state is judged when the goal's turn comes.
  Result scratch;
  return gh.getGoalStatus().status == GoalStatus::PENDING && validateJoints(gh, scratch) &&
         validateTrajectory(gh, scratch);
}

bool ActionServer::updateState(RTShared& data)
{
  std::lock_guard<std::mutex> lock(actual_mutex_);
  q_actual_ = data.q_actual;
  qd_actual_ = data.qd_actual;
  return true;
}

bool ActionServer::consume(RTState_V1_6__7& state)
{
  return updateState(state);
}
bool ActionServer::consume(RTState_V1_8& state)
{
  return updateState(state);
}
bool ActionServer::consume(RTState_V3_0__1& state)
{
  return updateState(state);
}
bool ActionServer::consume(RTState_V3_2__3& state)
{
  return updateState(state);
}
bool ActionServer::consume(RTState_V3_5__5_1& state)
{
  return updateState(state);
}

void ActionServer::onRobotStateChange(RobotState state)
{
  state_ = state;
  if (state == RobotState::Running)
    return;
  if (interrupt_traj_ || !has_goal_)
    return;

  std::unique_lock<std::mutex> lock(tj_mutex_, std::try_to_lock);
  if (lock.owns_lock())
    return;  // handed over but not yet begun: the trajectory thread sees the state

  Goal interrupted;
  {
    std::lock_guard<std::mutex> gh_lock(gh_mutex_);
    interrupted = curr_gh_;
  }
  interrupt_traj_ = true;
  lock.lock();
  // Only a goal that actually ran; one still pending is ended by the
  // trajectory thread, which checks the state before it begins.
  if (isRunningGoal(interrupted))
  {
    Result res;
    res.error_code = -100;
    res.error_string = "Robot safety stop";
    interrupted.setAborted(res, res.error_string);
  }
}

void ActionServer::onGoal(Goal gh, bool superseded)
{
  Result res;
  res.error_code = -100;

  ROS_INFO("Received new goal");

  bool handed_over = validate(gh, res);
  if (handed_over && superseded)
  {
    // A newer goal would end this one as soon as it began.
    res.error_string = "Received another trajectory";
    handed_over = false;
  }
  if (!handed_over || !try_execute(gh, res))
  {
    ROS_WARN("Goal error: %s", res.error_string.c_str());
    gh.setRejected(res, res.error_string);
  }
}

void ActionServer::onCancel(Goal gh)
{
  // Refused or superseded while the cancel waited in the queue: whatever
  // runs now is another goal, which this cancel must not interrupt.
  if (!isPendingOrRunning(gh))
    return;
  interrupt_traj_ = true;
  std::lock_guard<std::mutex> lock(tj_mutex_);
  Result res;
  res.error_code = -100;
  res.error_string = "Goal cancelled by client";
  // The goal may have ended meanwhile; a finished goal keeps its result.
  if (isPendingOrRunning(gh))
    gh.setCanceled(res);
}

bool ActionServer::validate(Goal& gh, Result& res)
{
  return validateState(gh, res) && validateJoints(gh, res) && validateTrajectory(gh, res);
}

bool ActionServer::validateState(Goal&, Result& res)
{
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

  res.error_code = -2;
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
  res.error_code = -1;
  const auto& points = gh.getGoal()->trajectory.points;
  if (points.empty())
    return false;

  for (const auto& point : points)
  {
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
      if (!std::isfinite(velocity))
      {
        res.error_string = "Received a goal with infinities or NaNs in velocity";
        return false;
      }
      if (std::fabs(velocity) > max_velocity_)
      {
        std::ostringstream out;
        out << "Received a goal with velocities that are higher than max_velocity_ " << std::fixed
            << std::setprecision(6) << max_velocity_;
        res.error_string = out.str();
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

bool ActionServer::try_execute(Goal& gh, Result& res)
{
  if (!running_)
  {
    res.error_string = "Internal error";
    return false;
  }

  std::unique_lock<std::mutex> lock(tj_mutex_, std::try_to_lock);
  Goal previous;
  {
    std::lock_guard<std::mutex> gh_lock(gh_mutex_);
    previous = curr_gh_;
  }
  if (!lock.owns_lock())
  {
    // A goal is executing: interrupt it, end it, and wait until it stopped.
    // Only a goal that runs is ended before the wait. One that is still
    // pending is being taken by the trajectory thread right now (it holds
    // the mutex): rejecting it here would race with its acceptance, and the
    // robot would move for a goal its client was told was rejected. It runs
    // interrupted instead and is ended after the wait.
    interrupt_traj_ = true;
    res.error_string = "Received another trajectory";
    if (isRunningGoal(previous))
      previous.setAborted(res, res.error_string);
    lock.lock();
    endGoal(previous, res);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  else if (has_goal_)
  {
    // Handed over, but the trajectory thread has not begun it: this goal
    // takes its place, and the other must not wait forever.
    Result superseded;
    superseded.error_code = -1;
    superseded.error_string = "Received another trajectory";
    endGoal(previous, superseded);
  }

  {
    std::lock_guard<std::mutex> gh_lock(gh_mutex_);
    curr_gh_ = gh;
  }
  interrupt_traj_ = false;
  has_goal_ = true;
  lock.unlock();
  tj_cv_.notify_one();
  return true;
}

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

void ActionServer::trajectoryThread()
{
  ROS_INFO("Trajectory thread started");

  while (running_)
  {
    std::unique_lock<std::mutex> lock(tj_mutex_);
    if (!tj_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_ || has_goal_; }) ||
        !running_)
      continue;

    Goal gh;
    {
      std::lock_guard<std::mutex> gh_lock(gh_mutex_);
      gh = curr_gh_;
    }

    // Ended while it waited for this thread: cancelled by its client.
    if (gh.getGoalStatus().status != GoalStatus::PENDING)
    {
      ROS_INFO("Trajectory cancelled before it started");
      has_goal_ = false;
      continue;
    }
    // The robot stopped after the goal was checked but before it began.
    if (state_ != RobotState::Running)
    {
      ROS_WARN("Robot stopped before the trajectory began");
      gh.setAccepted();
      Result res;
      res.error_code = -100;
      res.error_string = "Robot safety stop";
      gh.setAborted(res, res.error_string);
      has_goal_ = false;
      continue;
    }

    ROS_INFO("Trajectory received and accepted");
    gh.setAccepted();

    const auto goal = gh.getGoal();
    const auto& points = goal->trajectory.points;
    std::vector<TrajectoryPoint> trajectory;
    trajectory.reserve(points.size() + 1);
    const std::vector<size_t> mapping = reorderMap(goal->trajectory.joint_names);

    ROS_INFO("Translating trajectory");

    if (convert(points.front().time_from_start) > std::chrono::microseconds(0))
    {
      ROS_INFO("Trajectory without t0 recieved, inserting t0 at currrent position");
      std::lock_guard<std::mutex> actual_lock(actual_mutex_);
      trajectory.emplace_back(q_actual_, qd_actual_, std::chrono::microseconds(0));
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

    ROS_INFO("Executing trajectory with %zu points and duration of %4.3fs", trajectory.size(),
             trajectory.back().time_from_start.count() / 1e6);

    Result res;
    res.error_code = 0;
    ROS_INFO("Attempting to start follower %p", static_cast<void*>(&follower_));
    if (follower_.start(interrupt_traj_))
    {
      const bool executed = follower_.execute(trajectory, interrupt_traj_);
      // The robot connection goes first, then the goal's end is reported:
      // a client that sees the end may rely on the robot being released.
      follower_.stop();
      if (!executed)
      {
        ROS_INFO("Trajectory failed");
        res.error_code = -100;
        res.error_string = "Connection to robot was lost";
        gh.setAborted(res, res.error_string);
      }
      else if (!interrupt_traj_)
      {
        ROS_INFO("Trajectory executed successfully");
        gh.setSucceeded(res);
      }
      else
      {
        // Whoever interrupted reports the end, after this thread lets go of the mutex.
        ROS_INFO("Trajectory interrupted");
      }
    }
    else if (interrupt_traj_)
    {
      // Interrupted while the robot program was on its way: as after an
      // interrupted execution, whoever interrupted reports the end.
      ROS_INFO("Trajectory interrupted");
    }
    else
    {
      ROS_ERROR("Failed to start trajectory follower!");
      res.error_code = -100;
      res.error_string = "Robot connection could not be established";
      gh.setAborted(res, res.error_string);
    }

    has_goal_ = false;
  }
}
