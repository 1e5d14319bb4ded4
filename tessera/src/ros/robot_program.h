#pragma once

#include <string>

// The URScript programs the trajectory followers upload are text files of
// this package (resources/, installed to share/tessera/resources), found as
// ROS finds a package's files: one copy, which the node, its tests and the
// simulator's tests all read. Their placeholders ("{{REVERSE_PORT}}", ...)
// are filled in by the follower that uploads them.

// The text of the program file `file_name` (main thread, at start-up). A
// program that cannot be read ends the node with exit status 1 and one line
// that names the file and the reason: without it no goal could run.
std::string readRobotProgram(const std::string& file_name);
