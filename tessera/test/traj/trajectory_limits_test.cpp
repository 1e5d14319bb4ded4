// The trajectory settings a node starts with: read from its private
// parameters and refused, each with one line that says why, when unusable.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tessera/node_settings.h"
#include "tessera/ros/trajectory_limits.h"

using tessera_test::LogCapture;

namespace
{
// The order matters: the tests address joints by their index here, so 2 is the elbow, 4 is
// wrist_2_joint and 5 is wrist_3_joint. The names are also the ones used in the parameter paths
// below.
const std::vector<std::string> JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                          "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

class TrajectoryLimitsTest : public ::testing::Test
{
protected:
  // Parameters live on the ROS parameter server, not in the fixture, so they would outlast the
  // test that set them. Removing the node's whole private namespace lets the next test start from
  // the defaults again.
  void TearDown() override
  {
    ros::param::del("~");
  }
};
}  // namespace

TEST_F(TrajectoryLimitsTest, DefaultsWithoutParameters)
{
  TrajectoryLimits limits;
  ParamReader params;
  // The velocity cap arrives as an argument here, while everything else comes from parameters or,
  // as in this test, from the defaults.
  ASSERT_TRUE(readTrajectoryLimits(JOINTS, 10.0, params, limits));
  EXPECT_EQ(limits.max_velocity, 10.0);
  EXPECT_EQ(limits.start_tolerance, 0.01);
  EXPECT_EQ(limits.stopped_velocity_tolerance, 0.05);
  EXPECT_EQ(limits.goal_time_tolerance, 1.0);
  for (size_t j = 0; j < 6; ++j)
  {
    SCOPED_TRACE(JOINTS[j]);
    const double reach = j == 2 ? M_PI : 2 * M_PI;  // the elbow: half a turn either way
    EXPECT_EQ(limits.ranges[j].min, -reach);
    EXPECT_EQ(limits.ranges[j].max, reach);
    EXPECT_EQ(limits.goal_position_tolerance[j], 0.01);
    EXPECT_EQ(limits.path_position_tolerance[j], 0.0) << "no path tolerance";
    // The arm's: every joint at up to π rad/s; max_velocity caps them all.
    EXPECT_TRUE(limits.velocity_limits[j].has);
    EXPECT_NEAR(limits.velocity_limits[j].max, M_PI, 1e-12);
    // The speed limit is the smaller of the joint's own limit and max_velocity: here π against
    // 10.0, which gives π.
    EXPECT_NEAR(limits.speedLimit(j), M_PI, 1e-12);
    EXPECT_TRUE(limits.acceleration_limits[j].has);
    EXPECT_NEAR(limits.acceleration_limits[j].max, 40.0, 1e-9);
  }
}

namespace
{
// What one joint of the URDF allows, in the units the node uses: radians for the two ends and
// rad/s for the speed.
struct UrdfLimit
{
  double lower, upper, velocity;
};

// The <limit> of each revolute joint of the URDF that arm_urdf.py prints.
std::map<std::string, UrdfLimit> urdfLimits()
{
  std::map<std::string, UrdfLimit> limits;
  // popen hands over only the script's standard output. The macro has to be a string literal,
  // because it is joined to the command at compile time.
  FILE* pipe = popen("python3 " TESSERA_ARM_URDF_SCRIPT, "r");
  // An empty map is how a failure to start shows: the caller's size check then compares 0 with 6
  // and fails.
  if (!pipe)
    return limits;
  std::string urdf;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    urdf.append(buffer, n);
  pclose(pipe);
  // The lazy .*? stops at the nearest limit after the joint's name. A dot does not match a line
  // break in this syntax, so a joint and its limit must be printed on one line, with the
  // attributes in exactly this order.
  const std::regex joint("<joint name=\"([^\"]+)\" type=\"revolute\">.*?<limit lower=\"([^\"]+)\" "
                         "upper=\"([^\"]+)\" velocity=\"([^\"]+)\"");
  // The iterator refers to both the text and the expression, so both must outlive the loop. Group
  // 1 is the name and groups 2 to 4 are the numbers; std::stod throws if one is not numeric. A
  // repeated name would overwrite its entry and leave the map too small for the caller's check.
  for (std::sregex_iterator it(urdf.begin(), urdf.end(), joint), end; it != end; ++it)
    limits[(*it)[1]] = { std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]) };
  return limits;
}
}  // namespace

