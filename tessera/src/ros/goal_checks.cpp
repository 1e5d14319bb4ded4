/*
 * Decides whether a trajectory goal may move the arm, by holding it against the node's limits, the
 * robot's state and the age of its data. The functions keep no state of their own: each gives back
 * nullopt or a refusal whose text carries the offending value or name where there is one. The goal
 * is first read as the client sent it, in the client's joint order, and at the end as translated
 * points in the configured order, together with the path between them. The order of calls matters,
 * since later checks index by names, counts and finite values that earlier ones have established.
 */
#include "goal_checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "tessera/ros/action_server.h"
#include "texts.h"
#include "tessera/ur/factory.h"
#include "trajectory_path.h"

namespace
{
using Clock = StreamFreshness::Clock;

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

GoalEnd refused(GoalEndReason reason, std::string text)
{
  return GoalEnd{ reason, std::move(text) };
}

// Computed speeds and accelerations meet their limit within rounding: a
// cubic that ends at a declared velocity equal to the limit evaluates a few
// units in the last place above it.
constexpr double LIMIT_RELATIVE_TOLERANCE = 1e-9;

// The slack is relative, so a limit of 2.0 lets 2.000000002 through, while a limit of 0 leaves no
// slack at all. A NaN compares false and so counts as over the limit.
bool within(double value, double limit)
{
  return value <= limit * (1.0 + LIMIT_RELATIVE_TOLERANCE);
}

// A joint's parameter as users set it.
std::string jointParameter(const std::string& joint, const char* field)
{
  return "joint_limits/" + joint + "/" + field;
}

// The speed limit of joint `j` and the parameter that sets it.
std::string speedLimitName(const TrajectoryLimits& limits, size_t j, const std::string& joint)
{
  // Has to name the limit that limits.speedLimit(j) applies, because the messages print that value
  // right after this name. The joint's own limit is named only when it is the tighter one: 2.0
  // under a max_velocity of 3.0 names the joint's parameter, while 4.0, or a tie at 3.0, names
  // max_velocity.
  const RateLimit& own = limits.velocity_limits.at(j);
  return own.has && own.max < limits.max_velocity ? jointParameter(joint, "max_velocity") : "max_velocity";
}

}  // namespace

GoalCheck checkRobotState(const RobotReadiness& robot)
{
  if (robot.state == RobotState::Running)
    return std::nullopt;
  // The robot runs, out of any stop or error, and waits only for the
  // operator's confirmation: the state it was last delivered is the one
  // before, and would name what is over.
  if (robot.awaiting_enable)
    return refused(GoalEndReason::RobotNotReady,
                   std::string("Robot is not enabled: waiting for corvid/robot_enable (require_activation ") +
                       activationModeName(robot.activation) + ")");
  // These states share one reason, and with it one result code, so the text is the client's only
  // way to tell them apart.
  switch (robot.state)
  {
    case RobotState::Error:
      return refused(GoalEndReason::RobotNotReady, "Robot is not ready, check robot_mode");
    case RobotState::EmergencyStopped:
      return refused(GoalEndReason::RobotNotReady, "Robot is emergency stopped");
    case RobotState::ProtectiveStopped:
      return refused(GoalEndReason::RobotNotReady, "Robot is protective stopped");
    default:
      return refused(GoalEndReason::RobotNotReady, "Undefined state");
  }
}

