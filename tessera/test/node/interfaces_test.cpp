// The bundled interface packages must be byte-identical on the wire to the
// public ones, or MoveIt and other clients built against those cannot talk to
// the node: the md5sums of the generated types must match the public values.
#include <gtest/gtest.h>

#include <control_msgs/FollowJointTrajectoryAction.h>
#include <control_msgs/JointTolerance.h>
#include <control_msgs/JointTrajectoryControllerState.h>
#include <control_msgs/QueryTrajectoryState.h>
#include <industrial_msgs/RobotStatus.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>

namespace
{
// Compares checksums and constants compiled into the generated headers with literals written down
// here. md5 reads a message's sum and srvMd5 a service's, each through the matching ROS trait, and
// one table pairs them with the expected text. ROS derives a sum from the definition, so a
// renamed, reordered or retyped field changes it, and peers with different sums refuse to connect.
// No node or master is involved.
template <typename T>
std::string md5()
{
  return ros::message_traits::MD5Sum<T>::value();
}
// Services have a trait of their own, whose sum covers request and response together. That is why
// SetIO appears in three rows below: once as a service and once for each half.
template <typename T>
std::string srvMd5()
{
  return ros::service_traits::MD5Sum<T>::value();
}
}  // namespace

TEST(Interfaces, Md5sumsMatchThePublicPackages)
{
  struct Row
  {
    // Only labels a failure; the comparison itself does not use it, so a wrong label would point
    // the reader at the wrong type.
    std::string type;
    std::string actual;
    std::string expected;
  };
  // The sum depends on a definition's content and not on its name: SetIOResponse and
  // SetPayloadResponse are expected to share one value because their definitions match. Nested
  // types count through their own sums, so a change to JointTolerance also alters the goal, the
  // action goal and the action that contain it. Several failing rows may therefore have a single
  // cause, best looked for in the innermost type.
  std::vector<Row> rows = {
    { "control_msgs/JointTolerance", md5<control_msgs::JointTolerance>(), "f544fe9c16cf04547e135dd6063ff5be" },
    { "control_msgs/FollowJointTrajectoryGoal", md5<control_msgs::FollowJointTrajectoryGoal>(),
      "69636787b6ecbde4d61d711979bc7ecb" },
    { "control_msgs/FollowJointTrajectoryResult", md5<control_msgs::FollowJointTrajectoryResult>(),
      "493383b18409bfb604b4e26c676401d2" },
    { "control_msgs/FollowJointTrajectoryFeedback", md5<control_msgs::FollowJointTrajectoryFeedback>(),
      "10817c60c2486ef6b33e97dcd87f4474" },
    // The same fields as the feedback, so the same sum.
    { "control_msgs/JointTrajectoryControllerState", md5<control_msgs::JointTrajectoryControllerState>(),
      "10817c60c2486ef6b33e97dcd87f4474" },
    // The public service: "time time", then name, position, velocity and
    // acceleration as arrays; rosservice on another machine checks the sum.
    { "control_msgs/QueryTrajectoryState", srvMd5<control_msgs::QueryTrajectoryState>(),
      "ec93cdecbd8062d761aa52b7c90cd44b" },
    { "control_msgs/QueryTrajectoryStateRequest", md5<control_msgs::QueryTrajectoryStateRequest>(),
      "556a4fb76023a469987922359d08a844" },
    { "control_msgs/QueryTrajectoryStateResponse", md5<control_msgs::QueryTrajectoryStateResponse>(),
      "1f1a6554ad060f44d013e71868403c1a" },
    { "control_msgs/FollowJointTrajectoryActionGoal", md5<control_msgs::FollowJointTrajectoryActionGoal>(),
      "cff5c1d533bf2f82dd0138d57f4304bb" },
    { "control_msgs/FollowJointTrajectoryActionResult", md5<control_msgs::FollowJointTrajectoryActionResult>(),
      "c4fb3b000dc9da4fd99699380efcc5d9" },
    { "control_msgs/FollowJointTrajectoryActionFeedback", md5<control_msgs::FollowJointTrajectoryActionFeedback>(),
      "d8920dc4eae9fc107e00999cce4be641" },
    { "control_msgs/FollowJointTrajectoryAction", md5<control_msgs::FollowJointTrajectoryAction>(),
      "bc4f9b743838566551c0390c65f1a248" },
    { "industrial_msgs/RobotMode", md5<industrial_msgs::RobotMode>(), "24ac279e988b6b3db836e437e6ed1ba0" },
    { "industrial_msgs/TriState", md5<industrial_msgs::TriState>(), "deb03829f3c2d0f1b647fa38d7087952" },
    { "industrial_msgs/RobotStatus", md5<industrial_msgs::RobotStatus>(), "b733cb45a38101840b75c4c0d6093d19" },
    { "ur_msgs/Digital", md5<ur_msgs::Digital>(), "83707be3fa18d2ffe57381ea034aa262" },
    { "ur_msgs/Analog", md5<ur_msgs::Analog>(), "341541c8828d055b6dcc443d40207a7d" },
    { "ur_msgs/IOStates", md5<ur_msgs::IOStates>(), "0a5c7b73e3189e9a2caf8583d1bae2e2" },
    { "ur_msgs/SetIO", srvMd5<ur_msgs::SetIO>(), "e1b580ccf43a938f2efbbb98bbe3e277" },
    { "ur_msgs/SetIORequest", md5<ur_msgs::SetIORequest>(), "85200c86fbe60ea3e047bae3d6574bfd" },
    { "ur_msgs/SetIOResponse", md5<ur_msgs::SetIOResponse>(), "358e233cde0c8a8bcfea4ce193f8fc15" },
    { "ur_msgs/SetPayload", srvMd5<ur_msgs::SetPayload>(), "7f12eb632882cb73e5721178d0073e39" },
    { "ur_msgs/SetPayloadRequest", md5<ur_msgs::SetPayloadRequest>(), "d12269f931817591aa52047629ca66ca" },
    { "ur_msgs/SetPayloadResponse", md5<ur_msgs::SetPayloadResponse>(), "358e233cde0c8a8bcfea4ce193f8fc15" },
  };
  // EXPECT, not ASSERT, lets the loop go on, so one run lists every type that differs.
  for (const auto& row : rows)
    EXPECT_EQ(row.actual, row.expected) << row.type;
}

// Spells out the numbers that clients send or compare. A changed constant also alters its type's
// sum, but a failure here names the constant, where the table above can only show two unequal
// strings.
TEST(Interfaces, ConstantsHaveThePublicValues)
{
  EXPECT_EQ(control_msgs::FollowJointTrajectoryResult::INVALID_JOINTS, -2);
  EXPECT_EQ(control_msgs::FollowJointTrajectoryResult::GOAL_TOLERANCE_VIOLATED, -5);
  // A function code and a state value, which travel in different fields of the request: 4 selects
  // the tool voltage, and 24 is the voltage asked for.
  EXPECT_EQ(ur_msgs::SetIORequest::FUN_SET_TOOL_VOLTAGE, 4);
  EXPECT_EQ(ur_msgs::SetIORequest::STATE_TOOL_VOLTAGE_24V, 24);
  EXPECT_EQ(industrial_msgs::TriState::UNKNOWN, -1);
  EXPECT_EQ(industrial_msgs::RobotMode::AUTO, 2);
}