// One table makes both: a planner that keeps to the URDF is never refused for
// a range or a speed, and the node never takes more than the URDF allows.
TEST_F(TrajectoryLimitsTest, DefaultsAreTheUrdfsLimits)
{
  const auto urdf = urdfLimits();
  ASSERT_EQ(urdf.size(), JOINTS.size()) << "one revolute joint per arm joint";
  // No reader runs here: these are the values a TrajectoryLimits holds on construction, before any
  // parameter is looked at.
  const TrajectoryLimits limits;
  for (size_t j = 0; j < JOINTS.size(); ++j)
  {
    SCOPED_TRACE(JOINTS[j]);
    // Stops the test before at() could throw for a missing name. Together with the size check it
    // shows that the URDF and the arm have the same six joints, with none left over.
    ASSERT_EQ(urdf.count(JOINTS[j]), 1u);
    const UrdfLimit& u = urdf.at(JOINTS[j]);
    // The URDF writes 12 significant digits.
    EXPECT_NEAR(limits.ranges[j].min, u.lower, 1e-10);
    // Rounding to 12 digits turns 2π into 6.28318530718, about 4e-13 away from the double, so
    // 1e-10 forgives the printing but not a different limit.
    EXPECT_NEAR(limits.ranges[j].max, u.upper, 1e-10);
    EXPECT_NEAR(limits.speedLimit(j), u.velocity, 1e-10);
  }
}

// Each setting is changed for some joints only, and neighbours are checked as well, so a value
// stored under the wrong index would show.
TEST_F(TrajectoryLimitsTest, ParametersTakeEffectPerJoint)
{
  ros::param::set("~start_tolerance", 0.02);
  ros::param::set("~joint_limits/wrist_3_joint/min_position", -1.5);
  ros::param::set("~joint_limits/wrist_3_joint/max_position", 2);  // an int is a number too
  ros::param::set("~constraints/elbow_joint/goal", 0.005);
  ros::param::set("~constraints/elbow_joint/trajectory", 0.1);
  ros::param::set("~constraints/stopped_velocity_tolerance", 0.01);
  ros::param::set("~constraints/goal_time", 2.5);
  ros::param::set("~joint_limits/shoulder_pan_joint/max_velocity", 2.0);
  // With its own limit switched off, this joint is left with max_velocity alone, so speedLimit(4)
  // must be 3.0 and not π.
  ros::param::set("~joint_limits/wrist_2_joint/has_velocity_limits", false);
  ros::param::set("~joint_limits/wrist_1_joint/max_velocity", 5.0);
  ros::param::set("~joint_limits/shoulder_lift_joint/max_acceleration", 10.0);
  ros::param::set("~joint_limits/wrist_3_joint/has_acceleration_limits", false);
  TrajectoryLimits limits;
  ParamReader params;
  // The cap of 3.0 lies just below the default of π, so it shows on joints without a velocity
  // parameter too. Joint 0 has 2.0 and keeps it, joint 3 asks for 5.0 and gets 3.0, and joint 5
  // comes down from π to 3.0.
  ASSERT_TRUE(readTrajectoryLimits(JOINTS, 3.0, params, limits));
  EXPECT_EQ(limits.max_velocity, 3.0);
  EXPECT_EQ(limits.start_tolerance, 0.02);
  EXPECT_EQ(limits.ranges[5].min, -1.5);
  EXPECT_EQ(limits.ranges[5].max, 2.0);
  EXPECT_EQ(limits.ranges[4].max, 2 * M_PI) << "other joints keep theirs";
  EXPECT_EQ(limits.goal_position_tolerance[2], 0.005);
  EXPECT_EQ(limits.goal_position_tolerance[3], 0.01);
  EXPECT_EQ(limits.path_position_tolerance[2], 0.1);
  EXPECT_EQ(limits.stopped_velocity_tolerance, 0.01);
  EXPECT_EQ(limits.goal_time_tolerance, 2.5);
  EXPECT_EQ(limits.speedLimit(0), 2.0);
  EXPECT_EQ(limits.speedLimit(4), 3.0) << "max_velocity alone";
  EXPECT_EQ(limits.speedLimit(3), 3.0) << "max_velocity caps the joint's own";
  EXPECT_EQ(limits.speedLimit(5), 3.0) << "other joints keep theirs, capped";
  EXPECT_EQ(limits.acceleration_limits[1].max, 10.0);
  EXPECT_TRUE(limits.acceleration_limits[1].has);
  EXPECT_FALSE(limits.acceleration_limits[5].has);
}

