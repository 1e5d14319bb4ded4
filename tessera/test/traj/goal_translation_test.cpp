// What a goal becomes before the follower gets it: the part of a trajectory
// already over when its stamp lies in the past, and the tolerances with
// joint_trajectory_controller's zeros.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "goal_translation.h"
#include "tessera/node_args.h"

namespace
{
using std::chrono::microseconds;

// Checks how a goal is prepared before the arm follows it. goalAt builds a six-joint goal from a
// list of times, and each test passes one to a conversion function. The first test gives translate
// the elapsed time directly, so no clock is involved, and compares the remaining points with a
// table. The second passes all-zero limits to tolerancesFor and checks which zeros stay zero and
// which are replaced.
control_msgs::FollowJointTrajectoryGoal goalAt(const std::vector<double>& times)
{
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = DEFAULT_JOINTS;
  for (double t : times)
  {
    trajectory_msgs::JointTrajectoryPoint p;
    p.positions.assign(6, t);
    p.velocities.assign(6, 0.0);
    p.time_from_start = ros::Duration(t);
    goal.trajectory.points.push_back(p);
  }
  return goal;
}

TEST(GoalTranslation, ThePartAlreadyOverIsDropped)
{
  struct Case
  {
    const char* what;
    std::vector<double> times;
    microseconds elapsed;
    std::vector<double> expected_times;  // of the translated points
    bool from_start;                     // begins at the given start state
  };
  // With points at 0, 1 and 2 s and 0.5 s elapsed, the first is dropped, the others move to 0.5
  // and 1.5 s, and the start state is put in front at 0.
  const Case cases[] = {
    { "nothing over, a point at 0", { 0.0, 1.0 }, microseconds(0), { 0.0, 1.0 }, false },
    { "nothing over, no point at 0", { 0.5, 1.0 }, microseconds(0), { 0.0, 0.5, 1.0 }, true },
    { "the first point over", { 0.0, 1.0, 2.0 }, microseconds(500000), { 0.0, 0.5, 1.5 }, true },
    { "up to a point exactly", { 0.0, 1.0, 2.0 }, microseconds(1000000), { 0.0, 1.0 }, true },
    { "every point over", { 0.0, 1.0 }, microseconds(1500000), {}, false },
  };
  // No point in the table has position 9, so a match with start can only come from the given start
  // state.
  const Joints start{ 9, 9, 9, 9, 9, 9 }, zero{};
  const std::vector<size_t> mapping = reorderMap(DEFAULT_JOINTS, DEFAULT_JOINTS);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    const TranslatedGoal t = translate(goalAt(c.times), mapping, start, zero, c.elapsed);
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(t.points.size(), c.expected_times.size());
    for (size_t i = 0; i < t.points.size(); ++i)
      EXPECT_EQ(t.points[i].time_from_start, microseconds(static_cast<int64_t>(c.expected_times[i] * 1e6)));
    EXPECT_EQ(t.from_arm, c.from_start);
    if (c.from_start)
    {
      EXPECT_EQ(t.points.front().positions, start);
    }
  }
}

TEST(GoalTranslation, ZeroConstraintsKeepASafeEnd)
{
  TrajectoryLimits limits;
  limits.goal_time_tolerance = 0.0;
  limits.stopped_velocity_tolerance = 0.0;
  limits.goal_position_tolerance.fill(0.0);
  const GoalTolerances t = tolerancesFor(goalAt({ 0.0, 1.0 }), limits, DEFAULT_JOINTS);
  EXPECT_EQ(t.goal_time, std::chrono::seconds(static_cast<int64_t>(GOAL_TIME_LIMIT))) << "no limit: the node's own";
  for (size_t j = 0; j < 6; ++j)
  {
    EXPECT_EQ(t.goal[j].position, 0.0) << "not checked";
    EXPECT_EQ(t.goal[j].velocity, 0.0) << "not checked";
    // Unlike the two goal tolerances above, a zero stopped velocity is replaced by the node
    // parameter's fallback.
    EXPECT_EQ(t.at_rest[j], nodeParameters().stopped_velocity_tolerance.fallback) << "success still needs rest";
  }
}
}  // namespace