GoalCheck checkJointNames(const TrajectoryGoal& goal, const std::vector<std::string>& joint_names)
{
  const auto& goal_joints = goal.trajectory.joint_names;
  const std::set<std::string> joint_set(joint_names.begin(), joint_names.end());
  const std::set<std::string> goal_set(goal_joints.begin(), goal_joints.end());
  // The sets alone would hide a repeated name: for joints [a, b] a goal of [a, b, b] gives equal
  // sets, and only the sizes, 3 against 2, show it.
  if (goal_set == joint_set && goal_joints.size() == joint_names.size())
    return std::nullopt;

  // One line, each list in its owner's order: the goal's as it was sent, so
  // that the wrong name is found where the sender put it.
  std::vector<std::string> unknown, missing, repeated;
  // Serves both branches below: an unknown name is listed at its first sight only, a known one
  // counts as repeated from its second. With joints [a, b] and a goal of [a, x, a, x, a], unknown
  // is [x], repeated is [a] (the find stops the third a from listing it again) and missing is [b].
  std::set<std::string> seen;
  for (const auto& name : goal_joints)
  {
    if (!joint_set.count(name))
    {
      if (seen.insert(name).second)
        unknown.push_back(name);
    }
    else if (!seen.insert(name).second && std::find(repeated.begin(), repeated.end(), name) == repeated.end())
      repeated.push_back(name);
  }
  for (const auto& name : joint_names)
    if (!goal_set.count(name))
      missing.push_back(name);

  std::string text = "Invalid joint names for goal: found " + bracketedText(goal_joints) + ", expected each of " +
                     bracketedText(joint_names) + " exactly once, in any order";
  const std::pair<const std::vector<std::string>*, const char*> faults[] = { { &unknown, "not a joint of this arm" },
                                                                             { &missing, "missing" },
                                                                             { &repeated, "named more than once" } };
  // As long as the configured names are distinct, at least one list has entries here: differing
  // sets leave a name unknown or missing, and equal sets of different sizes mean a repeat.
  for (const auto& [names, what] : faults)
    if (!names->empty())
      text += std::string("; ") + what + ": " + joinedText(*names);
  return refused(GoalEndReason::InvalidJoints, text);
}

GoalCheck checkPoints(const TrajectoryGoal& goal, size_t joint_count, const TrajectoryLimits& limits)
{
  const auto& points = goal.trajectory.points;
  // A trajectory without points is refused with no text, so the client gets the INVALID_GOAL code
  // alone. The loop below would otherwise let it pass.
  if (points.empty())
    return refused(GoalEndReason::InvalidGoal, "");

  for (size_t i = 0; i < points.size(); ++i)
  {
    const auto& point = points[i];
    // Both counts are settled before any value is read. Later code indexes positions and
    // velocities by joint and relies on it.
    if (point.velocities.size() != joint_count)
      return refused(GoalEndReason::InvalidGoal, "Received a goal with an invalid number of velocities");
    if (point.positions.size() != joint_count)
      return refused(GoalEndReason::InvalidGoal, "Received a goal with an invalid number of positions");
    // Optional, but when given, one per joint: a short array would leave
    // some joint's value to a guess.
    const std::pair<const std::vector<double>*, const char*> optional[] = { { &point.accelerations, "accelerations" },
                                                                            { &point.effort, "efforts" } };
    for (const auto& [values, what] : optional)
      if (!values->empty() && values->size() != joint_count)
        return refused(GoalEndReason::InvalidGoal, std::string("Received a goal with an invalid number of ") + what +
                                                       ": point " + std::to_string(i) + " has " +
                                                       std::to_string(values->size()) + ", allowed: none or " +
                                                       std::to_string(joint_count) + ", one per joint");
    for (double velocity : point.velocities)
    {
      // Has to come before the comparison with the limit: a NaN is not greater than anything, so
      // it would get past that test.
      if (!std::isfinite(velocity))
        return refused(GoalEndReason::InvalidGoal, "Received a goal with infinities or NaNs in velocity");
      // Compared without the rounding slack, since this is the value as declared, not a computed
      // one; exactly max_velocity passes. The joint's own, possibly lower, limit is applied in
      // checkTimesAndRanges.
      if (std::fabs(velocity) > limits.max_velocity)
        return refused(GoalEndReason::InvalidGoal,
                       "Received a goal with velocities that are higher than max_velocity_ " +
                           fixedText(limits.max_velocity, 6));
    }
    for (double position : point.positions)
      if (!std::isfinite(position))
        return refused(GoalEndReason::InvalidGoal, "Received a goal with infinities or NaNs in positions");
  }
  return std::nullopt;
}