TEST_F(TrajectoryLimitsTest, UnusableValuesAreRefusedByName)
{
  // NaN compares false with both ends of a range, so a check that only asks whether a value is too
  // small or too large would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    // Kept as a function so that the parameters are set when the case's turn comes, after the
    // clearing in the loop; setting them while the table is built would mix all cases together.
    std::function<void()> set;
    double max_velocity;  // as the node's arguments read it
    std::string error;
  };
  // The messages are compared word for word, units and bounds included. The elbow's row also shows
  // that its range may be widened by parameter to 2π either way, although its default is π.
  const std::vector<Case> cases = {
    { [] { ros::param::set("~start_tolerance", 0.0); }, 10.0,
      "Parameter ~start_tolerance is 0.0; allowed: a number above 0 rad and at most 0.1 rad" },
    { [] { ros::param::set("~start_tolerance", std::string("small")); }, 10.0,
      "Parameter ~start_tolerance is \"small\" (a string); allowed: a number above 0 rad and at most 0.1 rad" },
    { [] { ros::param::set("~joint_limits/elbow_joint/max_position", 7.0); }, 10.0,
      "Parameter ~joint_limits/elbow_joint/max_position is 7.0; allowed: a number from -6.283185307179586 rad to "
      "6.283185307179586 rad" },
    { [] {
       // Either value would be accepted alone, since both lie within 2π of zero; only the pair is
       // unusable, as 1.0 is above 0.5.
       ros::param::set("~joint_limits/wrist_1_joint/min_position", 1.0);
       ros::param::set("~joint_limits/wrist_1_joint/max_position", 0.5);
     },
      10.0,
      "Parameters ~joint_limits/wrist_1_joint/min_position (1) and ~joint_limits/wrist_1_joint/max_position (0.5) "
      "leave joint wrist_1_joint no range; allowed: min_position below max_position" },
    { [] { ros::param::set("~joint_limits/elbow_joint/max_velocity", 0.0); }, 10.0,
      "Parameter ~joint_limits/elbow_joint/max_velocity is 0.0; allowed: a number above 0 rad/s and at most 100 "
      "rad/s" },
    { [] { ros::param::set("~joint_limits/elbow_joint/max_acceleration", std::string("fast")); }, 10.0,
      "Parameter ~joint_limits/elbow_joint/max_acceleration is \"fast\" (a string); allowed: a number above 0 "
      "rad/s^2 and at most 1000 rad/s^2" },
    { [] { ros::param::set("~constraints/wrist_2_joint/goal", -0.01); }, 10.0,
      "Parameter ~constraints/wrist_2_joint/goal is -0.01; allowed: a number from 0 rad to 1 rad (0: not checked)" },
    { [] { ros::param::set("~constraints/wrist_2_joint/trajectory", -0.1); }, 10.0,
      "Parameter ~constraints/wrist_2_joint/trajectory is -0.1; allowed: a number from 0 rad to 6.283185307179586 "
      "rad (0: not checked)" },
    { [nan] { ros::param::set("~constraints/stopped_velocity_tolerance", nan); }, 10.0,
      "Parameter ~constraints/stopped_velocity_tolerance is nan; allowed: a number from 0 rad/s to 1 rad/s (0: not "
      "checked)" },
    { [] { ros::param::set("~constraints/goal_time", 1000.0); }, 10.0,
      "Parameter ~constraints/goal_time is 1000.0; allowed: a number from 0 s to 60 s" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.error);
    // TearDown runs only once, after the whole loop. Without this line the string left in
    // ~start_tolerance by the second case would still be refused in the third.
    ros::param::del("~");
    c.set();
    TrajectoryLimits limits;
    ParamReader params;
    // The capture has to exist before the read, and a new one for each case keeps the counts below
    // from including earlier errors.
    LogCapture log;
    EXPECT_FALSE(readTrajectoryLimits(JOINTS, c.max_velocity, params, limits));
    EXPECT_EQ(log.count(ros::console::levels::Error, c.error), 1u);
    EXPECT_EQ(log.lines().size(), 1u) << "one line";
  }
}
