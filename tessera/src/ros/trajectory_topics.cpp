/*
 * Offers a trajectory action as a plain topic, and publishes and serves the tracking state that
 * source_ supplies. command turns each message into a goal, and commandDone later sorts its
 * outcome and logs a failure once per cause. publishState asks source_ for the present, queryState
 * for the requested time. start must run before a command can be sent, since it creates the
 * client.
 */
#include "trajectory_topics.h"

#include <cctype>

#include <control_msgs/JointTrajectoryControllerState.h>

#include "goal_end.h"

// Before C++17 these definitions are needed when a member is used by reference; from C++17 on they
// are redundant.
constexpr double TrajectoryTopics::DEFAULT_STATE_PUBLISH_RATE;
constexpr const char* TrajectoryTopics::NAMESPACE;

namespace
{
// A refusal's cause: its text without the numbers that differ from one
// message of a stream to the next.
std::string causeOf(int32_t code, const std::string& text)
{
  // The code keeps equal texts with different codes apart. Code -1 with "Point 12 is late" gives
  // "-1 Point ", and so does the same text about point 13.
  std::string cause = std::to_string(code) + " ";
  for (char c : text)
  {
    // isdigit is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    if (std::isdigit(static_cast<unsigned char>(c)))
      break;
    cause += c;
  }
  return cause;
}
}  // namespace

TrajectoryTopics::TrajectoryTopics(Source source, const std::vector<std::string>& joint_names,
                                   double state_publish_rate, const std::string& action)
  : source_(std::move(source)), joint_names_(joint_names), rate_(state_publish_rate), action_(action)
{
}

void TrajectoryTopics::start()
{
  state_pub_ = nh_.advertise<control_msgs::JointTrajectoryControllerState>(std::string(NAMESPACE) + "state", 1);
  query_srv_ = nh_.advertiseService(std::string(NAMESPACE) + "query_state", &TrajectoryTopics::queryState, this);
  command_sub_ = nh_.subscribe(std::string(NAMESPACE) + "command", 1, &TrajectoryTopics::command, this,
                               ros::TransportHints().tcpNoDelay());
  client_ = std::make_unique<Client>(nh_, action_, true);
  // A rate of 50 gives a period of 0.02 s. Zero or less creates no timer, so nothing is published
  // periodically and there is no division by zero.
  if (rate_ > 0.0)
    timer_ = nh_.createTimer(ros::Duration(1.0 / rate_), &TrajectoryTopics::publishState, this);
}

void TrajectoryTopics::shutdown()
{
  timer_.stop();
  // The subscription ends before the client goes, because command sends through client_.
  command_sub_.shutdown();
  query_srv_.shutdown();
  state_pub_.shutdown();
  client_.reset();
}

void TrajectoryTopics::publishState(const ros::TimerEvent&)
{
  const TrackingState s = source_(Clock::now());
  control_msgs::JointTrajectoryControllerState msg;
  msg.header.stamp = ros::Time::now();
  msg.joint_names = joint_names_;
  const size_t n = joint_names_.size();
  for (auto* point : { &msg.desired, &msg.actual, &msg.error })
  {
    point->positions.resize(n);
    point->velocities.resize(n);
  }
  // Names beyond the arrays' six entries keep the zeros that resize gave them.
  for (size_t j = 0; j < n && j < s.desired_positions.size(); ++j)
  {
    msg.desired.positions[j] = s.desired_positions[j];
    msg.desired.velocities[j] = s.desired_velocities[j];
    msg.actual.positions[j] = s.actual_positions[j];
    msg.actual.velocities[j] = s.actual_velocities[j];
    msg.error.positions[j] = s.desired_positions[j] - s.actual_positions[j];
    msg.error.velocities[j] = s.desired_velocities[j] - s.actual_velocities[j];
  }
  state_pub_.publish(msg);
}

bool TrajectoryTopics::queryState(control_msgs::QueryTrajectoryState::Request& req,
                                  control_msgs::QueryTrajectoryState::Response& res)
{
  const Clock::time_point now = Clock::now();
  // A zero time means now. The request is in ROS time but source_ takes steady time, so only the
  // difference is carried over: a stamp 0.5 s ahead asks for now + 0.5 s, and a past one gives a
  // negative offset.
  const ros::Duration ahead = req.time.isZero() ? ros::Duration(0) : req.time - ros::Time::now();
  const TrackingState s = source_(
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead.toSec())));
  const size_t n = joint_names_.size();
  res.name = joint_names_;
  res.position.assign(s.desired_positions.begin(), s.desired_positions.begin() + n);
  res.velocity.assign(s.desired_velocities.begin(), s.desired_velocities.begin() + n);
  // TrackingState carries no accelerations, so zeros are returned.
  res.acceleration.assign(n, 0.0);
  return true;
}

void TrajectoryTopics::command(const trajectory_msgs::JointTrajectoryConstPtr& trajectory)
{
  // Only the trajectory is filled in; the goal's tolerance lists stay empty and its time tolerance
  // zero.
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory = *trajectory;
  // Sent without waiting for the server: one that is not up yet never
  // answers, and the next message is sent as well.
  client_->sendGoal(goal, [this](const actionlib::SimpleClientGoalState& state,
                                 const control_msgs::FollowJointTrajectoryResultConstPtr& result) {
    commandDone(state, result);
  });
}

void TrajectoryTopics::commandDone(const actionlib::SimpleClientGoalState& state,
                                   const control_msgs::FollowJointTrajectoryResultConstPtr& result)
{
  using S = actionlib::SimpleClientGoalState;
  // Replaced by the next message, running or still waiting: what a stream
  // is for (the server says once that it superseded waiting goals).
  if (state == S::SUCCEEDED || state == S::PREEMPTED || state == S::RECALLED || !result ||
      result->error_string == rowOf(GoalEndReason::Replaced).text)
    return;
  // The result is not null from here on, as the test above returned otherwise.
  const std::string cause = causeOf(result->error_code, result->error_string);
  {
    // Results arrive on the client's own thread, so the set has its own lock, released before the
    // warning is written.
    std::lock_guard<std::mutex> lock(logged_mutex_);
    // insert reports false for a cause already in the set, so looking up and remembering are one
    // step.
    if (!logged_.insert(cause).second)
      return;
  }
  // The full text is printed, with the numbers of the first message that failed this way.
  ROS_WARN("Trajectory on %scommand %s (%d): %s; later ones for the same cause are not logged", NAMESPACE,
           state == S::REJECTED ? "refused" : "aborted", result->error_code, result->error_string.c_str());
}