GoalCheck checkTimesAndRanges(const TrajectoryGoal& goal, const std::vector<std::string>& joint_names,
                              const TrajectoryLimits& limits)
{
  const auto& names = goal.trajectory.joint_names;
  const auto& points = goal.trajectory.points;
  std::chrono::microseconds previous{ 0 };
  for (size_t i = 0; i < points.size(); ++i)
  {
    const auto& point = points[i];
    const std::string at = "point " + std::to_string(i);
    for (size_t g = 0; g < point.accelerations.size(); ++g)
    {
      // Accelerations are optional, so an empty array simply skips this loop. The joint is named
      // from the goal's own list, as the values stand in that order.
      if (!std::isfinite(point.accelerations[g]))
        return refused(GoalEndReason::InvalidGoal,
                       "Received a goal with infinities or NaNs in accelerations: " + at + ", " +
                           (g < names.size() ? "joint " + names[g] : "value " + std::to_string(g)) + " is " +
                           streamText(point.accelerations[g]));
    }
    // Everything below works on the converted time. Points at 0.5000001 s and 0.5000004 s differ
    // for the client but come out equal in microseconds, and are refused; a segment of zero length
    // would otherwise reach the divisions by time that a path between points needs.
    const std::chrono::microseconds t = convert(point.time_from_start);
    // Zero is allowed, but in effect for the first point only, since each later one must lie after
    // its predecessor. Whether the arm is close enough to such a point is left to checkStart.
    if (t.count() < 0)
      return refused(GoalEndReason::InvalidGoal, "Received a goal with a negative time_from_start: " + at + " at " +
                                                     fixedText(point.time_from_start.toSec(), 6) + " s");
    // Compared as the followers use them, in whole microseconds.
    if (i > 0 && t <= previous)
      return refused(GoalEndReason::InvalidGoal, "Received a goal whose times do not increase: " + at + " at " +
                                                     fixedText(t.count() / 1e6, 6) + " s is not after point " +
                                                     std::to_string(i - 1) + " at " +
                                                     fixedText(previous.count() / 1e6, 6) + " s");
    previous = t;
    for (size_t g = 0; g < names.size() && g < point.positions.size(); ++g)
    {
      // The goal may list its joints in any order, while the limits are kept in the configured
      // one. With joints [a, b, c] and a goal of [c, a, b], g = 0 gives j = 2. A name that is not
      // found would give an index past the end, which at() answers with an exception;
      // checkJointNames has ruled that out.
      const size_t j = static_cast<size_t>(std::find(joint_names.begin(), joint_names.end(), names[g]) -
                                           joint_names.begin());
      const JointRange& range = limits.ranges.at(j);
      const double q = point.positions[g];
      // Both ends of the range are allowed and no slack is given. A NaN would pass both
      // comparisons, so this relies on checkPoints having refused it.
      if (q < range.min || q > range.max)
        return refused(GoalEndReason::InvalidGoal, "Received a goal with a position outside the range of joint " +
                                                       names[g] + ": " + at + " at " + streamText(q) +
                                                       " rad, allowed [" + fixedText(range.min, 6) + ", " +
                                                       fixedText(range.max, 6) + "] rad (" +
                                                       jointParameter(names[g], "min_position") + ", max_position)");
      const double speed = g < point.velocities.size() ? std::fabs(point.velocities[g]) : 0.0;
      if (!within(speed, limits.speedLimit(j)))
        return refused(GoalEndReason::InvalidGoal,
                       "Received a goal with a velocity of " + streamText(point.velocities[g]) + " rad/s for joint " +
                           names[g] + " at " + at + ", faster than " + speedLimitName(limits, j, names[g]) + " " +
                           fixedText(limits.speedLimit(j), 6));
    }
  }
  return std::nullopt;
}

