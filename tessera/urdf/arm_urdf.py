#!/usr/bin/env python3
"""Prints the URDF of the arm described by arm.dh (beside this script).

  arm_urdf.py [--prefix P] [TABLE]

Every joint and link name gets P in front, as the node puts its `prefix` in
front of the joint names it publishes and of its default frame names, so the
description of each arm of a cell matches its node. Only the Python standard
library is used, so any python3 runs it (roslaunch's `command` does).
"""
import argparse
import math
import os
import sys
from xml.sax.saxutils import quoteattr

COLUMNS = ("joint", "link", "d", "a", "alpha", "lower", "upper", "velocity", "acceleration", "effort")
JOINT_RADIUS = 0.055  # m, the housings drawn at the joints
LINK_RADIUS = 0.04    # m, the tubes drawn between them


def read_table(path):
    rows = []
    with open(path) as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != len(COLUMNS):
                sys.exit("%s:%d: %d columns, expected %d (%s)" %
                         (path, number, len(fields), len(COLUMNS), " ".join(COLUMNS)))
            row = dict(zip(COLUMNS, fields))
            for name in COLUMNS[2:]:
                row[name] = float(row[name])
            rows.append(row)
    if len(rows) != 6:
        sys.exit("%s: %d joints, expected 6" % (path, len(rows)))
    return rows


def number(value):
    # Short and exact enough: 1e-12 m and rad are far below any tolerance.
    text = "%.12g" % value
    return "0" if text == "-0" else text


def origin(xyz, rpy=(0.0, 0.0, 0.0)):
    return '<origin xyz="%s" rpy="%s"/>' % (" ".join(map(number, xyz)), " ".join(map(number, rpy)))


def cylinder(radius, length, placement, material):
    return ("<visual>%s<geometry><cylinder radius=\"%s\" length=\"%s\"/></geometry>"
            "<material name=\"%s\"/></visual>" % (placement, number(radius), number(length), material))


def tube(a, d):
    """A tube from the link's origin to the next frame's, at (a, 0, d)."""
    length = math.hypot(a, d)
    if length < 1e-9:
        return ""
    # The cylinder's own axis is z; turning it about y by atan2(a, d) points it at (a, 0, d).
    return cylinder(LINK_RADIUS, length, origin((a / 2, 0.0, d / 2), (0.0, math.atan2(a, d), 0.0)), "blue")


def offset(row):
    """Origin of the frame that follows this row's link, in the link's frame."""
    return origin((row["a"], 0.0, row["d"]), (math.radians(row["alpha"]), 0.0, 0.0))


def urdf(rows, prefix):
    out = ['<?xml version="1.0"?>',
           "<!-- Made by arm_urdf.py from arm.dh; edit the table, not this. -->",
           "<robot name=%s>" % quoteattr(prefix + "arm"),
           '<material name="grey"><color rgba="0.6 0.6 0.6 1"/></material>',
           '<material name="blue"><color rgba="0.2 0.4 0.8 1"/></material>']
    base = prefix + "base_link"
    out.append("<link name=%s>%s</link>" %
               (quoteattr(base), cylinder(0.075, 0.03, origin((0.0, 0.0, 0.015)), "grey")))
    parent, placement = base, origin((0.0, 0.0, 0.0))
    for row in rows:
        link = prefix + row["link"]
        out.append("<link name=%s>%s%s</link>" %
                   (quoteattr(link), cylinder(JOINT_RADIUS, 2 * JOINT_RADIUS, origin((0.0, 0.0, 0.0)), "grey"),
                    tube(row["a"], row["d"])))
        out.append('<joint name=%s type="revolute"><parent link=%s/><child link=%s/>%s<axis xyz="0 0 1"/>'
                   '<limit lower="%s" upper="%s" velocity="%s" effort="%s"/></joint>' %
                   (quoteattr(prefix + row["joint"]), quoteattr(parent), quoteattr(link), placement,
                    number(math.radians(row["lower"])), number(math.radians(row["upper"])),
                    number(math.radians(row["velocity"])), number(row["effort"])))
        parent, placement = link, offset(row)
    tool = prefix + "tool0"
    out.append("<link name=%s/>" % quoteattr(tool))
    out.append('<joint name=%s type="fixed"><parent link=%s/><child link=%s/>%s</joint>' %
               (quoteattr(prefix + "tool0_fixed_joint"), quoteattr(parent), quoteattr(tool), placement))
    out.append("</robot>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", default="", help="put in front of every joint and link name")
    parser.add_argument("table", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "arm.dh"))
    args, _ = parser.parse_known_args()  # roslaunch may add arguments of its own
    sys.stdout.write(urdf(read_table(args.table), args.prefix))


if __name__ == "__main__":
    main()
