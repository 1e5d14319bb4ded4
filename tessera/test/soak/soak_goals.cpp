/*
 * Makes random joint trajectories for a soak and judges how each goal ended. GoalMaker draws a
 * movement around the home pose, or spoils one on purpose, from a random generator it shares with
 * its owner. A finished goal goes to OutcomeTally::add, which asks expectedEnd whether the table
 * of known ends has a row for that kind, state, code and text, then counts it under its first
 * line. Positions cross between message order and controller order by joint name, with JOINT_NAMES
 * giving the index of each joint in a Joints array.
 */
#include "soak_goals.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <numeric>

namespace tessera_soak
{
// The order is part of the contract: index j here is index j of every Joints array, so reordering
// the names would pair positions with the wrong joints.
const std::vector<std::string> JOINT_NAMES = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                               "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

namespace
{
// How far from home a movement may go on each joint, and its shortest and
// longest duration: at most 2 rad/s, well below the node's velocity limit.
constexpr double REACH = 0.5;     // rad
constexpr double SHORTEST = 0.5;  // s
constexpr double LONGEST = 3.0;   // s

struct KnownEnd
{
  std::vector<GoalKind> kinds;  // empty: any kind
  const char* state;
  int code;
  const char* text;
  bool text_is_prefix;
};

const std::vector<GoalKind> MOVING = { GoalKind::Movement, GoalKind::Cancelled, GoalKind::Replaced };

// Rows are alternatives and one match suffices, so their order carries no meaning. A new row
// widens what the soak accepts, so keep its kinds and text as narrow as the end allows.
const std::vector<KnownEnd>& knownEnds()
{
  static const std::vector<KnownEnd> ends = {
    { {}, "REJECTED", -100, "Robot is emergency stopped", false },
    { {}, "REJECTED", -100, "Robot is protective stopped", false },
    { {}, "REJECTED", -100, "Robot is not ready, check robot_mode", false },
    // A port away, or its data late: goals wait for fresh data.
    { {}, "REJECTED", -100, "Robot state is stale: ", true },
    { MOVING, "ABORTED", -100, "Robot state is stale: ", true },
    // A goal from where joint_states said the arm was, while it still
    // coasted after a brake.
    { MOVING, "REJECTED", -1, "Received a goal whose first point, at time 0, is ", true },
    { MOVING, "SUCCEEDED", 0, "", false },
    // Arrived, after a stream that stalled or a link that resent.
    { MOVING, "SUCCEEDED", 0, "Trajectory executed through a degraded stream: ", true },
    { MOVING, "ABORTED", -100, "Robot safety stop: ", true },
    { MOVING, "ABORTED", -100, "Robot connection could not be established", false },
    // Then how, and what the stream went through.
    { MOVING, "ABORTED", -100, "Connection to robot was lost", true },
    { MOVING, "ABORTED", -100, "The robot program ended after ", true },
    { { GoalKind::Cancelled }, "PREEMPTED", -100, "Goal cancelled by client", false },
    { { GoalKind::Cancelled }, "RECALLED", -100, "Goal cancelled by client", false },
    { { GoalKind::Replaced }, "PREEMPTED", -1, "Received another trajectory", false },
    { { GoalKind::Replaced }, "REJECTED", -1, "Received another trajectory", false },
    { { GoalKind::BadJointNames }, "REJECTED", -2, "Invalid joint names for goal: ", true },
    { { GoalKind::NonFinite }, "REJECTED", -1, "Received a goal with infinities or NaNs in positions", false },
  };
  return ends;
}

bool matches(const KnownEnd& known, GoalKind kind, const GoalEnd& end)
{
  if (!known.kinds.empty() && std::find(known.kinds.begin(), known.kinds.end(), kind) == known.kinds.end())
    return false;
  if (end.state != known.state || end.code != known.code)
    return false;
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test; such rows leave room for details that vary after the fixed words.
  return known.text_is_prefix ? end.text.rfind(known.text, 0) == 0 : end.text == known.text;
}
}  // namespace

const char* kindName(GoalKind kind)
{
  // Without a default label, compilers can warn when a new GoalKind has no name here.
  switch (kind)
  {
    case GoalKind::Movement:
      return "movement";
    case GoalKind::Cancelled:
      return "cancelled";
    case GoalKind::Replaced:
      return "replaced";
    case GoalKind::BadJointNames:
      return "bad names";
    case GoalKind::NonFinite:
      return "NaN";
  }
  return "?";
}

// The kind matters as much as the text: PREEMPTED, -100, "Goal cancelled by client" is accepted
// for Cancelled but has no row for Movement.
bool expectedEnd(GoalKind kind, const GoalEnd& end)
{
  for (const auto& known : knownEnds())
    if (matches(known, kind, end))
      return true;
  return false;
}

// Looks each joint up by name, so the message may list them in any order and name others too. On
// false, `q` may already be partly overwritten; use it only after true.
bool controllerOrder(const sensor_msgs::JointState& msg, Joints& q)
{
  // Names and positions are parallel arrays; equal lengths keep the index found in one valid in
  // the other.
  if (msg.name.size() != msg.position.size())
    return false;
  for (size_t j = 0; j < q.size(); ++j)
  {
    auto at = std::find(msg.name.begin(), msg.name.end(), JOINT_NAMES[j]);
    if (at == msg.name.end())
      return false;
    q[j] = msg.position[static_cast<size_t>(at - msg.name.begin())];
  }
  return true;
}

// The generator is held by reference and must outlive this object; each goal made advances it, so
// the order of calls shapes a seeded run.
GoalMaker::GoalMaker(std::mt19937& rng, const Joints& home) : rng_(rng), home_(home)
{
}

double GoalMaker::uniform(double low, double high)
{
  return std::uniform_real_distribution<double>(low, high)(rng_);
}

control_msgs::FollowJointTrajectoryGoal GoalMaker::movement(const Joints& from, double& duration)
{
  duration = uniform(SHORTEST, LONGEST);
  Joints to;
  // The target is drawn around home, not around `from`, so a long series of movements cannot drift
  // away.
  for (size_t j = 0; j < to.size(); ++j)
    to[j] = home_[j] + uniform(-REACH, REACH);

  // A shuffled list of joint indices; names, positions and velocities are all filled by walking
  // it, which keeps them aligned.
  std::vector<size_t> order(JOINT_NAMES.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng_);

  control_msgs::FollowJointTrajectoryGoal goal;
  for (size_t j : order)
    goal.trajectory.joint_names.push_back(JOINT_NAMES[j]);

  // Straight through the points at constant speed, at rest at the end.
  const int steps = std::uniform_int_distribution<int>(1, 3)(rng_);
  const bool from_time_zero = std::bernoulli_distribution(0.5)(rng_);
  // With 2 steps over 3 s the points fall at 1.5 and 3 s, plus one at 0 s repeating `from` when it
  // starts at time zero.
  for (int k = from_time_zero ? 0 : 1; k <= steps; ++k)
  {
    const double share = static_cast<double>(k) / steps;
    trajectory_msgs::JointTrajectoryPoint point;
    for (size_t j : order)
    {
      point.positions.push_back(from[j] + share * (to[j] - from[j]));
      // A joint going 0.6 rad in 3 s gets 0.2 rad/s at inner points and zero at both ends.
      point.velocities.push_back(k == 0 || k == steps ? 0.0 : (to[j] - from[j]) / duration);
    }
    point.time_from_start = ros::Duration(share * duration);
    goal.trajectory.points.push_back(point);
  }
  return goal;
}

control_msgs::FollowJointTrajectoryGoal GoalMaker::spoilt(GoalKind kind, const Joints& from)
{
  double duration = 0.0;
  auto goal = movement(from, duration);
  auto& points = goal.trajectory.points;
  // Just one entry is spoilt, leaving the rest of the goal well formed. The joint hit varies,
  // because movement() shuffled the order. Other kinds come back unspoilt.
  if (kind == GoalKind::BadJointNames)
    goal.trajectory.joint_names[0] = "elbow_joint_2";
  else if (kind == GoalKind::NonFinite)
    points.back().positions[points.back().positions.size() / 2] = std::numeric_limits<double>::quiet_NaN();
  return goal;
}

void OutcomeTally::add(GoalKind kind, const GoalEnd& end)
{
  // Without a newline, find gives npos and the whole text is kept. The verdict below still uses
  // the full text.
  const std::string first_line = end.text.substr(0, end.text.find('\n'));
  const Key key{ kindName(kind), end.state, end.code, first_line };
  ++counts_[key];
  const bool expected = expectedEnd(kind, end);
  expected_[key] = expected;
  if (!expected)
    ++unexpected_;
}

size_t OutcomeTally::total() const
{
  size_t n = 0;
  for (const auto& entry : counts_)
    n += entry.second;
  return n;
}

void OutcomeTally::print(std::ostream& out) const
{
  out << "  " << std::left << std::setw(11) << "goal" << std::setw(11) << "state" << std::right << std::setw(6)
      << "code"
      << "  " << std::left << std::setw(46) << "error_string" << std::right << std::setw(7) << "count"
      << "\n";
  for (const auto& entry : counts_)
  {
    const auto& [kind, state, code, text] = entry.first;
    // Widths are minimums, so a long text pushes its count to the right instead of being cut. The
    // lookup in expected_ cannot fail, since add() fills both maps under the same key.
    out << "  " << std::left << std::setw(11) << kind << std::setw(11) << state << std::right << std::setw(6) << code
        << "  " << std::left << std::setw(46) << ("\"" + text + "\"") << std::right << std::setw(7) << entry.second
        << (expected_.at(entry.first) ? "" : "   UNEXPECTED") << "\n";
  }
}
}  // namespace tessera_soak