GoalCheck checkTolerances(const TrajectoryGoal& goal, const std::vector<std::string>& joint_names,
                          const TrajectoryLimits& limits)
{
  // One check for both lists, with `kind` telling them apart in the text. An empty list passes.
  auto check = [&](const std::vector<control_msgs::JointTolerance>& tolerances, const char* kind) -> GoalCheck {
    for (const auto& t : tolerances)
    {
      const std::string which = std::string(kind) + " for joint '" + t.name + "'";
      if (std::find(joint_names.begin(), joint_names.end(), t.name) == joint_names.end())
        return refused(GoalEndReason::InvalidGoal,
                       "Received a goal with a " + which + ", which is not one of the configured joints");
      // Negative values are let through; only infinities and NaNs are stopped. A NaN acceleration
      // would otherwise slip past the comparison with 0 below.
      for (double value : { t.position, t.velocity, t.acceleration })
        if (!std::isfinite(value))
          return refused(GoalEndReason::InvalidGoal,
                         "Received a goal with infinities or NaNs in its " + which + ": " + streamText(value));
      // The realtime stream carries no actual accelerations.
      if (t.acceleration > 0.0)
        return refused(GoalEndReason::InvalidGoal, "Received a goal with an acceleration tolerance in its " + which +
                                                       " (" + streamText(t.acceleration) +
                                                       "), which cannot be checked: use 0 or -1");
    }
    return std::nullopt;
  };
  if (auto refusal = check(goal.path_tolerance, "path_tolerance"))
    return refusal;
  if (auto refusal = check(goal.goal_tolerance, "goal_tolerance"))
    return refusal;
  // Zero is not refused: it stands for the node's own tolerance, which the text quotes.
  if (goal.goal_time_tolerance.toSec() < 0.0)
    return refused(GoalEndReason::InvalidGoal, "Received a goal with a negative goal_time_tolerance: " +
                                                   fixedText(goal.goal_time_tolerance.toSec(), 6) +
                                                   " s; allowed: 0 (the node's " +
                                                   fixedText(limits.goal_time_tolerance, 3) + " s) or more");
  return std::nullopt;
}

GoalCheck checkFreshness(const StreamFreshness& freshness, const TrajectoryLimits& limits, Clock::time_point now)
{
  struct Check
  {
    StreamFreshness::Stream stream;
    Clock::duration limit;
    const char* what;
  };
  // The realtime limit is a setting in seconds and needs the cast to the clock's ticks; the state
  // stream's limit is derived from its message rate. The realtime stream is looked at first, so it
  // is the one named when both are stale.
  const Check checks[] = {
    { StreamFreshness::Stream::Realtime,
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.realtime_max_age)),
      "realtime packet" },
    { StreamFreshness::Stream::State, staleAfter(STATE_MESSAGES_PER_SECOND), "robot mode data of the state stream" },
  };
  for (const Check& c : checks)
  {
    Clock::duration age;
    // A stream that has delivered nothing has no age to compare, and is refused as stale with a
    // text of its own.
    if (!freshness.age(c.stream, age, now))
      return refused(GoalEndReason::Stale, std::string("Robot state is stale: no ") + c.what + " has arrived yet");
    // An age equal to the limit still passes. Both streams are measured against the same `now`
    // from the caller, so time spent in between does not count against the second.
    if (age > c.limit)
      return refused(GoalEndReason::Stale, std::string("Robot state is stale: the latest ") + c.what + " is " +
                                               fixedText(seconds(age), 3) + " s old (limit " +
                                               fixedText(seconds(c.limit), 3) + " s)");
  }
  return std::nullopt;
}

