#!/usr/bin/env python3
"""Sends one FollowJointTrajectory goal to the corvid node and prints the result.

Without arguments it moves every joint by +0.2 rad from where the arm is
(read from joint_states) over 3 s, and back to where it started over 3 s more.
With --ns it drives the arm of that namespace (as launched with ns:=...), and
takes the joint names, their prefix included, from that arm's node.

  rosrun tessera send_trajectory.py
  rosrun tessera send_trajectory.py --positions 0 -1.57 1.57 -1.57 -1.57 0 --duration 4
  rosrun tessera send_trajectory.py --ns left
"""
import argparse
import sys

import actionlib
import rospy
from actionlib_msgs.msg import GoalStatus
from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
from sensor_msgs.msg import JointState
from trajectory_msgs.msg import JointTrajectoryPoint

# Goal status names, for printing: 3 -> "SUCCEEDED".
STATUS_NAMES = {v: k for k, v in vars(GoalStatus).items() if k.isupper() and isinstance(v, int)}

JOINTS = ["shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
          "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--positions", type=float, nargs=6, metavar="RAD",
                        help="goal joint positions in controller order (default: +0.2 rad on every joint)")
    parser.add_argument("--duration", type=float, default=3.0, help="seconds to reach the goal (default 3)")
    parser.add_argument("--no-return", action="store_true", help="stay at the goal instead of moving back")
    parser.add_argument("--ns", default=None,
                        help="namespace of the arm (launch argument ns, e.g. left; default: ROS_NAMESPACE)")
    parser.add_argument("--prefix", default=None,
                        help="joint name prefix the node was started with (default: the node's own ~prefix)")
    parser.add_argument("--action", default="follow_joint_trajectory", help="action name, in the arm's namespace")
    args = parser.parse_args(rospy.myargv()[1:])

    rospy.init_node("send_trajectory", anonymous=True)
    # The arm's topics, action and node, in its namespace.
    ns = rospy.names.ns_join("/" + args.ns.strip("/"), "") if args.ns else ""
    joint_states = rospy.resolve_name(ns + "joint_states")
    action = rospy.resolve_name(ns + args.action)
    node = rospy.resolve_name(ns + "corvid")
    prefix = args.prefix if args.prefix is not None else rospy.get_param(node + "/prefix", "")
    joints = rospy.get_param(rospy.resolve_name(ns + "hardware_interface/joints"), JOINTS)
    names = [prefix + j for j in joints]

    rospy.loginfo("Waiting for %s", joint_states)
    try:
        state = rospy.wait_for_message(joint_states, JointState, timeout=10.0)
    except rospy.ROSException:
        rospy.logfatal("No message on %s within 10 s: is the node running in that namespace? "
                       "(--ns names the arm's namespace, as its launch argument ns)", joint_states)
        return 1
    current = dict(zip(state.name, state.position))
    try:
        start = [current[n] for n in names]
    except KeyError as missing:
        rospy.logfatal("%s has no joint %s (it has %s); give --prefix or --ns as the node was started",
                       joint_states, missing, ", ".join(state.name))
        return 1

    goal_positions = args.positions if args.positions else [p + 0.2 for p in start]
    goal = FollowJointTrajectoryGoal()
    goal.trajectory.joint_names = names
    points = [(start, 0.0), (goal_positions, args.duration)]
    if not args.no_return:
        points.append((start, 2 * args.duration))
    for positions, t in points:
        point = JointTrajectoryPoint()
        point.positions = list(positions)
        point.velocities = [0.0] * 6
        point.time_from_start = rospy.Duration(t)
        goal.trajectory.points.append(point)

    client = actionlib.SimpleActionClient(action, FollowJointTrajectoryAction)
    rospy.loginfo("Waiting for the action server %s", action)
    if not client.wait_for_server(rospy.Duration(10.0)):
        rospy.logfatal("No action server %s within 10 s: is the node running in that namespace, "
                       "in action-server mode?", action)
        return 1
    rospy.loginfo("Sending a trajectory of %d points, %.1f s", len(goal.trajectory.points),
                  goal.trajectory.points[-1].time_from_start.to_sec())
    client.send_goal(goal)
    client.wait_for_result(rospy.Duration(goal.trajectory.points[-1].time_from_start.to_sec() + 30.0))
    result = client.get_result()
    state_text = STATUS_NAMES.get(client.get_state(), str(client.get_state()))
    if result is None:
        print("state: %s, no result" % state_text)
        return 1
    print("state: %s, error_code: %d, error_string: '%s'" % (state_text, result.error_code, result.error_string))
    return 0 if result.error_code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
