#pragma once

// The goals a soak sends and the ends they may have.

#include <array>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <control_msgs/FollowJointTrajectoryAction.h>
#include <sensor_msgs/JointState.h>

namespace tessera_soak
{
using Joints = std::array<double, 6>;

// The node's default joint names, in the controller's order.
extern const std::vector<std::string> JOINT_NAMES;

// What the soak does with a goal, which decides the ends it may have.
enum class GoalKind
{
  Movement,       // sent and left to run
  Cancelled,      // cancelled by the client while it may still run
  Replaced,       // followed by another goal while it may still run
  BadJointNames,  // names the node does not serve
  NonFinite,      // a NaN position
};
const char* kindName(GoalKind kind);

struct GoalEnd
{
  std::string state;  // actionlib's terminal state, e.g. "SUCCEEDED"
  int code = 0;       // error_code of the result
  std::string text;   // error_string of the result
};

// Whether a goal of `kind` may end with `end`. Besides its own ends, any goal
// may be refused or ended by a robot that stops or a connection that fails,
// since faults hit at random moments.
bool expectedEnd(GoalKind kind, const GoalEnd& end);

// The positions of a joint_states message in controller order; false when
// it does not name the six joints.
bool controllerOrder(const sensor_msgs::JointState& msg, Joints& q);

class GoalMaker
{
public:
  GoalMaker(std::mt19937& rng, const Joints& home);

  // From `from` to a random place within reach of home, in one to three
  // points, over `duration` seconds; the joints are named in random order,
  // and the first point is at time 0 (where the arm is) or later.
  control_msgs::FollowJointTrajectoryGoal movement(const Joints& from, double& duration);
  // A movement spoilt as `kind` (BadJointNames or NonFinite) asks.
  control_msgs::FollowJointTrajectoryGoal spoilt(GoalKind kind, const Joints& from);

private:
  double uniform(double low, double high);

  std::mt19937& rng_;
  Joints home_;
};

// Goals counted by kind and end.
class OutcomeTally
{
public:
  void add(GoalKind kind, const GoalEnd& end);
  size_t total() const;
  size_t unexpected() const
  {
    return unexpected_;
  }
  void print(std::ostream& out) const;

private:
  // kind, state, code, first line of the text
  using Key = std::tuple<std::string, std::string, int, std::string>;
  std::map<Key, size_t> counts_;
  std::map<Key, bool> expected_;
  size_t unexpected_ = 0;
};
}  // namespace tessera_soak