// Works on the translated points, whose values stand in the order of joint_names, and looks first
// at the jump to the first point, then at each segment. With from_arm the first translated point
// is the arm's own position, so there is no jump to check, but one more segment.
GoalCheck checkStart(const TranslatedGoal& goal, const std::vector<std::string>& joint_names,
                     const TrajectoryLimits& limits, double time_scale, bool replacing)
{
  const std::vector<TrajectoryPoint>& points = goal.points;
  if (!goal.from_arm)
  {
    // A point at time 0 is commanded at once.
    for (size_t j = 0; j < goal.arm.size(); ++j)
    {
      const double off = points.front().positions[j] - goal.arm[j];
      // Written as a negated "within" so that a NaN difference is refused too; `off > tolerance`
      // would let it through. A difference of exactly the tolerance passes.
      if (!(std::fabs(off) <= limits.start_tolerance))
        return refused(GoalEndReason::InvalidGoal,
                       "Received a goal whose first point, at time 0, is " + streamText(off) + " rad from joint " +
                           joint_names[j] +
                           (replacing ? "'s desired position in the running trajectory at its start" :
                                        "'s current position") +
                           " (start tolerance " + streamText(limits.start_tolerance) +
                           " rad): give the first point a later time");
    }
  }
  // What the follower will command, not only what the points declare.
  for (size_t i = 1; i < points.size(); ++i)
  {
    const TrajectoryPoint& p0 = points[i - 1];
    const TrajectoryPoint& p1 = points[i];
    // Microseconds to seconds. Between two of the client's points T is above zero, because
    // checkTimesAndRanges demanded increasing times.
    const double T = (p1.time_from_start - p0.time_from_start).count() / 1e6;
    // Named as the client numbers its points.
    const std::string from = goal.from_arm ?
                                 (i == 1 ? std::string("the current position") : "point " + std::to_string(i - 2)) :
                                 "point " + std::to_string(i - 1);
    // With from_arm index 0 is the arm, which the client never sent, so its numbers lag the index
    // by one: i = 1 reads "between the current position and point 0", i = 3 "between point 1 and
    // point 2". Without it, i = 3 reads "between point 2 and point 3".
    const std::string between = " between " + from + " and point " + std::to_string(goal.from_arm ? i - 1 : i);
    for (size_t j = 0; j < p0.positions.size(); ++j)
    {
      const std::string& joint = joint_names[j];
      const double q0 = p0.positions[j];
      const double q1 = p1.positions[j];
      const double v0 = p0.velocities[j];
      const double v1 = p1.velocities[j];

      // Declared velocities do not bound the speed in between: a cubic from rest to rest over 1
      // rad in 1 s peaks at 1.5 rad/s, though both ends declare 0. Running the path at time_scale
      // multiplies its speeds by that factor, so at 0.5 the same segment peaks at 0.75 rad/s.
      const double peak = trajectory_path::peakSpeed(T, q0, q1, v0, v1) * time_scale;
      if (!within(peak, limits.speedLimit(j)))
        return refused(GoalEndReason::InvalidGoal, "Received a goal whose path moves joint " + joint + " at up to " +
                                                       streamText(peak) + " rad/s" + between + ", faster than " +
                                                       speedLimitName(limits, j, joint) + " " +
                                                       fixedText(limits.speedLimit(j), 6));

      const RateLimit& acceleration = limits.acceleration_limits[j];
      // Acceleration goes with the square of the time scale: at 0.5, a peak of 6 rad/s^2 becomes
      // 1.5. Unlike speed, it is held to a limit only for joints that have one of their own.
      const double hardest = trajectory_path::peakAcceleration(T, q0, q1, v0, v1) * time_scale * time_scale;
      if (acceleration.has && !within(hardest, acceleration.max))
        return refused(GoalEndReason::InvalidGoal, "Received a goal whose path accelerates joint " + joint +
                                                       " at up to " + streamText(hardest) + " rad/s^2" + between +
                                                       ", harder than " + jointParameter(joint, "max_acceleration") +
                                                       " " + fixedText(acceleration.max, 6));

      // The arm may start outside its range (the limits were narrowed, or
      // it was moved by hand): the way back in goes no further out.
      const JointRange& range = limits.ranges[j];
      // Only the segment that leaves the arm gets the wider bounds. With a range of [-1, 1] and
      // the arm at 1.2, that segment may reach 1.2 but not 1.3, and every later one is held to 1
      // again.
      const bool from_arm = goal.from_arm && i == 1;
      const double low = from_arm ? std::min(range.min, q0) : range.min;
      const double high = from_arm ? std::max(range.max, q0) : range.max;
      // Points inside the range are not enough, as the curve can swing past them when it arrives
      // or leaves with speed. The time scale plays no part here: it changes how fast the path is
      // run, not where it goes.
      const trajectory_path::Span span = trajectory_path::positionSpan(T, q0, q1, v0, v1);
      // The text quotes the configured range, even where the arm's own position has widened the
      // bound that was applied. If both sides are exceeded, the low one is reported.
      if (span.low < low || span.high > high)
        return refused(GoalEndReason::InvalidGoal, "Received a goal whose path takes joint " + joint + " to " +
                                                       streamText(span.low < low ? span.low : span.high) + " rad" +
                                                       between + ", outside [" + fixedText(range.min, 6) + ", " +
                                                       fixedText(range.max, 6) + "] rad (" +
                                                       jointParameter(joint, "min_position") + ", max_position)");
    }
  }
  return std::nullopt;
}
